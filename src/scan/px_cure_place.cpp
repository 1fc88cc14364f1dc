/*
 * Finds, for an open file, the topmost directory on its path that is on the same mount and has the
 * same st_dev, and separately lists such places for all local mounts. The search goes from the
 * descriptor to its mount id, to the mount table entry, to the directories between mount point and
 * file; the one chosen by path is then opened and checked again through its descriptor. On btrfs
 * each subvolume has its own st_dev, so the place can lie below the mount point, and the list adds
 * the subvolumes that the kernel reports.
 */
#include "scan/px_cure_place.h"

#include <endian.h>
#include <fcntl.h>
#include <linux/btrfs.h>
#include <linux/btrfs_tree.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <functional>
#include <map>
#include <set>

#include "framework/nb_error.h"
#include "framework/nb_log_quote.h"
#include "framework/px_mount_table.h"
#include "framework/px_owned_dir.h"
#include "framework/px_path_util.h"

namespace fs = boost::filesystem;

namespace {

// The directories from `point` down to the file at `file` (a path below
// it), the file itself left out: point, point/a, point/a/b, ... Empty when
// `file` is not below `point`.
std::vector<fs::path> ways_down(fs::path const& point, std::string const& file)
{
    std::string prefix = point.string();
    // The closing slash keeps "/home" from matching "/home2/x". For "/home" and "/home/a/b.txt"
    // the result is /home, /home/a.
    if (prefix.empty() || prefix.back() != '/')
        prefix += '/';
    if (file.size() <= prefix.size() || file.compare(0, prefix.size(), prefix) != 0)
        return {};
    fs::path const below = fs::path(file.substr(prefix.size())).parent_path();
    std::vector<fs::path> out{point};
    for (auto const& part : below) {
        std::string const name = part.string();
        // The paths built here must name the real way down; with any such component the whole
        // answer is empty.
        if (name.empty() || name == "." || name == "..")
            return {};
        out.push_back(out.back() / name);
    }
    return out;
}

// The subvolumes of the btrfs file system of the directory held as `fd`, as
// paths from its top volume without a leading "/" ("@home", "srv/vol").
// Empty where the kernel does not tell them (another file system, no
// rights).
std::vector<std::string> btrfs_subvolumes(int fd)
{
    // Where a subvolume hangs: the id of the subvolume above it, the inode number of the directory
    // there that holds it, and its name. The map's key is the subvolume's own id.
    struct ref_t
    {
        std::uint64_t parent;
        std::uint64_t dir;
        std::string name;
    };
    std::map<std::uint64_t, ref_t> refs;
    btrfs_ioctl_search_args args;
    std::memset(&args, 0, sizeof args);
    btrfs_ioctl_search_key& key = args.key;
    key.tree_id = BTRFS_ROOT_TREE_OBJECTID;
    // Starts at the first id given to ordinary subvolumes, which leaves out the top volume;
    // path_of() knows that one from the start.
    key.min_objectid = BTRFS_FIRST_FREE_OBJECTID;
    key.max_objectid = BTRFS_LAST_FREE_OBJECTID;
    key.min_type = BTRFS_ROOT_BACKREF_KEY;
    key.max_type = BTRFS_ROOT_BACKREF_KEY;
    key.max_offset = ~0ULL;
    key.max_transid = ~0ULL;
    for (;;) {
        // The kernel replaces this with the number of items it found, so it has to be set again
        // before every call.
        key.nr_items = 4096;
        if (::ioctl(fd, BTRFS_IOC_TREE_SEARCH, &args) != 0 || key.nr_items == 0)
            break;
        std::size_t at = 0;
        btrfs_ioctl_search_header header {};
        // Items lie packed in the buffer, each a header followed by header.len bytes. They are
        // copied out because nothing guarantees their alignment, and both parts are checked
        // against the buffer's end before they are read.
        for (std::uint32_t i = 0; i < key.nr_items; ++i) {
            if (at + sizeof header > sizeof args.buf)
                return {};
            std::memcpy(&header, args.buf + at, sizeof header);
            at += sizeof header;
            if (at + header.len > sizeof args.buf)
                return {};
            // The limits apply to the key (objectid, type, offset) as a whole, so items of other
            // types between two back references are returned too.
            if (header.type == BTRFS_ROOT_BACKREF_KEY && header.len >= sizeof(btrfs_root_ref)) {
                btrfs_root_ref ref;
                std::memcpy(&ref, args.buf + at, sizeof ref);
                std::size_t const length = le16toh(ref.name_len);
                // The name follows the fixed part and has no terminator; its stated length must
                // fit into the item.
                if (sizeof ref + length <= header.len)
                    refs[header.objectid] = ref_t{header.offset, le64toh(ref.dirid),
                                                  std::string(args.buf + at + sizeof ref, length)};
            }
            at += header.len;
        }
        // On from the key after the last one found.
        key.min_objectid = header.objectid;
        key.min_type = header.type;
        key.min_offset = header.offset;
        // The lower limit is inclusive: after an item at offset 5 the search goes on from 6.
        // Without the step the same item would come back each time and the loop would not end.
        if (key.min_offset < ~0ULL) {
            ++key.min_offset;
        } else if (key.min_objectid < key.max_objectid) {
            key.min_offset = 0;
            ++key.min_objectid;
        } else {
            break;
        }
    }
    // Each subvolume's path: its parent's, the directory in the parent that
    // holds it, its name.
    std::map<std::uint64_t, std::string> paths{{BTRFS_FS_TREE_OBJECTID, ""}};
    std::vector<std::string> out;
    // Works upwards through the parents and keeps each finished path, so shared parents are
    // resolved once. Paths in the map end in "/" (the top volume's is empty), so a child can be
    // appended directly.
    std::function<bool(std::uint64_t, std::string&, int)> path_of = [&](std::uint64_t id, std::string& path,
                                                                       int depth) {
        auto const known = paths.find(id);
        if (known != paths.end()) {
            path = known->second;
            return true;
        }
        auto const ref = refs.find(id);
        std::string parent;
        // The depth limit ends the recursion should the references form a circle. A subvolume
        // whose parent cannot be resolved has no path either.
        if (ref == refs.end() || depth > 64 || !path_of(ref->second.parent, parent, depth + 1))
            return false;
        btrfs_ioctl_ino_lookup_args lookup;
        std::memset(&lookup, 0, sizeof lookup);
        lookup.treeid = ref->second.parent;
        lookup.objectid = ref->second.dir;
        if (::ioctl(fd, BTRFS_IOC_INO_LOOKUP, &lookup) != 0)
            return false;
        lookup.name[sizeof lookup.name - 1] = '\0';
        // The kernel gives the directory's path within the parent with a closing slash, or nothing
        // for the parent's root: "" + "srv/" + "vol" gives "srv/vol".
        path = parent + lookup.name + ref->second.name;
        paths[id] = path + "/";
        path += "/";
        return true;
    };
    for (auto const& ref : refs) {
        std::string path;
        // Takes the closing slash off again; subvolumes without a path are left out and the others
        // still returned.
        if (path_of(ref.first, path, 0) && path.size() > 1)
            out.push_back(path.substr(0, path.size() - 1));
    }
    return out;
}

} // namespace

// On false, `why` and `ec` tell the reason and `place` is untouched; it is filled only after the
// last check.
bool px_find_cure_place(int file, struct stat const& st, px_cure_place_t& place, std::string& why,
                        boost::system::error_code& ec)
{
    auto const fail = [&](std::string text, int err) {
        why = std::move(text);
        ec = nb_errno_code(err);
        return false;
    };
    std::uint64_t mount = 0;
    if (!px_mount_id_of(file, mount))
        return fail(std::string("the file's mount is not known: ") + std::strerror(errno), errno);
    std::vector<px_mount_entry_t> table;
    try {
        table = px_get_mount_entries();
    } catch (std::exception const& e) {
        return fail(std::string("cannot read the mount table: ") + nb_exception_text(e), EIO);
    }
    px_mount_entry_t const* entry = nullptr;
    for (auto const& e : table)
        if (e.id == mount)
            entry = &e;
    // Possible for a descriptor that was opened in another mount namespace.
    if (!entry)
        return fail("the file's mount " + std::to_string(mount) + " is not in this process's mount table", ENOENT);
    std::string file_path;
    if (!px_fd_path(file, file_path))
        return fail(std::string("the file's path is not known: ") + std::strerror(errno), errno);
    std::vector<fs::path> const ways = ways_down(entry->point, file_path);
    // Also the case when a single file is itself the mount point, as with a bind mount: there is
    // no directory of that mount to use.
    if (ways.empty())
        return fail("the file is not reached through its mount point " + nb_log_quoted(entry->point.string()), EXDEV);
    // The first directory on the way in the file's own st_dev: looked up by
    // its path here, opened and checked below.
    fs::path const* top = nullptr;
    // With "/" mounted and the file in a subvolume at /srv/vol, "/" and /srv have another st_dev
    // and /srv/vol is taken. A directory that cannot be examined is passed over.
    for (auto const& dir : ways) {
        struct stat dst {};
        if (::stat(dir.c_str(), &dst) == 0 && dst.st_dev == st.st_dev) {
            top = &dir;
            break;
        }
    }
    if (!top)
        return fail("no directory on the way from " + nb_log_quoted(entry->point.string())
                        + " is on the file's own file system or subvolume",
                    EXDEV);
    px_fd_t dir;
    try {
        dir = px_open_owned_dir(*top, "top directory", px_owned_last_t::on_the_way);
    } catch (fs::filesystem_error const& e) {
        // Called for the text only; the code it makes from 0 is replaced by the exception's own.
        fail("the top directory " + nb_log_quoted(top->string()) + " of the file's file system: "
                 + px_owned_dir_problem(e, *top),
             0);
        ec = e.code();
        return false;
    }
    struct stat dst {};
    std::uint64_t dir_mount = 0;
    if (::fstat(dir, &dst) != 0 || !px_mount_id_of(dir, dir_mount))
        return fail(nb_log_quoted(top->string()) + ": " + std::strerror(errno), errno);
    // The path may have come to name something else since the stat() above. Both tests are needed:
    // st_dev does not tell two mounts of one file system apart, and one mount can hold several
    // subvolumes.
    if (dst.st_dev != st.st_dev || dir_mount != mount)
        return fail(nb_log_quoted(top->string()) + " is no longer on the file's mount", EXDEV);
    place.dir = std::move(dir);
    place.path = *top;
    return true;
}

// The paths come from the mount table and the btrfs trees; whether each can be opened is not
// checked, and an unreadable table gives an empty list.
std::vector<fs::path> px_cure_place_candidates()
{
    std::vector<px_mount_entry_t> table;
    try {
        table = px_get_mount_entries();
    } catch (std::exception const&) {
        return {};
    }
    std::vector<fs::path> out;
    // Several mounts can share a mount point, and a subvolume can also be mounted at its own
    // place; the first mention keeps its position.
    std::set<std::string> seen;
    auto const add = [&](fs::path const& p) {
        if (seen.insert(p.string()).second)
            out.push_back(p);
    };
    for (auto const& entry : table) {
        // Opening an automount point would mount it.
        if (px_is_network_device(entry.source) || entry.type == "autofs")
            continue;
        add(entry.point);
        if (entry.type != "btrfs")
            continue;
        px_fd_t const fd(::open(entry.point.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        if (!fd.valid())
            continue;
        // A mount may show only part of the file system, and entry.root says which. With root
        // "/@home" at /home, "@home/al/vol" becomes /home/al/vol, "@srv" is not visible there, and
        // "@home" itself is the mount point already added.
        std::string root = entry.root;
        if (root.empty() || root.back() != '/')
            root += '/';
        for (auto const& sub : btrfs_subvolumes(fd)) {
            std::string const full = "/" + sub;
            if (full.size() > root.size() && full.compare(0, root.size(), root) == 0)
                add(entry.point / full.substr(root.size()));
        }
    }
    return out;
}
