// Acting for a user on the file system: the calling thread alone takes the
// user's filesystem uid and gid and its supplementary groups, so the kernel
// resolves every path component and decides every access as it would for
// that user (access control lists included, the daemon's own capabilities
// not). The rest of the process keeps root's identity.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

// One user's filesystem identity. The groups come from the user and group
// databases on first use (`apply`), so a worker thread, never the event
// loop, waits for a slow directory service. Shared between threads through
// std::shared_ptr<nb_fs_identity_t const>.
class nb_fs_identity_t
{
public:
    explicit nb_fs_identity_t(std::uint32_t uid);
    // With the given primary group and groups, without consulting the databases.
    nb_fs_identity_t(std::uint32_t uid, std::uint32_t gid, std::vector<std::uint32_t> groups);

    std::uint32_t uid() const noexcept { return uid_; }
    // Root's identity is the daemon's own: nothing to take on.
    bool is_root() const noexcept { return uid_ == 0; }

    // The primary group and every group that lists the user; an unknown uid
    // has the overflow group 65534 and no other. Looked up once, on the
    // first call, from any thread.
    std::uint32_t gid() const;
    std::vector<std::uint32_t> const& groups() const;

private:
    void resolve() const;

    std::uint32_t const uid_;
    mutable std::once_flag resolved_;
    mutable std::uint32_t gid_ = 65534;
    mutable std::vector<std::uint32_t> groups_;
};

using nb_fs_identity_ptr = std::shared_ptr<nb_fs_identity_t const>;

// While it lives, the calling thread acts for the identity on the file
// system; its destructor gives the thread back the identity it had. Nothing
// is changed for root (or a null identity). Throws
// boost::system::system_error when the kernel refuses the change; the
// thread is then left as it was. Not to be nested.
class nb_fs_identity_scope_t
{
public:
    explicit nb_fs_identity_scope_t(nb_fs_identity_t const* identity);
    ~nb_fs_identity_scope_t();

    nb_fs_identity_scope_t(nb_fs_identity_scope_t const&) = delete;
    nb_fs_identity_scope_t& operator=(nb_fs_identity_scope_t const&) = delete;

private:
    void restore() noexcept;

    bool active_ = false;
    uid_t old_uid_ = 0;
    gid_t old_gid_ = 0;
    std::vector<gid_t> old_groups_;
};
