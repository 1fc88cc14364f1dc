/*
 * Looks up a user's groups and lends the user's filesystem identity to the calling thread for the
 * life of a scope object. nb_fs_identity_t resolves gid and groups once and only reads them
 * afterwards, which lets threads share it. The scope fetches them first, saves the thread's
 * present groups and ids, switches, and reads the ids back. A scope must be destroyed on the
 * thread that created it, since restore() acts on the calling thread.
 */
#include "framework/nb_fs_identity.h"

#include <grp.h>
#include <pwd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <boost/system/system_error.hpp>

namespace {

// The system calls themselves: the C library's wrappers of setgroups (and of
// the set*id family) change every thread of the process, and setfsuid
// reports no error.
long set_groups(std::vector<gid_t> const& groups)
{
    return ::syscall(SYS_setgroups, groups.size(), groups.data());
}

// The id -1 is not valid, so the kernel changes nothing and returns the current fsuid; fsgid_now
// works the same way.
uid_t fsuid_now()
{
    return static_cast<uid_t>(::syscall(SYS_setfsuid, static_cast<uid_t>(-1)));
}

gid_t fsgid_now()
{
    return static_cast<gid_t>(::syscall(SYS_setfsgid, static_cast<gid_t>(-1)));
}

[[noreturn]] void throw_error(int err, char const* what)
{
    throw boost::system::system_error(err, boost::system::system_category(), what);
}

} // namespace

nb_fs_identity_t::nb_fs_identity_t(std::uint32_t uid)
    : uid_(uid)
{
}

nb_fs_identity_t::nb_fs_identity_t(std::uint32_t uid, std::uint32_t gid, std::vector<std::uint32_t> groups)
    : uid_(uid)
    , gid_(gid)
    , groups_(std::move(groups))
{
    // Uses up the flag, so that resolve() never replaces the given gid and groups with a lookup.
    std::call_once(resolved_, [] {});
}

std::uint32_t nb_fs_identity_t::gid() const
{
    resolve();
    return gid_;
}

std::vector<std::uint32_t> const& nb_fs_identity_t::groups() const
{
    resolve();
    return groups_;
}

void nb_fs_identity_t::resolve() const
{
    // Concurrent first callers wait here for one lookup. If it throws, the flag stays unset and
    // the next call tries again.
    std::call_once(resolved_, [this] {
        if (uid_ == 0) {
            gid_ = 0;
            return;
        }
        long const hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
        std::vector<char> buffer(hint > 0 ? static_cast<std::size_t>(hint) : 16384);
        struct passwd pw;
        struct passwd* found = nullptr;
        int rc;
        // ERANGE means the buffer is too small: 16384 bytes become 32768, and so on until it
        // reaches 1 MiB.
        while ((rc = ::getpwuid_r(uid_, &pw, buffer.data(), buffer.size(), &found)) == ERANGE
               && buffer.size() < (1u << 20))
            buffer.resize(buffer.size() * 2);
        // gid_ keeps its initial 65534 and groups_ stays empty.
        if (rc != 0 || !found)
            return;
        gid_ = pw.pw_gid;
        std::vector<gid_t> list(32);
        int count = static_cast<int>(list.size());
        while (::getgrouplist(pw.pw_name, pw.pw_gid, list.data(), &count) == -1) {
            // A failed call normally stores the count it needs: 40 groups in 32 slots set it to
            // 40. Doubling covers a count that did not grow, which would repeat the same call
            // forever.
            if (count <= static_cast<int>(list.size()))
                count = static_cast<int>(list.size()) * 2;
            list.resize(static_cast<std::size_t>(count));
        }
        list.resize(static_cast<std::size_t>(count));
        std::sort(list.begin(), list.end());
        list.erase(std::unique(list.begin(), list.end()), list.end());
        groups_.assign(list.begin(), list.end());
    });
}

nb_fs_identity_scope_t::nb_fs_identity_scope_t(nb_fs_identity_t const* identity)
{
    if (!identity || identity->is_root())
        return;
    uid_t const uid = identity->uid();
    gid_t const gid = identity->gid();
    std::vector<gid_t> const groups(identity->groups().begin(), identity->groups().end());

    int const count = ::getgroups(0, nullptr);
    if (count < 0)
        throw_error(errno, "getgroups");
    old_groups_.resize(static_cast<std::size_t>(count));
    if (::getgroups(count, old_groups_.data()) < 0)
        throw_error(errno, "getgroups");
    old_uid_ = fsuid_now();
    old_gid_ = fsgid_now();

    // Groups and gid first: changing the filesystem uid away from 0 also
    // drops the capabilities that would allow them.
    if (set_groups(groups) != 0)
        throw_error(errno, "setgroups");
    active_ = true;
    ::syscall(SYS_setfsgid, gid);
    ::syscall(SYS_setfsuid, uid);
    // The set calls return the previous id whether or not they worked, so only reading back shows
    // a refusal.
    if (fsgid_now() != gid || fsuid_now() != uid) {
        // The destructor does not run when the constructor throws, so the groups already changed
        // are put back here.
        restore();
        throw_error(EPERM, "setfsuid");
    }
}

nb_fs_identity_scope_t::~nb_fs_identity_scope_t()
{
    restore();
}

void nb_fs_identity_scope_t::restore() noexcept
{
    if (!active_)
        return;
    active_ = false;
    // The uid first: back at 0 the thread has its capabilities again.
    ::syscall(SYS_setfsuid, old_uid_);
    ::syscall(SYS_setfsgid, old_gid_);
    set_groups(old_groups_);
}
