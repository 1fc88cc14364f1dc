// An engine's answer is a file's verdict only when it is that file's: while
// an engine that opens each request late holds a scan's request, root moves
// the daemon's var_lib_dir away and puts another daemon's running one (or a
// directory of its own, holding a clean file of the same size at the
// descriptor's name) at its name; the file is never answered clean from
// what the engine met there, and the client never prints the daemon's
// internal path. An engine whose workers sandbox themselves after their
// first answers: a scan's files are found by a form that still reaches
// them, or the scan ends 119 with the true reason, never "File not found".
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/child_run.h"
#include "common/daemon_fixture.h"
#include "common/kelpra_process.h"
#include "common/proc_root.h"
#include "common/read_file.h"
#include "common/scratch_dir.h"
#include "core/px_handed_dir.h"

namespace engine_answers_e2e {

namespace {

std::size_t const file_size = 96;

// A file of file_size bytes: the test string and padding, or clean.
std::string write_file(std::string const& path, bool infected)
{
    std::string content = infected ? kelpra_process_t::test_string() : std::string();
    content.resize(file_size, infected ? '\n' : 'x');
    std::ofstream(path) << content;
    return path;
}

// Polls `done` every 20 ms for up to a minute.
template <class F>
bool eventually(F done)
{
    for (int i = 0; i < 3000; ++i) {
        if (done())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

bool has_line(std::string const& text, std::string const& line)
{
    for (auto const& one : px_split_lines(text))
        if (one == line)
            return true;
    return false;
}

class EngineAnswers : public daemon_fixture_t
{
protected:
    // A daemon on `var_lib`, made 0700, once its handed places hold its
    // descriptors.
    void serve(pellax_process_t& serving, std::string const& var_lib)
    {
        ASSERT_EQ(0, ::mkdir(var_lib.c_str(), 0700));
        qm::PellaxConfig config = px_stderr_config(qm::LOG_LEVEL_DEBUG);
        config.set_run_dir(serving.dir());
        config.set_var_lib_dir(var_lib);
        config.set_kp_queue_size(16);
        ASSERT_TRUE(serving.configure(config)) << serving.stderr_text();
        std::string const fd = var_lib + "/" + px_handed_dir_t::name + "/fd/0";
        ASSERT_TRUE(eventually([&] {
            struct stat st {};
            return ::stat(fd.c_str(), &st) == 0;
        })) << serving.stderr_text();
    }

    // pellax-client's scan of `dir` on `serving`, its engine lookup answered.
    std::unique_ptr<program_run_t> scan(pellax_process_t& serving, std::string const& dir)
    {
        auto run = std::make_unique<program_run_t>(
            PX_BINARY_DIR "/tools/pellax-client",
            std::vector<std::string>{"pellax-client", "--socket", px_client_socket(serving, 0), "--timeout", "120",
                                     "scan", dir},
            std::vector<std::string>{});
        EXPECT_TRUE(px_answer_kp(serving, engine->socket_path())) << serving.stderr_text();
        return run;
    }

    // Waits until the engine holds a request (not a probe) handed below
    // `places`.
    testing::AssertionResult request_at_engine(std::string const& places)
    {
        bool const seen = eventually([&] {
            for (auto const& h : engine->handed())
                if (!kelpra_process_t::is_probe(h.serial) && h.path.rfind(places, 0) == 0)
                    return true;
            return false;
        });
        if (seen)
            return testing::AssertionSuccess();
        return testing::AssertionFailure() << "no request handed below " << places << "\n" << engine->log();
    }

    scratch_dir_t top{"engine-answers"};
    scratch_dir_t tree{"engine-answers-tree"};
    std::unique_ptr<kelpra_process_t> engine;
};

} // namespace

TEST_F(EngineAnswers, APathThatLedElsewhereWhileTheEngineHeldItNeverAnswersTheFileClean)
{
    ASSERT_EQ(0, ::chmod(top.path().c_str(), 0755));
    kelpra_options_t options;
    options.open_delay_ms = 1000;
    engine = std::make_unique<kelpra_process_t>(options);
    std::string const infected = write_file(tree.path() + "/infected", true);
    std::string const others = tree.path() + "/others";
    ASSERT_EQ(0, ::mkdir(others.c_str(), 0755));
    for (int i = 0; i < 32; ++i)
        write_file(others + "/clean" + std::to_string(i), false);

    std::string const a = top.path() + "/a";
    ASSERT_NO_FATAL_FAILURE(serve(daemon, a));
    std::string const a_places = a + "/" + px_handed_dir_t::name + "/fd/";
    for (bool const second_daemon : {true, false}) {
        SCOPED_TRACE(second_daemon ? "another daemon's var_lib_dir put at its name"
                                   : "a directory of root's put at its name, a clean file of the size there");
        std::string const away = a + (second_daemon ? ".1" : ".2");
        std::unique_ptr<pellax_process_t> second;
        std::unique_ptr<program_run_t> others_scan;
        std::string const b = top.path() + "/b";
        if (second_daemon) {
            // The other daemon holds clean files of the size at the engine.
            second = std::make_unique<pellax_process_t>();
            ASSERT_NO_FATAL_FAILURE(serve(*second, b));
            others_scan = scan(*second, others);
            ASSERT_TRUE(request_at_engine(b + "/" + px_handed_dir_t::name + "/fd/"));
        }
        std::size_t const before = engine->handed().size();
        auto const run = scan(daemon, infected);
        ASSERT_TRUE(eventually([&] {
            auto const handed = engine->handed();
            for (std::size_t i = before; i < handed.size(); ++i)
                if (!kelpra_process_t::is_probe(handed[i].serial) && handed[i].path.rfind(a_places, 0) == 0)
                    return true;
            return false;
        })) << engine->log();
        std::string sent;
        for (auto const& h : engine->handed())
            if (!kelpra_process_t::is_probe(h.serial) && h.path.rfind(a_places, 0) == 0)
                sent = h.path;

        ASSERT_EQ(0, ::rename(a.c_str(), away.c_str()));
        if (second_daemon) {
            ASSERT_EQ(0, ::rename(b.c_str(), a.c_str()));
        } else {
            std::string const fake = a + "/" + px_handed_dir_t::name + "/fd";
            ASSERT_EQ(0, ::mkdir(a.c_str(), 0700));
            ASSERT_EQ(0, ::mkdir((a + "/" + px_handed_dir_t::name).c_str(), 0700));
            ASSERT_EQ(0, ::mkdir(fake.c_str(), 0700));
            write_file(sent, false);
        }

        child_result_t const r = run->wait();
        EXPECT_EQ(1, r.status) << r.out << r.err << daemon.stderr_text() << engine->log();
        EXPECT_TRUE(has_line(r.out, infected + ": EICAR-Test-File FOUND")) << r.out << r.err;
        EXPECT_EQ(std::string::npos, r.out.find(": clean")) << r.out;
        EXPECT_EQ(std::string::npos, (r.out + r.err).find(px_handed_dir_t::name)) << r.out << r.err;
        EXPECT_EQ(std::string::npos, (r.out + r.err).find("/proc/")) << r.out << r.err;
        if (second_daemon) {
            child_result_t const o = others_scan->wait();
            EXPECT_EQ(0, o.status) << o.out << o.err << second->stderr_text();
            second->signal(SIGTERM);
            EXPECT_EQ(107, second->wait_exit()) << second->stderr_text();
            second.reset();
        }
        // The daemon's var_lib_dir back at its name.
        ASSERT_EQ(0, ::rename(a.c_str(), (away + ".gone").c_str()));
        ASSERT_EQ(0, ::rename(away.c_str(), a.c_str()));
        ASSERT_TRUE(daemon.wait_line("Warning: var_lib_dir \"" + away + "\" is \"" + a
                                     + "\" now (renamed while the daemon runs): the engine is handed paths in it"))
            << daemon.stderr_text();
    }
    EXPECT_TRUE(daemon.running()) << daemon.end_text();
}

// The engine changes its root after its first answers: without a /proc
// there, no form reaches it and the scan ends 119 saying so; with one, the
// files left are found through it.
TEST_F(EngineAnswers, AnEngineThatSandboxesItselfAfterTheProbeIsAskedByAFormThatReachesOrTheScanSaysWhy)
{
    ASSERT_EQ(0, ::chmod(top.path().c_str(), 0755));
    ASSERT_NO_FATAL_FAILURE(serve(daemon, top.path() + "/v"));
    for (bool const with_proc : {false, true}) {
        SCOPED_TRACE(with_proc ? "a /proc in the sandbox" : "an empty sandbox");
        std::unique_ptr<proc_root_t> root;
        scratch_dir_t empty("engine-sandbox");
        if (with_proc) {
            root = std::make_unique<proc_root_t>();
            if (!root->valid())
                GTEST_SKIP() << root->reason();
        }
        kelpra_options_t options;
        // The probe and two files, then the sandbox.
        options.sandbox_after = 3;
        options.sandbox_root = with_proc ? root->path() : empty.path();
        engine = std::make_unique<kelpra_process_t>(options);
        std::string const dir = tree.path() + (with_proc ? "/p" : "/e");
        ASSERT_EQ(0, ::mkdir(dir.c_str(), 0755));
        std::vector<std::string> files;
        for (int i = 0; i < 6; ++i)
            files.push_back(write_file(dir + "/f" + std::to_string(i), true));

        child_result_t const r = scan(daemon, dir)->wait();
        EXPECT_NE(std::string::npos, engine->log().find("sandboxed in")) << engine->log();
        EXPECT_EQ(std::string::npos, (r.out + r.err).find("File not found")) << r.out << r.err;
        if (with_proc) {
            EXPECT_EQ(1, r.status) << r.out << r.err << daemon.stderr_text();
            for (auto const& file : files)
                EXPECT_TRUE(has_line(r.out, file + ": EICAR-Test-File FOUND")) << file << "\n" << r.out << r.err;
        } else {
            EXPECT_NE(std::string::npos, (r.out + r.err).find("ended: Kelpra is not available")) << r.out << r.err;
            EXPECT_TRUE(daemon.has_line_starting("Error: Kelpra: the scanning engine cannot see the daemon's files"))
                << daemon.stderr_text();
        }
        engine.reset();
    }
}

} // namespace engine_answers_e2e
