// What the scan pipeline asks of a reputation service by a file's SHA-1. The
// cloud daemon's client and the mesh daemon's client implement it; the scan
// queue asks and listens to the answers, the file scanner tells the threats
// the engine found.
//
// Everything runs on the event-loop thread.
#pragma once

#include <cstdint>
#include <string>

#include <boost/signals2/dummy_mutex.hpp>
#include <boost/signals2/signal.hpp>
#include <boost/signals2/signal_type.hpp>

#include "application.pb.h"
#include "scan_report.pb.h"

class px_cloud_lookup_t
{
public:
    using sha1_signal_t = boost::signals2::signal_type<void(std::string const&),
        boost::signals2::keywords::mutex_type<boost::signals2::dummy_mutex>>::type;
    using virus_signal_t = boost::signals2::signal_type<void(std::string const&, qm::Virus const&),
        boost::signals2::keywords::mutex_type<boost::signals2::dummy_mutex>>::type;

    px_cloud_lookup_t() = default;
    virtual ~px_cloud_lookup_t() = default;

    px_cloud_lookup_t(px_cloud_lookup_t const&) = delete;
    px_cloud_lookup_t& operator=(px_cloud_lookup_t const&) = delete;

    // Whether a question asked now is sent (and so its answer worth waiting for).
    virtual bool lookup_available() const = 0;
    // Asks about one file: raw SHA-1, path, size (low 32 bits). The answer
    // comes on the signals below.
    virtual void lookup(std::string const& sha1, std::string const& path, std::uint32_t size) = 0;
    // A threat the engine found in the file; a service that takes no such
    // reports ignores it.
    virtual void tell_detect(qm::Application origin, qm::Virus const& virus, std::string const& sha1,
                             std::string const& path, std::uint32_t size) = 0;

    // Answers, each with the raw SHA-1.
    sha1_signal_t clean_signal;
    sha1_signal_t unknown_signal;
    virus_signal_t virus_signal;
    sha1_signal_t error_signal;
};
