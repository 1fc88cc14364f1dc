#include "client/px_list_dir.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <sys/resource.h>
#include <sys/syscall.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>

#include <boost/optional.hpp>
#include <boost/system/system_error.hpp>
#include <boost/thread/thread.hpp>

#include "client/px_list_writer.h"
#include "core/px_task_queue.h"
#include "framework/nb_error.h"
#include "framework/nb_fs_identity.h"
#include "framework/nb_log.h"

namespace fs = boost::filesystem;

namespace {

// The scheduling nice value of a listing's worker thread.
constexpr int listing_nice = 10;

[[noreturn]] void throw_errno(int err, char const* what)
{
    throw boost::system::system_error(nb_errno_code(err), what);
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

// Listings are background work: the thread gives way to the event loop, whose
// wake-ups a busy worker of the same process otherwise delays.
void lower_priority()
{
    ::setpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)), listing_nice);
}

// Tests stand a stalled file system in with COM_QUELM_LIST_DIR_STALL, the
// path of a FIFO: every listing first reads it to its end, stuck in those
// system calls as on a hung mount until a writer has come and gone.
void stall_as_asked()
{
    static char const* const fifo = std::getenv("COM_QUELM_LIST_DIR_STALL");
    if (fifo == nullptr)
        return;
    int const fd = ::open(fifo, O_RDONLY | O_CLOEXEC);
    if (fd == -1)
        return;
    char bytes[64];
    while (::read(fd, bytes, sizeof bytes) > 0) {
    }
    ::close(fd);
}

} // namespace

void px_list_dir_log_t::write(std::string const& text) const
{
    if (debug)
        NB_LOG(NB_LOG_DEBUG, prefix + " " + text);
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
        // For another user the thread takes that user's filesystem identity
        // for the whole listing: the kernel resolves the directory and every
        // entry's link as that user and decides each access (access control
        // lists included). Nothing is learned through root's rights.
        bool const as_root = uid == 0;
        boost::optional<nb_fs_identity_t> identity;
        if (!as_root && uid != ::getuid())
            identity.emplace(uid);
        nb_fs_identity_scope_t const scope(identity.get_ptr());

        stall_as_asked();
        int const fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd == -1) {
            int const err = errno;
            // A file the user may not read is refused before it is found no directory.
            if (err == EACCES || err == EPERM)
                throw_denied();
            if (err == ENOTDIR && !as_root && ::faccessat(AT_FDCWD, dir.c_str(), R_OK, AT_EACCESS) != 0
                && errno == EACCES)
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
        // Entries are looked up in it: it must grant search too.
        if (!as_root && ::faccessat(fd, ".", X_OK, AT_EACCESS) != 0)
            throw_denied();

        // The answer is framed as it grows, and given up at the entry that
        // would make it too large for a frame.
        px_list_writer_t m(serial, max_frame, px_listing_budget_t::shared());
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
            // files and directories.
            unsigned char const d_type = entry->d_type;
            struct stat st;
            st.st_mode = d_type == DT_REG ? S_IFREG : S_IFDIR;
            if (d_type != DT_REG && d_type != DT_DIR
                && ::fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
                int const err = errno;
                log.write(std::string("LIST_DIR_RESPONSE: lstat: ") + std::strerror(err));
                continue;
            }
            px::DirEntry::Type type;
            if (S_ISDIR(st.st_mode)) {
                type = px::DirEntry::DE_DIR;
            } else if (S_ISREG(st.st_mode)) {
                type = px::DirEntry::DE_FILE;
            } else if (S_ISLNK(st.st_mode)) {
                // Followed as the user: a target the user cannot reach
                // is left out, as a missing one is.
                if (::fstatat(fd, name, &st, 0) != 0)
                    continue;
                if (S_ISDIR(st.st_mode))
                    type = px::DirEntry::DE_LINK_TO_DIR;
                else if (S_ISREG(st.st_mode))
                    type = px::DirEntry::DE_LINK_TO_FILE;
                else
                    continue;
            } else {
                continue;
            }
            px::DirEntry* e = m.add_direntry();
            e->set_name(name);
            e->set_type(type);
            if (!S_ISDIR(st.st_mode))
                continue;
            // Listing it needs read and search on it (and, through a link,
            // search on every directory up to it).
            e->set_can_read(as_root || ::faccessat(fd, name, R_OK | X_OK, AT_EACCESS) == 0);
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
