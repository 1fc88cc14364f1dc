// A daemon that records REPORTs in bursts, for the end-to-end tests of its
// lock and its databases. Header-only.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>

#include "common/client_peer.h"
#include "common/daemon_fixture.h"
#include "common/infected_file.h"
#include "common/pellax_process.h"
#include "common/scan_inbox.h"
#include "common/threats_fixture.h"

// A daemon that records REPORTs in bursts: each burst scans a directory of
// new threats and reports each of them, every REPORT tagged with an origin
// pid of its own. Nothing here fails the test: a daemon that ends meanwhile
// only stops answering.
class px_report_bursts_t
{
public:
    px_report_bursts_t(pellax_process_t& d, std::string const& socket, std::string engine, std::string tree)
        : d_(d), client_(socket), engine_(std::move(engine)), tree_(std::move(tree))
    {
        subscribed_ = box_.subscribe(client_, px_subscribe_message(false, true));
    }

    // One burst; the tags answered done go to `done`. False once the daemon
    // no longer answers.
    bool burst(std::uint32_t& serial, std::int64_t& tag, std::set<std::int64_t>& done)
    {
        if (stopped_ || !subscribed_ || !d_.running())
            return false;
        std::string const dir = tree_ + "/" + std::to_string(::getpid()) + "-" + std::to_string(d_.pid()) + "-" +
                                std::to_string(++bursts_);
        if (::mkdir(dir.c_str(), 0755) != 0)
            return false;
        for (int i = 0; i < 4; ++i)
            write_infected_file(dir + "/t" + std::to_string(i) + ".com");
        client_.send(px_start_message(++serial, dir));
        std::uint32_t const start = serial;
        std::uint32_t task = 0;
        stopped_ = !box_.receive_until(client_, [&] {
            for (auto const& m : box_.messages)
                if (m.tag() == px::ServerMessage::START_SCAN_RESPONSE && m.serial() == start)
                    task = m.task_id();
            return task != 0;
        }) || !px_answer_kp(d_, engine_) ||
                   !box_.receive_until(client_, [&] { return box_.has_state(task, px::SCAN_STATE_FINISHING); });
        if (stopped_)
            return false;
        std::map<std::uint32_t, std::int64_t> tags;
        for (auto const& r : box_.reports(task)) {
            if (!r.has_threat_id())
                continue;
            px::ClientMessage m = px_threat_op_message(++serial, r.threat_id(), qm::THREAT_OP_REPORT);
            m.set_pid(static_cast<std::uint32_t>(++tag));
            tags[serial] = tag;
            client_.send(m);
        }
        for (std::size_t answered = 0; answered < tags.size();) {
            px::ServerMessage a;
            if (!client_.receive(a, 10000)) {
                stopped_ = true;
                return false;
            }
            if (a.tag() != px::ServerMessage::THREATS_OP_RESPONSE || !tags.count(a.serial()))
                continue;
            ++answered;
            if (!a.has_error())
                done.insert(tags.at(a.serial()));
        }
        return true;
    }

private:
    pellax_process_t& d_;
    client_peer_t client_;
    scan_inbox_t box_;
    std::string engine_;
    std::string tree_;
    bool subscribed_ = false;
    bool stopped_ = false;
    int bursts_ = 0;
};

