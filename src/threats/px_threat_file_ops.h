// The two file operations of neutralisation that change the file system
// directly, as the threats engine's delegate asks for them: moving a threat
// file into quarantine and deleting it. The quarantine mover implements
// them; the registry hands it out as this interface, so the threats side
// needs nothing of the quarantine's.
//
// Event-loop thread only; each completion runs there once, with success or
// the failure's code, unless the implementation is destroyed first (then it
// never runs). The threat must not be touched by anyone else until then.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include <boost/system/error_code.hpp>

class px_threat_t;

class px_threat_file_ops_t
{
public:
    using completion_t = std::function<void(boost::system::error_code const&)>;

    virtual ~px_threat_file_ops_t() = default;

    // `uid` asked for the quarantine (0 for root, a token or a flow's own
    // action); the caller has authorized it.
    virtual void async_quarantine(std::shared_ptr<px_threat_t> const& threat, std::uint32_t uid,
                                  completion_t completion) = 0;
    // `uid` asked for the delete; the caller has authorized it.
    virtual void async_delete(std::shared_ptr<px_threat_t> const& threat, std::uint32_t uid,
                              completion_t completion) = 0;
};
