// The daemon's implementation of the threats engine's delegate: it reaches
// the registry's components for the engine. For now it opens the threats
// database: in the configured var_lib_dir, on a worker of its own.
//
// Event-loop thread only; its callbacks run there too. The registry outlives
// it.
#pragma once

#include <memory>

#include "threats/px_threats_engine.h"

class px_inventory_t;

class px_threats_engine_delegate_t : public px_threats_engine_t::delegate_t
{
public:
    explicit px_threats_engine_delegate_t(px_inventory_t& inventory);
    ~px_threats_engine_delegate_t() override;
    px_threats_engine_delegate_t(px_threats_engine_delegate_t const&) = delete;
    px_threats_engine_delegate_t& operator=(px_threats_engine_delegate_t const&) = delete;

    void stop() override;
    // Waits for the first configuration that names an absolute var_lib_dir
    // when the held one does not; the file is chosen and opened by the
    // connector (a new one on every later call).
    void async_get_database(database_callback_t callback) override;

private:
    class impl_t;
    std::unique_ptr<impl_t> impl_;
};
