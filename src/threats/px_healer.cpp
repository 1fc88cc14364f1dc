#include "threats/px_healer.h"

#include <exception>
#include <utility>

#include <boost/asio/post.hpp>

#include "core/px_inventory.h"
#include "core/px_morvad_tie.h"
#include "core/px_task_queue.h"
#include "framework/nb_error.h"
#include "framework/nb_log.h"
#include "framework/nb_log_quote.h"
#include "framework/nb_scan_error.h"
#include "tasks/px_disk_worker.h"
#include "tasks/px_scan.h"
#include "threats/px_op_handler_registry.h"

namespace {

void log_at(int level, std::string const& text)
{
    if (nb_log_threshold <= level)
        nb_log(level, text);
}

// The options of every cure request.
void set_cure_options(kp::ScanFileRequest& request)
{
    request.set_scan_timeout_ms(600000);
    request.set_heuristic_analysis(true);
    request.set_packer_max_level(8);
    request.set_archive_max_level(0);
    request.set_mail_max_level(0);
    request.set_container_max_level(0);
    request.set_max_compression_ratio(3000);
}

std::string parent_of(std::string const& path)
{
    return boost::filesystem::path(path).parent_path().string();
}

} // namespace

px_healer_t::px_healer_t(px_inventory_t& inventory)
    : inventory_(inventory), lifter_(px_task_queue_t::create(inventory.io))
{
}

px_healer_t::~px_healer_t()
{
    lifter_->stop();
    close_link();
    // Queued jobs go uncalled; their holders set the lifted flags again.
    while (!jobs_.empty()) {
        jobs_.front().dir_holder.reset();
        jobs_.front().file_holder.reset();
        jobs_.pop_front();
    }
}

void px_healer_t::cure(std::string const& path, callback_t callback)
{
    job_t job;
    job.path = path;
    job.kind = THREAT_FILE;
    job.callback = std::move(callback);
    queue(std::move(job));
}

void px_healer_t::cure_boot(std::string const& device, bool shell_trace, callback_t callback)
{
    job_t job;
    job.path = device;
    job.kind = BOOT_RECORD;
    job.shell_trace = shell_trace;
    job.callback = std::move(callback);
    queue(std::move(job));
}

void px_healer_t::cure_quarantined_file(boost::filesystem::path const& path,
                                        std::shared_ptr<boost::promise<qm::ScanReport>> const& promise)
{
    job_t job;
    job.path = path.string();
    job.kind = QUARANTINED_FILE;
    job.callback = [promise](qm::ScanReport const& report) { promise->set_value(report); };
    queue(std::move(job));
}

void px_healer_t::cure_quarantined_file(boost::filesystem::path const& path, callback_t callback)
{
    job_t job;
    job.path = path.string();
    job.kind = QUARANTINED_FILE;
    job.callback = std::move(callback);
    queue(std::move(job));
}

void px_healer_t::queue(job_t job)
{
    jobs_.push_back(std::move(job));
    if (jobs_.size() == 1 && !completing_)
        start_front();
}

void px_healer_t::start_front()
{
    if (jobs_.empty()) {
        close_link();
        return;
    }
    job_t& job = jobs_.front();
    if (job.kind == THREAT_FILE) {
        if (auto handler = inventory_.op_handlers->find_cure_handler(job.path)) {
            handle_cure(handler, job.path);
            return;
        }
    }
    if (engine_link_) {
        if (job.kind == BOOT_RECORD)
            cure_boot_record(job);
        else
            cure_file(job);
        return;
    }
    waiting_socket_ = true;
    std::weak_ptr<int> const alive = alive_;
    inventory_.morvad_tie->async_get_kp(
        [this, alive](boost::system::error_code const& ec, boost::filesystem::path const& socket_path) {
            if (!alive.expired())
                on_kp_socket(ec, socket_path);
        });
}

void px_healer_t::on_kp_socket(boost::system::error_code const& ec, boost::filesystem::path const& socket_path)
{
    waiting_socket_ = false;
    if (jobs_.empty())
        return;
    if (ec) {
        log_at(NB_LOG_WARNING, "Cure: Cannot get Kelpra: " + ec.message());
        complete_front(failure_report(nb_error_code_to_scan_error(qm::make_error_code(qm::EC_NO_KELPRA))));
        return;
    }
    if (!connect(socket_path)) {
        complete_front(failure_report(nb_error_code_to_scan_error(qm::make_error_code(qm::EC_UNEXPECTED_ERROR))));
        return;
    }
    start_front();
}

bool px_healer_t::connect(boost::filesystem::path const& socket_path)
{
    close_link();
    try {
        // A socket path too long for the address is as unusable as one that
        // refuses the connection.
        engine_link_ = px_kp_connector_t::create(inventory_.io, socket_path);
        engine_link_->set_delegate(this);
        set_cure_options(engine_link_->mutable_file_request());
        engine_link_->set_cure(true);
        engine_link_->set_boot_cure(true);
        engine_link_->set_disk_ops(inventory_.scan->disk_worker().connector_ops());
        return true;
    } catch (std::exception const& e) {
        log_at(NB_LOG_WARNING, std::string("Cure: Cannot connect to Kelpra: ") + nb_exception_text(e));
        close_link();
        return false;
    }
}

void px_healer_t::close_link()
{
    if (!engine_link_)
        return;
    engine_link_->set_delegate(nullptr);
    try {
        engine_link_->close();
    } catch (std::exception const& e) {
        log_at(NB_LOG_WARNING, std::string("Cure: ") + nb_exception_text(e));
    }
    engine_link_.reset();
}

void px_healer_t::cure_file(job_t& job)
{
    lifting_ = true;
    px_attribute_manager_t& manager = *inventory_.attribute_manager;
    std::string const path = job.path;
    std::weak_ptr<px_task_queue_t> const queue = lifter_;
    try {
        lifter_->enqueue([this, &manager, path, queue] {
            auto file_holder = manager.make_mutable(path);
            auto dir_holder = manager.make_mutable(parent_of(path));
            if (auto q = queue.lock())
                q->post([this, file_holder, dir_holder] { on_lifted(file_holder, dir_holder); });
        });
    } catch (std::exception const& e) {
        lifting_ = false;
        log_at(NB_LOG_WARNING, std::string("Cure: ") + nb_exception_text(e));
        post_completion(failure_report(nb_exception_to_scan_error(e)));
    }
}

void px_healer_t::release(holder_ptr_t dir_holder, holder_ptr_t file_holder)
{
    if (!dir_holder && !file_holder)
        return;
    // Whichever copy of the task goes last, the holders go on the worker.
    auto held = std::make_shared<std::pair<holder_ptr_t, holder_ptr_t>>(std::move(dir_holder),
                                                                         std::move(file_holder));
    try {
        lifter_->enqueue([held] {
            held->first.reset();
            held->second.reset();
        });
    } catch (std::exception const& e) {
        log_at(NB_LOG_WARNING, std::string("Cure: ") + nb_exception_text(e));
        held->first.reset();
        held->second.reset();
    }
}

void px_healer_t::on_lifted(holder_ptr_t file_holder, holder_ptr_t dir_holder)
{
    lifting_ = false;
    if (jobs_.empty())
        return;
    job_t& job = jobs_.front();
    // The new holders replace the old ones only now, so flags lifted for an
    // earlier attempt stay lifted.
    job.file_holder.swap(file_holder);
    job.dir_holder.swap(dir_holder);
    release(std::move(dir_holder), std::move(file_holder));
    if (!engine_link_) {
        // The link was lost while the flags were lifted.
        start_front();
        return;
    }
    try {
        engine_link_->scan_file(job.path, kp::MEDIUM);
        ++job.attempts;
        at_engine_ = true;
    } catch (std::exception const& e) {
        log_at(NB_LOG_WARNING, std::string("Cure: ") + nb_exception_text(e));
        post_completion(failure_report(nb_exception_to_scan_error(e)));
    }
}

void px_healer_t::cure_boot_record(job_t& job)
{
    try {
        engine_link_->set_boot_shell_trace(job.shell_trace);
        engine_link_->scan_boot(job.path);
        ++job.attempts;
        at_engine_ = true;
    } catch (std::exception const& e) {
        log_at(NB_LOG_WARNING, std::string("Cure boot: ") + nb_exception_text(e));
        post_completion(failure_report(nb_exception_to_scan_error(e)));
    }
}

void px_healer_t::handle_cure(std::shared_ptr<px_op_handler_t> const& handler, std::string const& path)
{
    handing_over_ = true;
    std::weak_ptr<int> const alive = alive_;
    handler->async_cure(path, [this, alive, path](qm::Error const& error, qm::ScanReport const& report) {
        if (alive.expired())
            return;
        handing_over_ = false;
        if (error.code() == qm::EC_OK) {
            complete_front(report);
            return;
        }
        log_at(NB_LOG_WARNING, "Cure: " + nb_error_text(error));
        qm::ScanReport failed = report;
        failed.set_object(path);
        failed.set_error(nb_error_code_to_scan_error(qm::make_error_code(error.code())));
        complete_front(failed);
    });
}

qm::ScanReport px_healer_t::failure_report(qm::ScanError error) const
{
    qm::ScanReport report;
    report.set_object(jobs_.front().path);
    if (jobs_.front().kind == BOOT_RECORD)
        report.set_boot(true);
    report.set_error(error);
    return report;
}

void px_healer_t::complete_front(qm::ScanReport const& report)
{
    at_engine_ = false;
    job_t job = std::move(jobs_.front());
    jobs_.pop_front();
    completing_ = true;
    try {
        job.callback(report);
    } catch (...) {
        completing_ = false;
        throw;
    }
    completing_ = false;
    release(std::move(job.dir_holder), std::move(job.file_holder));
    start_front();
}

void px_healer_t::post_completion(qm::ScanReport const& report)
{
    std::weak_ptr<int> const alive = alive_;
    boost::asio::post(inventory_.io, [this, alive, report] {
        if (!alive.expired() && !jobs_.empty())
            complete_front(report);
    });
}

void px_healer_t::retry_front()
{
    at_engine_ = false;
    job_t& job = jobs_.front();
    if (job.attempts < max_attempts) {
        start_front();
        return;
    }
    log_at(NB_LOG_WARNING,
           "Cure: given up after " + std::to_string(job.attempts) + " attempts: " + nb_log_quoted(job.path));
    complete_front(failure_report(qm::KP_UNEXPECTED_ERROR));
}

// ---- The engine link

void px_healer_t::on_scan_report(std::uint32_t, qm::ScanReport const& report)
{
    // Only the front job can have a request at the engine.
    if (at_engine_ && !jobs_.empty())
        complete_front(report);
}

void px_healer_t::on_scan_info(std::uint32_t, kp::ScanFileInfo const&) {}

void px_healer_t::on_link_error(boost::system::error_code const& ec)
{
    log_at(NB_LOG_DEBUG, "Cure: Kelpra disconnected: " + ec.message());
    close_link();
    // A link lost while the front job is with a cure handler, or while no
    // job is at the engine, costs nothing but the link.
    if (at_engine_ && !jobs_.empty())
        retry_front();
}

void px_healer_t::on_scan_given_up(std::uint32_t)
{
    // The engine holds the request beyond its scan limit: this link is of
    // no further use.
    close_link();
    if (at_engine_ && !jobs_.empty())
        retry_front();
}

void px_healer_t::on_boot_not_sent(std::uint32_t, std::exception_ptr const& error)
{
    if (!at_engine_ || jobs_.empty())
        return;
    at_engine_ = false;
    qm::ScanError code = qm::KP_UNEXPECTED_ERROR;
    try {
        std::rethrow_exception(error);
    } catch (std::exception const& e) {
        log_at(NB_LOG_WARNING, std::string("Cure boot: ") + nb_exception_text(e));
        code = nb_exception_to_scan_error(e);
    } catch (...) {
    }
    complete_front(failure_report(code));
}
