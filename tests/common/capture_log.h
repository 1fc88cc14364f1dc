// A log sink that keeps every entry, for tests that check log lines.
#pragma once

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "framework/nb_log.h"

class capture_log_t : public nb_log_t
{
public:
    void open() override {}
    void print(int level, std::string const& text) override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        entries_.emplace_back(level, text);
    }
    void out_of_memory() noexcept override {}

    std::vector<std::pair<int, std::string>> entries() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return entries_;
    }
    // Texts logged at exactly `level`.
    std::vector<std::string> texts(int level) const
    {
        std::vector<std::string> out;
        for (auto const& e : entries())
            if (e.first == level)
                out.push_back(e.second);
        return out;
    }
    bool has(int level, std::string const& text) const
    {
        auto const t = texts(level);
        return std::find(t.begin(), t.end(), text) != t.end();
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::pair<int, std::string>> entries_;
};

// Installs a capturing sink with the threshold at Debug for its lifetime;
// afterwards the previous threshold and a standard-error sink are in force.
class scoped_log_capture_t
{
public:
    scoped_log_capture_t()
        : saved_threshold_(nb_log_threshold.load())
        , sink_(std::make_shared<capture_log_t>())
    {
        nb_log_threshold = NB_LOG_DEBUG;
        nb_log_set_sink(sink_);
    }
    ~scoped_log_capture_t()
    {
        nb_log_set_sink(nb_create_console_log());
        nb_log_threshold = saved_threshold_;
    }
    scoped_log_capture_t(scoped_log_capture_t const&) = delete;
    scoped_log_capture_t& operator=(scoped_log_capture_t const&) = delete;

    capture_log_t& log() { return *sink_; }

private:
    int saved_threshold_;
    std::shared_ptr<capture_log_t> sink_;
};
