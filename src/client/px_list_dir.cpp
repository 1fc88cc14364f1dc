#include "client/px_list_dir.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <sys/resource.h>
#include <sys/syscall.h>

#include <cerrno>
#include <cstring>
#include <exception>

#include <boost/optional.hpp>
#include <boost/system/system_error.hpp>
#include <boost/thread/thread.hpp>

#include "client/px_list_writer.h"
#include "client/px_user_access.h"
#include "core/px_task_queue.h"
#include "framework/nb_error.h"
#include "framework/nb_log.h"
#include "quarantine/px_path_util.h"

namespace fs = boost::filesystem;

namespace {

// The scheduling nice value of a listing's worker thread.
constexpr int listing_nice = 10;

[[noreturn]] void throw_errno(int err, char const* what)
{
    throw boost::system::system_error(
        boost::system::error_code(err, boost::system::system_category()), what);
}

[[noreturn]] void throw_denied()
{
    throw boost::system::system_error(qm::make_error_code(qm::EC_PERMISSION_DENIED));
}

// Closes the directory stream (and with it its descriptor) on every way out.
struct dir_stream_t
{
    DIR* dir = nullptr;
    ~dir_stream_t()
    {
        if (dir)
            ::closedir(dir);
    }
};

// What the kernel would answer the user for looking up the directories
// above `path` as written: 0, ENOENT, ENOTDIR or EACCES.
int lookup_error(px_user_access_t const& access, std::string const& path)
{
    for (std::string::size_type end = path.find('/'); end != std::string::npos;
         end = path.find('/', end + 1)) {
        if (end + 1 == path.size())
            break; // a trailing separator: the path itself
        if (end > 0 && path[end - 1] == '/')
            continue;
        struct stat st;
        if (::stat(path.substr(0, end + 1).c_str(), &st) != 0)
            return errno;
        if (!S_ISDIR(st.st_mode))
            return ENOTDIR;
        if (!access.can_search(st.st_uid, st.st_gid, st.st_mode))
            return EACCES;
    }
    return 0;
}

// Listings are background work: the thread gives way to the event loop, whose
// wake-ups a busy worker of the same process otherwise delays.
void lower_priority()
{
    ::setpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)), listing_nice);
}

// The path the opened directory has now.
fs::path opened_path(int fd)
{
    return px_canonical("/proc/self/fd/" + std::to_string(fd));
}

} // namespace

void px_list_dir_log_t::write(std::string const& text) const
{
    if (debug && nb_log_threshold <= NB_LOG_DEBUG)
        nb_log(NB_LOG_DEBUG, prefix + " " + text);
}

px::ServerMessage px_list_dir_error(std::uint32_t serial, boost::system::error_code const& ec)
{
    px::ServerMessage m;
    m.set_tag(px::ServerMessage::LIST_DIR_RESPONSE);
    m.set_serial(serial);
    nb_set_error_from_code(*m.mutable_error(), ec);
    return m;
}

px::ServerMessage px_list_directory(std::uint32_t serial, std::uint32_t uid, fs::path const& dir,
                                    px_list_dir_log_t const& log)
{
    px_list_dir_t::framed_t framed;
    px_list_dir_t::list_framed(serial, uid, dir, log, nb_ipc_max_message_size, framed);
    px::ServerMessage m;
    m.ParseFromArray(framed.frame.data + 4, static_cast<int>(framed.frame.size - 4));
    return m;
}

void px_list_dir_t::list_framed(std::uint32_t serial, std::uint32_t uid, fs::path const& dir,
                                px_list_dir_log_t const& log, std::uint64_t max_frame, framed_t& out)
{
    try {
        if (!dir.has_root_directory())
            throw boost::system::system_error(qm::make_error_code(qm::EC_NOT_ABSOLUTE_PATH));
        // The daemon acting as root for root needs no test of its own.
        bool const check = !(uid == 0 && ::getuid() == 0);
        boost::optional<px_user_access_t> access;
        if (check) {
            access.emplace(uid);
            if (int const err = lookup_error(*access, dir.string()))
                throw_errno(err, "stat");
        }

        int const fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd == -1) {
            int const err = errno;
            struct stat st;
            // A file the user may not read is refused before it is found no directory.
            if (err == ENOTDIR && check && ::stat(dir.c_str(), &st) == 0
                && !access->can_read(st.st_uid, st.st_gid, st.st_mode))
                throw_denied();
            throw_errno(err, "open");
        }
        dir_stream_t stream;
        stream.dir = ::fdopendir(fd);
        if (!stream.dir) {
            int const err = errno;
            ::close(fd);
            throw_errno(err, "fdopendir");
        }
        fs::path canonical;
        if (check) {
            struct stat st;
            if (::fstat(fd, &st) != 0)
                throw_errno(errno, "fstat");
            canonical = opened_path(fd);
            if (!access->can_list(st) || !access->can_reach_canonical(canonical))
                throw_denied();
        }

        // The answer is framed as it grows, and given up at the entry that
        // would make it too large for a frame.
        px_list_writer_t m(serial, max_frame, px_listing_budget_t::shared());
        bool const own_uid = uid == ::getuid();
        for (;;) {
            boost::this_thread::interruption_point();
            errno = 0;
            struct dirent64 const* entry = ::readdir64(stream.dir);
            if (!entry)
                break;
            char const* name = entry->d_name;
            if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0)))
                continue;
            // The directory's own type of the entry spares a stat for
            // files, and for directories when no right needs testing.
            unsigned char const d_type = entry->d_type;
            struct stat st;
            st.st_mode = d_type == DT_REG ? S_IFREG : S_IFDIR;
            if ((d_type != DT_REG && (d_type != DT_DIR || uid != 0))
                && ::fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
                int const err = errno;
                log.write(std::string("LIST_DIR_RESPONSE: lstat: ") + std::strerror(err));
                continue;
            }
            px::DirEntry::Type type;
            bool link = false;
            if (S_ISDIR(st.st_mode)) {
                type = px::DirEntry::DE_DIR;
            } else if (S_ISREG(st.st_mode)) {
                type = px::DirEntry::DE_FILE;
            } else if (S_ISLNK(st.st_mode)) {
                if (::fstatat(fd, name, &st, 0) != 0)
                    continue;
                if (S_ISDIR(st.st_mode))
                    type = px::DirEntry::DE_LINK_TO_DIR;
                else if (S_ISREG(st.st_mode))
                    type = px::DirEntry::DE_LINK_TO_FILE;
                else
                    continue;
                link = true;
            } else {
                continue;
            }
            px::DirEntry* e = m.add_direntry();
            e->set_name(name);
            e->set_type(type);
            if (!S_ISDIR(st.st_mode))
                continue;
            bool can_read = true;
            if (uid == 0) {
                can_read = true;
            } else if (own_uid) {
                can_read = ::faccessat(fd, name, R_OK | X_OK, 0) == 0;
            } else {
                // Listing it needs read and search on it, and for a link
                // search on every directory above its target.
                can_read = access->can_list(st);
                if (can_read && link) {
                    try {
                        can_read = access->can_reach_canonical(px_canonical(canonical / name));
                    } catch (std::exception const&) {
                        can_read = false;
                    }
                }
            }
            e->set_can_read(can_read);
        }
        if (errno != 0)
            throw_errno(errno, "readdir");
        m.finish(out.frame, out.room);
        out.serial = serial;
        out.is_error = false;
        out.outcome = "OK";
    } catch (std::bad_alloc const&) {
        throw;
    } catch (std::exception const& e) {
        log.write(std::string("--> LIST_DIR_RESPONSE: ") + nb_exception_text(e));
        frame_response(px_list_dir_error(serial, nb_exception_to_error_code(e)), max_frame, log, out);
    }
}

px_list_dir_t::px_list_dir_t(boost::asio::io_context& io, std::uint64_t max_frame)
    : io_(io)
    , max_frame_(max_frame)
{
}

px_list_dir_t::~px_list_dir_t()
{
    stop();
}

void px_list_dir_t::stop()
{
    // Never joined here: the worker may be stuck on a hung mount or device.
    if (queue_)
        queue_->abandon();
    queue_.reset();
}

void px_list_dir_t::frame_response(px::ServerMessage const& response, std::uint64_t max_frame,
                                   px_list_dir_log_t const& log, framed_t& out)
{
    out.serial = response.serial();
    out.is_error = response.has_error();
    try {
        nb_ipc_append_frame(response, out.frame, max_frame);
    } catch (std::exception const& e) {
        if (out.is_error)
            throw;
        log.write(std::string("--> LIST_DIR_RESPONSE: ") + nb_exception_text(e));
        frame_response(px_list_dir_error(response.serial(), nb_exception_to_error_code(e)), max_frame, log, out);
        return;
    }
    out.outcome = out.is_error ? nb_error_text(response.error()) : std::string("OK");
}

void px_list_dir_t::deliver(framed_t& framed, px_list_dir_log_t const& log, answer_t const& answer)
{
    try {
        answer(framed.frame);
        log.write("--> LIST_DIR_RESPONSE (" + framed.outcome + ")");
    } catch (std::exception const& e) {
        if (framed.is_error)
            throw;
        log.write(std::string("--> LIST_DIR_RESPONSE: ") + nb_exception_text(e));
        answer_error(framed.serial, nb_exception_to_error_code(e), log, answer);
    }
}

void px_list_dir_t::answer_error(std::uint32_t serial, boost::system::error_code const& ec,
                                 px_list_dir_log_t const& log, answer_t const& answer)
{
    framed_t framed;
    frame_response(px_list_dir_error(serial, ec), nb_ipc_max_message_size, log, framed);
    deliver(framed, log, answer);
}

void px_list_dir_t::list(ticket_ptr_t const& ticket, std::uint32_t serial, std::uint32_t uid,
                         fs::path const& dir, px_list_dir_log_t const& log, answer_t const& answer)
{
    if (!queue_)
        queue_ = px_task_queue_t::create(io_);
    std::weak_ptr<px_task_queue_t> weak = queue_;
    queue_->enqueue([weak, max_frame = max_frame_, ticket, serial, uid, dir, log, answer] {
        lower_priority();
        auto framed = std::make_shared<framed_t>();
        list_framed(serial, uid, dir, log, max_frame, *framed);
        auto queue = weak.lock();
        if (!queue)
            return;
        // Runs on the event loop; the worker waits for it and then frees the
        // frame (or the block the link gave up for it) itself.
        // The place is given up on the event loop, in the turn that hands
        // the answer over: a client that sends its next request on reading
        // it finds the place free.
        queue->post([framed, log, answer, ticket] {
            ticket->release();
            deliver(*framed, log, answer);
        });
    });
}
