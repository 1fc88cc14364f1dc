/*
 * Keeps the list that ties each client's handler to its operation flags and path prefixes, and
 * chooses a handler for a path. The finds for single operations share find(), each passing the
 * getter of its own flag. Changes to the list and to the published count happen together under
 * `mutex_`, while prefixes are normalised and handlers cancelled outside it.
 */
#include "threats/px_op_handler_registry.h"

#include "core/px_wait_limit.h"

// The default limit is read once, here, and handed to each handler made later.
px_op_handler_registry_t::px_op_handler_registry_t(boost::asio::io_context& io)
    : px_op_handler_registry_t(io, px_wait_limit())
{
}

px_op_handler_registry_t::px_op_handler_registry_t(boost::asio::io_context& io,
                                                   std::chrono::milliseconds wait_limit)
    : io_(io), wait_limit_(wait_limit)
{
}

px_op_handler_registry_t::~px_op_handler_registry_t() = default;

std::vector<std::string> px_op_handler_registry_t::normalise(std::vector<std::string> const& hpaths)
{
    if (hpaths.empty())
        return {"/"};
    std::vector<std::string> out;
    out.reserve(hpaths.size());
    // "/srv" becomes "/srv/", "/srv/" stays as it is, and an empty string becomes "/", which
    // covers every absolute path.
    for (std::string const& p : hpaths)
        out.push_back(!p.empty() && p.back() == '/' ? p : p + "/");
    return out;
}

px_op_handler_registry_t::handler_ptr_t px_op_handler_registry_t::register_handlers(
    px_op_handler_t::delegate_t& delegate, px::Handlers const& handlers, std::vector<std::string> const& hpaths)
{
    entry_t entry{handlers, normalise(hpaths), std::make_shared<px_op_handler_t>(io_, delegate, wait_limit_)};
    handler_ptr_t handler = entry.handler;
    boost::mutex::scoped_lock lock(mutex_);
    entries_.push_back(std::move(entry));
    registered_->store(entries_.size());
    return handler;
}

void px_op_handler_registry_t::update_handlers(handler_ptr_t const& handler, px::Handlers const& handlers,
                                               std::vector<std::string> const& hpaths)
{
    std::vector<std::string> normalised = normalise(hpaths);
    boost::mutex::scoped_lock lock(mutex_);
    // The entry is changed where it stands, so its rank among equally long prefixes remains that
    // of its registration.
    for (entry_t& entry : entries_)
        if (entry.handler == handler) {
            entry.handlers = handlers;
            entry.hpaths.swap(normalised);
            return;
        }
}

void px_op_handler_registry_t::unregister(handler_ptr_t const& handler, boost::system::error_code const& ec)
{
    {
        // The entry goes before the cancel, so callbacks that look for a handler no longer find
        // this one. The lock ends with this block because cancel() runs callbacks at once, and one
        // that called a find would deadlock on the non-recursive mutex.
        boost::mutex::scoped_lock lock(mutex_);
        entries_.remove_if([&handler](entry_t const& entry) { return entry.handler == handler; });
        registered_->store(entries_.size());
    }
    handler->cancel(ec);
}

px_op_handler_registry_t::handler_ptr_t px_op_handler_registry_t::find(flag_t flag, std::string const& path) const
{
    boost::mutex::scoped_lock lock(mutex_);
    // `best` points into the list, so it holds only under the lock; the shared pointer is copied
    // out before the lock is released.
    entry_t const* best = nullptr;
    std::size_t best_size = 0;
    for (entry_t const& entry : entries_) {
        // An entry without the flag is skipped however long its prefix, so a shorter prefix of
        // another client can win.
        if (!(entry.handlers.*flag)())
            continue;
        // For /srv/share/a, the prefix "/" matches with size 1 and "/srv/share/" then replaces it
        // with 11. The >= lets a later entry with the same prefix take over.
        for (std::string const& prefix : entry.hpaths)
            if (path.compare(0, prefix.size(), prefix) == 0 && (best == nullptr || prefix.size() >= best_size)) {
                best = &entry;
                best_size = prefix.size();
            }
    }
    return best ? best->handler : nullptr;
}

px_op_handler_registry_t::handler_ptr_t px_op_handler_registry_t::find_cure_handler(std::string const& path) const
{
    return find(&px::Handlers::cure, path);
}

px_op_handler_registry_t::handler_ptr_t px_op_handler_registry_t::find_quarantine_handler(
    std::string const& path) const
{
    return find(&px::Handlers::quarantine, path);
}

px_op_handler_registry_t::handler_ptr_t px_op_handler_registry_t::find_delete_handler(
    std::string const& path) const
{
    return find(&px::Handlers::delete_, path);
}

px_op_handler_registry_t::handler_ptr_t px_op_handler_registry_t::find_restore_qentry_handler(
    std::string const& path) const
{
    return find(&px::Handlers::restore_qentry, path);
}

px_op_handler_registry_t::handler_ptr_t px_op_handler_registry_t::find_update_qentry_handler(
    std::string const& path) const
{
    return find(&px::Handlers::update_qentry, path);
}

std::vector<px_op_handler_registry_t::handler_ptr_t> px_op_handler_registry_t::discovery_handlers() const
{
    std::vector<handler_ptr_t> out;
    boost::mutex::scoped_lock lock(mutex_);
    // Prefixes play no part here: a handler is listed by its discovery flag alone.
    for (entry_t const& entry : entries_)
        if (entry.handlers.discovery())
            out.push_back(entry.handler);
    return out;
}
