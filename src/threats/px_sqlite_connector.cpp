#include "threats/px_sqlite_connector.h"

#include <sys/stat.h>

#include <climits>
#include <algorithm>
#include <exception>
#include <utility>

#include <boost/chrono/duration.hpp>
#include <boost/filesystem/operations.hpp>
#include <boost/thread/thread.hpp>

#include "framework/nb_error.h"
#include "framework/nb_log.h"
#include "framework/nb_log_quote.h"
#include "threats/px_sqlite.h"

namespace fs = boost::filesystem;

namespace {

// The number of "<stem>_<n>.db", or -1 for any other name.
long long number_in(std::string const& name, std::string const& stem)
{
    std::string const prefix = stem + "_";
    std::string const suffix = ".db";
    if (name.size() <= prefix.size() + suffix.size() || name.compare(0, prefix.size(), prefix) != 0 ||
        name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
        return -1;
    std::string const digits = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
    if (digits[0] < '1' || digits[0] > '9')
        return -1;
    long long n = 0;
    for (char c : digits) {
        if (c < '0' || c > '9')
            return -1;
        n = n * 10 + (c - '0');
        if (n > INT_MAX)
            return -1;
    }
    return n;
}

void pause_before_retry() { boost::this_thread::sleep_for(boost::chrono::seconds(5)); }

void log_error(std::string const& text)
{
    NB_LOG(NB_LOG_ERROR, text);
}

}  // namespace

px_sqlite_connector_t::px_sqlite_connector_t(boost::asio::io_context& io) : queue_(px_task_queue_t::create(io)) {}

px_sqlite_connector_t::~px_sqlite_connector_t() { queue_->stop(); }

void px_sqlite_connector_t::connect(base_future_t const& base, open_t const& open)
{
    queue_->enqueue([this, base, open] { run(base, open); });
}

int px_sqlite_connector_t::largest_number(fs::path const& dir, std::string const& stem)
{
    long long largest = 0;
    for (fs::directory_iterator it(dir), end; it != end; ++it) {
        boost::system::error_code ec;
        bool const file = fs::is_regular_file(it->status(ec)) || fs::is_symlink(it->symlink_status(ec));
        if (file)
            largest = std::max(largest, number_in(it->path().filename().string(), stem));
    }
    return static_cast<int>(largest);
}

fs::path px_sqlite_connector_t::file_name(fs::path const& base, int i)
{
    return fs::path(base.string() + (i ? "_" + std::to_string(i) : std::string()) + ".db");
}

// The largest number present, and the number to try first: that one, or the
// next when the previous job had the same base path (its file was given up).
std::pair<int, int> px_sqlite_connector_t::first_number(fs::path const& base)
{
    for (;;) {
        try {
            int const n = largest_number(base.parent_path(), base.filename().string());
            // The directory as it is now: a job in the same directory as
            // the one before it was given the file that one gave up.
            struct stat st;
            std::pair<std::uint64_t, std::uint64_t> dir{0, 0};
            if (::stat(base.parent_path().c_str(), &st) == 0)
                dir = {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
            bool const same = base == last_base_ && dir == last_dir_ && dir.second != 0;
            last_base_ = base;
            last_dir_ = dir;
            return {n, same ? n + 1 : n};
        } catch (fs::filesystem_error const& e) {
            fs::path const shown = fs::path(px_sqlite_shown_name(base.string())).parent_path();
            log_error("Cannot list database directory: " + nb_log_quoted(shown) +
                      ", error: " + e.code().message());
        }
        pause_before_retry();
    }
}

void px_sqlite_connector_t::run(base_future_t base, open_t const& open)
{
    fs::path base_path;
    try {
        base_path = base.get();
    } catch (boost::future_error const&) {
        return;  // the owner gave this connect up before it had a path
    }
    auto const numbers = first_number(base_path);
    std::string said;
    for (int i = numbers.second;; pause_before_retry()) {
        fs::path const file = file_name(base_path, i);
        try {
            // A number above those present makes a new file after the one before it.
            open(file, i > numbers.first ? file_name(base_path, i - 1) : fs::path(), *queue_);
            return;
        } catch (std::exception const& e) {
            std::string const line = "Cannot open sqlite database: " +
                                     nb_log_quoted(px_sqlite_shown_name(file.string())) +
                                     ", error: " + nb_exception_text(e);
            // A failure that stays as it was is said once.
            bool const again = say_again_.exchange(false);
            if (line != said || again)
                log_error(line);
            else
                NB_LOG(NB_LOG_DEBUG, line);
            said = line;
            // Only a file proven unusable is passed over; any other failure
            // (a shortage, however SQLite names it, an I/O error, a lock)
            // keeps the file, and with it the records answered done.
            if (px_sqlite_unusable(e))
                ++i;
        }
    }
}
