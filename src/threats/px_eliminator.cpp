#include "threats/px_eliminator.h"

#include <signal.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <string>

#include "core/px_task_queue.h"
#include "framework/nb_error.h"
#include "framework/nb_log.h"
#include "tasks/px_proc_traverse.h"

namespace {

void log_at(int level, std::string const& text)
{
    if (nb_log_threshold <= level)
        nb_log(level, text);
}

void kill_one(int pid)
{
    std::string const who = "Malicious process " + std::to_string(pid);
    if (::kill(pid, SIGKILL) == 0)
        log_at(NB_LOG_INFO, who + " is forced to be terminated");
    else if (errno == ESRCH)
        log_at(NB_LOG_DEBUG, who + ": Not found");
    else
        log_at(NB_LOG_WARNING, who + ": kill: " + std::strerror(errno));
}

} // namespace

px_eliminator_t::px_eliminator_t(boost::asio::io_context& io)
    : task_queue_(px_task_queue_t::create(io))
{
}

px_eliminator_t::~px_eliminator_t()
{
    task_queue_->stop();
}

void px_eliminator_t::async_eliminate(boost::filesystem::path const& path, callback_t callback)
{
    paths_.push_back(path);
    callbacks_.push_back(std::move(callback));
    if (callbacks_.size() == 1)
        start_batch();
}

void px_eliminator_t::start_batch()
{
    auto batch = std::make_shared<std::vector<boost::filesystem::path>>(std::move(paths_));
    paths_.clear();
    std::weak_ptr<px_task_queue_t> const queue = task_queue_;
    task_queue_->enqueue([this, batch, queue] {
        boost::system::error_code const result = do_elimination(*batch);
        if (auto q = queue.lock())
            q->post([this, batch, result] { complete(batch->size(), result); });
    });
}

boost::system::error_code px_eliminator_t::do_elimination(std::vector<boost::filesystem::path> const& paths)
{
    try {
        for (int pid : px_get_pids_for_exe(paths))
            kill_one(pid);
        return boost::system::error_code();
    } catch (std::exception const& e) {
        try {
            log_at(NB_LOG_ERROR, nb_exception_text(e));
        } catch (...) {
        }
        return nb_exception_to_error_code(e);
    }
}

void px_eliminator_t::complete(std::size_t count, boost::system::error_code const& result)
{
    for (std::size_t i = 0; i < count && !callbacks_.empty(); ++i) {
        callback_t callback = std::move(callbacks_.front());
        callbacks_.pop_front();
        callback(result);
    }
    if (!paths_.empty())
        start_batch();
}
