// The per-requester front of the digest worker.
#include "scan/px_hash.h"

#include <functional>
#include <vector>

#include "core/px_inventory.h"
#include "error.pb.h"
#include "framework/nb_error.h"
#include "scan/px_file.h"

namespace {

bool is_canceled(std::exception_ptr const& error)
{
    return error && nb_exception_ptr_to_error_code(error) == qm::make_error_code(qm::EC_CANCELED);
}

} // namespace

px_hash_queue_t::delegate_t::~delegate_t() = default;

px_hash_queue_t::px_hash_queue_t(px_inventory_t& inventory, delegate_t* delegate)
    : px_hash_queue_t(*inventory.hash_worker, delegate)
{
}

px_hash_queue_t::px_hash_queue_t(px_hash_worker_t& worker, delegate_t* delegate)
    : delegate_(delegate)
    , worker_(&worker)
{
}

px_hash_queue_t::~px_hash_queue_t()
{
    connection_.disconnect();
}

void px_hash_queue_t::enqueue(
    std::shared_ptr<px_file_t const> const& file, std::uint32_t uid, std::uint64_t max_size)
{
    waiters_.emplace(px_hash_worker_t::key_t(file->dev, file->ino), file);
    worker_->enqueue(file, uid, max_size);
    if (!connection_.connected())
        connection_ = worker_->hashed.connect(std::bind(&px_hash_queue_t::on_hashed, this,
            std::placeholders::_1, std::placeholders::_2, std::placeholders::_3,
            std::placeholders::_4));
}

void px_hash_queue_t::on_hashed(px_hash_worker_t::key_t const& key,
    std::string const& failed_path, std::exception_ptr const& error, px_hash_set_t const& hashes)
{
    auto const range = waiters_.equal_range(key);
    if (range.first == range.second)
        return;

    // A cancelled job only says that the file it was made for is gone, and a
    // path that failed to open says nothing of the inode's other paths. Live
    // files the result does not concern keep waiting for their own jobs.
    bool const canceled = is_canceled(error);

    std::vector<std::shared_ptr<px_file_t const>> answered;
    for (auto i = range.first; i != range.second;) {
        auto file = i->second.lock();
        if (file && (canceled || (!failed_path.empty() && file->path != failed_path))) {
            ++i;
            continue;
        }
        if (file)
            answered.push_back(std::move(file));
        i = waiters_.erase(i);
    }
    if (waiters_.empty())
        connection_.disconnect();

    delegate_t* const delegate = delegate_;
    for (auto const& file : answered) {
        if (error)
            delegate->on_hash_error(file, error);
        else
            delegate->on_hashes_computed(file, hashes);
    }
}
