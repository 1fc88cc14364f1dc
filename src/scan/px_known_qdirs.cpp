#include "scan/px_known_qdirs.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "error.pb.h"
#include "framework/nb_error.h"
#include "framework/px_fd.h"
#include "scan/px_quarantine_path.h"

namespace {

std::size_t const qdir_bound = 4096;
std::size_t const file_bound = std::size_t(1) << 20;

using qid_t = std::pair<std::uint64_t, std::uint64_t>;

// Where a file of an entry lies: its qdir and its name there.
struct place_t
{
    qid_t qdir;
    std::string name;

    bool operator<(place_t const& other) const { return std::tie(qdir, name) < std::tie(other.qdir, other.name); }
};

// A qdir: the path it was opened at, and its file handle when its file
// system gives one (it finds the directory whatever its name becomes, and
// tells it gone, ESTALE, once it was removed, whoever has its inode now).
struct qdir_t
{
    std::string path;
    std::string handle;
};

struct known_t
{
    std::mutex lock;
    std::map<qid_t, qdir_t> dirs;
    std::map<qid_t, place_t> files;
    std::map<place_t, qid_t> names;
    // Passes that note the qdirs already on disk (the start's recovery and
    // its reading of the recorded ones) still under way, and their end
    // told; walks wait for them until `waits_end` at the latest, however
    // long a pass takes.
    int passes = 0;
    std::condition_variable passes_ended;
    std::chrono::steady_clock::time_point waits_end;
};

// Whether the last element of `name` is a qdir's name: only such a
// directory waits for the passes.
bool is_qdir_name(char const* name)
{
    char const* const slash = std::strrchr(name, '/');
    return std::strcmp(slash ? slash + 1 : name, px_qdir_name) == 0;
}

// How long after a pass begins walks wait, at the most, for the passes to
// note the qdirs already on disk before they judge an unknown directory
// without them: one bound for all the walks of that time together.
constexpr std::chrono::seconds pass_wait{30};

known_t& known()
{
    static known_t* const k = new known_t;  // never destroyed: workers may ask at exit
    return *k;
}

qid_t id_of(struct stat const& st)
{
    return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

// Under the lock.
void forget(known_t& k, qid_t const& file)
{
    auto const f = k.files.find(file);
    if (f == k.files.end())
        return;
    auto const n = k.names.find(f->second);
    if (n != k.names.end() && n->second == file)
        k.names.erase(n);
    k.files.erase(f);
}

bool is_entry_name(std::string const& name)
{
    static std::string::size_type const size = 36 + 3;
    if (name.size() != size || !px_is_entry_id(name.substr(0, 36)))
        return false;
    std::string const tail = name.substr(36);
    return tail == ".d2" || tail == ".i2";
}

// How the qdir of a record was looked for.
enum class looked_t
{
    found,      // the qdir, open
    removed,    // its handle is stale: it was removed
    gone,       // it no longer lies at its path (known by its path alone)
    uncertain,  // not to be told
};

// The qdir (`dev`, `ino`) through its handle from `on_fs`, a descriptor on
// the same file system; else, or when the handle tells nothing, through
// its path.
looked_t look_up(int on_fs, qdir_t const& qdir, qid_t const& id, px_fd_t& dir)
{
    // open_by_handle_at takes no O_PATH descriptor: a directory's is opened
    // again (never anything else, which an open could act on).
    px_fd_t reopened;
    int const fl = on_fs >= 0 ? ::fcntl(on_fs, F_GETFL) : -1;
    if (fl >= 0 && (fl & O_PATH)) {
        std::string const link = "/proc/self/fd/" + std::to_string(on_fs);
        reopened = px_fd_t(::open(link.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        on_fs = reopened.get();
    }
    struct stat st;
    bool const by_handle = on_fs >= 0 && qdir.handle.size() >= sizeof(struct file_handle) &&
                           ::fstat(on_fs, &st) == 0 && static_cast<std::uint64_t>(st.st_dev) == id.first;
    if (by_handle) {
        std::string copy = qdir.handle;  // the call takes it writable
        dir = px_fd_t(::open_by_handle_at(on_fs, reinterpret_cast<struct file_handle*>(&copy[0]),
                                          O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (!dir.valid() && errno == ESTALE)
            return looked_t::removed;
        // A removed directory still open somewhere is found with no link.
        if (dir.valid() && ::fstat(dir.get(), &st) == 0 && id_of(st) == id)
            return st.st_nlink == 0 ? looked_t::removed : looked_t::found;
        // Not told by the handle: by the path.
    }
    if (qdir.path.empty())
        return looked_t::uncertain;
    dir = px_fd_t(::open(qdir.path.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    return dir.valid() && ::fstat(dir.get(), &st) == 0 && id_of(st) == id ? looked_t::found : looked_t::gone;
}

// The file handle of `name` in `dir` (`flags` of name_to_handle_at), empty
// when its file system gives none.
std::string handle_of(int dir, char const* name, int flags)
{
    union
    {
        struct file_handle head;
        char bytes[sizeof(struct file_handle) + MAX_HANDLE_SZ];
    } buffer;
    buffer.head.handle_bytes = MAX_HANDLE_SZ;
    int mount_id;
    if (::name_to_handle_at(dir, name, &buffer.head, &mount_id, flags) != 0)
        return std::string();
    return std::string(buffer.bytes, sizeof(struct file_handle) + buffer.head.handle_bytes);
}

// Under the lock: the qdir `id` and the records of its entries' files.
void forget_qdir(known_t& k, qid_t const& id)
{
    k.dirs.erase(id);
    auto n = k.names.lower_bound(place_t{id, std::string()});
    while (n != k.names.end() && n->first.qdir == id) {
        k.files.erase(n->second);
        n = k.names.erase(n);
    }
}

// Forgets the noted qdirs on the file system of `fd` (`dev`) that were
// removed (their handles are stale), with their entries' files: the
// register stays as large as the qdirs that still exist, however often one
// is removed and made again.
void forget_removed(int fd, std::uint64_t dev)
{
    known_t& k = known();
    std::vector<std::pair<qid_t, qdir_t>> same_fs;
    try {
        std::lock_guard<std::mutex> const held(k.lock);
        for (auto d = k.dirs.lower_bound(qid_t(dev, 0)); d != k.dirs.end() && d->first.first == dev; ++d)
            same_fs.emplace_back(*d);
    } catch (...) {
        return;  // no memory: looked at the next time
    }
    for (auto const& d : same_fs) {
        px_fd_t dir;
        if (look_up(fd, d.second, d.first, dir) != looked_t::removed)
            continue;
        std::lock_guard<std::mutex> const held(k.lock);
        auto const now = k.dirs.find(d.first);
        if (now != k.dirs.end() && now->second.handle == d.second.handle)
            forget_qdir(k, d.first);
    }
}

bool known_dir(int dir, char const* name)
{
    struct stat st;
    return ::fstatat(dir, name, &st, 0) == 0 && px_known_qdir(dir, name, st);
}

}  // namespace

bool px_qdir_acceptable(struct stat const& st)
{
    return S_ISDIR(st.st_mode) && st.st_uid == 0 && (st.st_mode & 07777) == 0700;
}

void px_note_qdir(std::uint64_t dev, std::uint64_t ino, std::string const& path, int fd) noexcept
{
    std::string handle;
    try {
        if (fd >= 0)
            handle = handle_of(fd, "", AT_EMPTY_PATH);
    } catch (...) {
        handle.clear();
    }
    known_t& k = known();
    qid_t const id(dev, ino);
    // A directory not noted before (made anew, or on the inode of a removed
    // one): the removed ones of its file system are forgotten first. One
    // noted again costs nothing more.
    bool noted = false;
    {
        std::lock_guard<std::mutex> const held(k.lock);
        auto const d = k.dirs.find(id);
        noted = d != k.dirs.end() && (handle.empty() || d->second.handle == handle);
    }
    if (fd >= 0 && !noted)
        forget_removed(fd, dev);
    std::unique_lock<std::mutex> held(k.lock);
    try {
        auto d = k.dirs.find(id);
        // Another directory on the inode of one removed: what was noted of
        // the removed one goes.
        if (d != k.dirs.end() && !handle.empty() && !d->second.handle.empty() && d->second.handle != handle) {
            forget_qdir(k, id);
            d = k.dirs.end();
        }
        if (d != k.dirs.end()) {
            if (!path.empty())
                d->second.path = path;
            if (!handle.empty())
                d->second.handle = handle;
        } else if (k.dirs.size() < qdir_bound) {
            k.dirs.emplace(id, qdir_t{path, handle});
        }
    } catch (...) {
        // No memory: the directory is not known by its identity.
    }
    // A walk may wait for this one.
    bool const waited = k.passes > 0;
    held.unlock();
    if (waited)
        k.passes_ended.notify_all();
}

bool px_known_qdir(int dir, char const* name, struct stat const& st, int flags) noexcept
{
    if (!px_qdir_acceptable(st))
        return false;
    qid_t const id = id_of(st);
    known_t& k = known();
    std::string noted;
    try {
        std::unique_lock<std::mutex> held(k.lock);
        auto d = k.dirs.find(id);
        // Right after the start the qdirs on disk are still being noted:
        // such a directory is judged once they are (or the wait ends).
        if (d == k.dirs.end() && k.passes > 0 && is_qdir_name(name)) {
            k.passes_ended.wait_until(held, k.waits_end, [&] { return k.passes == 0 || k.dirs.count(id) > 0; });
            d = k.dirs.find(id);
        }
        if (d == k.dirs.end())
            return false;
        noted = d->second.handle;
    } catch (...) {
        return true;  // noted, and not looked at again: it counts
    }
    if (noted.empty())
        return true;
    std::string now;
    try {
        now = handle_of(dir, name, flags);
    } catch (...) {
        return true;
    }
    // No handle now (the name gone meanwhile): the stat said it was the qdir.
    if (now.empty() || now == noted)
        return true;
    // The qdir was removed and its inode now holds another directory.
    std::lock_guard<std::mutex> const held(k.lock);
    auto const d = k.dirs.find(id);
    if (d != k.dirs.end() && d->second.handle == noted)
        forget_qdir(k, id);
    return false;
}

void px_note_entry_file(int qdir_fd, std::string const& name, std::uint64_t dev, std::uint64_t ino) noexcept
{
    struct stat qst;
    if (::fstat(qdir_fd, &qst) != 0)
        return;
    known_t& k = known();
    std::lock_guard<std::mutex> const held(k.lock);
    try {
        place_t place{id_of(qst), name};
        auto const n = k.names.find(place);
        if (n != k.names.end())
            forget(k, n->second);
        qid_t const file(dev, ino);
        forget(k, file);
        if (k.files.size() >= file_bound)
            return;
        k.files.emplace(file, place);
        k.names.emplace(std::move(place), file);
    } catch (...) {
        // No memory: the file is known while it lies in its directory.
    }
}

void px_note_entry_files(int qdir_fd) noexcept
{
    int const fd = ::openat(qdir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return;
    DIR* const listing = ::fdopendir(fd);
    if (!listing) {
        ::close(fd);
        return;
    }
    try {
        while (dirent const* const entry = ::readdir(listing)) {
            std::string const name = entry->d_name;
            struct stat st;
            if (is_entry_name(name) && ::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                S_ISREG(st.st_mode))
                px_note_entry_file(fd, name, st.st_dev, st.st_ino);
        }
    } catch (...) {
        // No memory: the rest are known while they lie in the directory.
    }
    ::closedir(listing);
}


void px_drop_entry_files(int qdir_fd, std::string const& entry_id) noexcept
{
    struct stat qst;
    if (::fstat(qdir_fd, &qst) != 0)
        return;
    known_t& k = known();
    try {
        for (std::string const& name : {px_data_file_name(entry_id), px_info_file_name(entry_id)}) {
            struct stat st;
            bool const there = ::fstatat(qdir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
            std::lock_guard<std::mutex> const held(k.lock);
            auto const n = k.names.find(place_t{id_of(qst), name});
            if (n != k.names.end() && !(there && id_of(st) == n->second))
                forget(k, n->second);
        }
    } catch (...) {
        // No memory: the records go when they are next looked up.
    }
}

std::size_t px_noted_entry_files() noexcept
{
    known_t& k = known();
    std::lock_guard<std::mutex> const held(k.lock);
    return k.files.size();
}

bool px_is_entry_file(int on_fs, std::uint64_t dev, std::uint64_t ino) noexcept
{
    known_t& k = known();
    qid_t const file(dev, ino);
    place_t place;
    qdir_t qdir;
    try {
        std::lock_guard<std::mutex> const held(k.lock);
        auto const f = k.files.find(file);
        if (f == k.files.end())
            return false;
        place = f->second;
        auto const d = k.dirs.find(place.qdir);
        if (d != k.dirs.end())
            qdir = d->second;
    } catch (...) {
        return true;  // not looked at again: it counts
    }
    // The qdir by its handle, whatever its name is now; else as its path
    // names it now.
    px_fd_t dir;
    switch (look_up(on_fs, qdir, place.qdir, dir)) {
    case looked_t::uncertain:
        return true;
    case looked_t::found: {
        struct stat st;
        int const there = ::fstatat(dir.get(), place.name.c_str(), &st, AT_SYMLINK_NOFOLLOW);
        if (there == 0 ? id_of(st) == file : errno != ENOENT)
            return true;
        break;
    }
    case looked_t::removed: {
        std::lock_guard<std::mutex> const held(k.lock);
        auto const d = k.dirs.find(place.qdir);
        if (d != k.dirs.end() && d->second.handle == qdir.handle)
            forget_qdir(k, place.qdir);
        return false;
    }
    case looked_t::gone:
        break;
    }
    // The entry's name holds another file, or its qdir, known by its path
    // alone, is no longer there.
    std::lock_guard<std::mutex> const held(k.lock);
    auto const f = k.files.find(file);
    if (f != k.files.end() && !(f->second < place) && !(place < f->second))
        forget(k, file);
    return false;
}

std::string px_qdir_now_at(std::string const& path) noexcept
{
    try {
        known_t& k = known();
        qid_t id;
        qdir_t qdir;
        {
            std::lock_guard<std::mutex> const held(k.lock);
            auto d = k.dirs.begin();
            while (d != k.dirs.end() && d->second.path != path)
                ++d;
            if (d == k.dirs.end() || d->second.handle.empty())
                return std::string();
            id = d->first;
            qdir = d->second;
        }
        // The handle is opened from the directory that held it, on its
        // file system; the path is not looked at again.
        qdir.path.clear();
        std::string::size_type const slash = path.rfind('/');
        std::string const parent = slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
        px_fd_t const on_fs(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        px_fd_t dir;
        if (!on_fs.valid() || look_up(on_fs.get(), qdir, id, dir) != looked_t::found)
            return std::string();
        std::string const link = "/proc/self/fd/" + std::to_string(dir.get());
        char target[4096];
        ssize_t const n = ::readlink(link.c_str(), target, sizeof target);
        if (n <= 0 || static_cast<std::size_t>(n) >= sizeof target)
            return std::string();
        std::string const now(target, static_cast<std::size_t>(n));
        return now == path ? std::string() : now;
    } catch (...) {
        return std::string();
    }
}

boost::system::error_code px_quarantine_file_refused()
{
    return nb_text_code(qm::EC_QUARANTINED_FILE,
                        "a file of a quarantine directory: act on it through its quarantine entry");
}

bool px_quarantine_file_refusal(int dir, int file, struct stat const& st, boost::system::error_code& ec) noexcept
{
    bool const refused = (dir >= 0 && (known_dir(dir, ".") || known_dir(dir, ".."))) ||
                         px_is_entry_file(file >= 0 ? file : dir, st.st_dev, st.st_ino);
    if (refused) {
        try {
            ec = px_quarantine_file_refused();
        } catch (...) {
            ec = qm::make_error_code(qm::EC_QUARANTINED_FILE);
        }
    }
    return refused;
}

px_qdirs_pass_t::px_qdirs_pass_t() noexcept
{
    known_t& k = known();
    std::lock_guard<std::mutex> const held(k.lock);
    ++k.passes;
    k.waits_end = std::max(k.waits_end, std::chrono::steady_clock::now() + pass_wait);
}

px_qdirs_pass_t::~px_qdirs_pass_t()
{
    known_t& k = known();
    {
        std::lock_guard<std::mutex> const held(k.lock);
        --k.passes;
    }
    k.passes_ended.notify_all();
}
