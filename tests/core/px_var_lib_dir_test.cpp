// The databases' directory is held only when no other user controls it or
// the way to it: what is accepted, what is refused with which reason and one
// Error line, and that a refusal makes nothing. The walk is the one the
// socket directory's run_dir takes (tests/client/px_socket_dir_test.cpp
// covers the links and the working directory); these are var_lib_dir's own
// cases and texts.
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include "common/capture_log.h"
#include "common/make_path.h"
#include "common/scratch_dir.h"
#include "core/px_config.h"
#include "core/px_var_lib_dir.h"
#include "error.pb.h"
#include "framework/nb_error.h"

namespace {

// The owner of the directories and links that a daemon running as root must refuse. The expected
// texts below spell the number out, so the two have to change together.
constexpr uid_t user = 1000;

// One configuration and one directory holder for each test. A test calls configure() as often as
// it needs on the same pair, which is how a daemon that is configured again is played through.
class VarLibDir : public testing::Test
{
protected:
    // Sink and threshold belong to the whole process, so they are put back for the tests that run
    // after this one.
    ~VarLibDir() override
    {
        nb_log_set_sink(nb_create_console_log());
        nb_log_threshold = saved_;
    }

    // Takes the holder through one configuration. The two lists are replaced rather than added to,
    // so a check after it sees the lines of the latest configuration alone.
    void configure(std::string const& var_lib_dir)
    {
        auto record = std::make_unique<qm::PellaxConfig>();
        record->mutable_actual_log()->set_type(qm::Log::STDERR);
        record->set_var_lib_dir(var_lib_dir);
        config.set(std::move(record));
        // Capturing starts after config.set(), so what the configuration itself logs is not among
        // the lines collected.
        scoped_log_capture_t log;
        var_lib.configure(config);
        errors = log.log().texts(NB_LOG_ERROR);
        warnings = log.log().texts(NB_LOG_WARNING);
    }

    // What the refusal's qm.Error record says.
    qm::Error answer() const
    {
        qm::Error e;
        nb_set_error_from_code(e, var_lib.refusal());
        return e;
    }

    // Read while the fixture is being built, before a configuration can change it.
    int saved_ = nb_log_threshold.load();
    scratch_dir_t scratch{"px-var-lib"};
    // Initialised from scratch, which therefore has to stay declared above it.
    std::string const b = scratch.path();
    px_config_t config;
    px_var_lib_dir_t var_lib;
    std::vector<std::string> errors;
    std::vector<std::string> warnings;
};

} // namespace

// Builds every layout in a fresh directory, configures it, and checks either that the directory is
// held and usable or that the refusal's answer and its log line give the expected reason.
TEST_F(VarLibDir, WhatIsHeldAndWhatIsRefused)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root: the layouts hold directories and links of uid 1000";
    ::chmod(b.c_str(), 0755);
    // One case: build makes the layout below the base it is given, and var_lib_dir is the path
    // below that base which is then configured.
    struct layout_t
    {
        char const* title;
        std::function<void(std::string const& base)> build;
        char const* var_lib_dir;
        // Empty when held; otherwise what is wrong, after "<dir>: ".
        std::string problem;
    };
    // BASE in an expected text stands for the case's own base directory, whose name is not known
    // until the case runs. It appears where the text names the offending directory because that is
    // not the configured path itself, such as the target of a link or a parent.
    layout_t const layouts[] = {
        {"a directory of root", [](std::string const& d) { px_make_owned_dir(d + "/lib", 0700); }, "/lib", ""},
        {"reached through a link of root",
         [](std::string const& d) { px_make_owned_dir(d + "/real", 0755); px_make_owned_link("real", d + "/lib"); }, "/lib", ""},
        {"below a sticky world-writable directory",
         [](std::string const& d) { px_make_owned_dir(d + "/tmp", 01777); px_make_owned_dir(d + "/tmp/lib", 0755); }, "/tmp/lib",
         ""},
        {"missing", [](std::string const&) {}, "/lib", "missing"},
        {"below a missing directory", [](std::string const&) {}, "/gone/lib", "missing: BASE/gone"},
        {"a file", [](std::string const& d) { ASSERT_EQ(0, ::close(::creat((d + "/lib").c_str(), 0600))); },
         "/lib", "not a directory"},
        {"owned by a user", [](std::string const& d) { px_make_owned_dir(d + "/lib", 0700, user); }, "/lib",
         "var_lib_dir owned by uid 1000, not by the daemon's uid 0"},
        {"writable by all", [](std::string const& d) { px_make_owned_dir(d + "/lib", 0777); }, "/lib",
         "var_lib_dir writable by group or others (mode 0777)"},
        {"sticky and writable by all", [](std::string const& d) { px_make_owned_dir(d + "/lib", 01777); }, "/lib",
         "var_lib_dir writable by group or others (mode 1777)"},
        {"writable by its group", [](std::string const& d) { px_make_owned_dir(d + "/lib", 0770); }, "/lib",
         "var_lib_dir writable by group or others (mode 0770)"},
        {"a user's link in its place",
         [](std::string const& d) { px_make_owned_dir(d + "/mine", 0700, user); px_make_owned_link(d + "/mine", d + "/lib", user); },
         "/lib", "symbolic link on the way to var_lib_dir owned by uid 1000"},
        {"root's link to a user's directory",
         [](std::string const& d) { px_make_owned_dir(d + "/mine", 0700, user); px_make_owned_link("mine", d + "/lib"); }, "/lib",
         "var_lib_dir owned by uid 1000, not by the daemon's uid 0: BASE/mine"},
        {"below a user's directory",
         [](std::string const& d) { px_make_owned_dir(d + "/home", 0755, user); px_make_owned_dir(d + "/home/lib", 0700); },
         "/home/lib",
         "directory on the way to var_lib_dir owned by uid 1000, neither root nor the daemon's uid 0: BASE/home"},
        {"below a world-writable directory",
         [](std::string const& d) { px_make_owned_dir(d + "/open", 0777); px_make_owned_dir(d + "/open/lib", 0700); }, "/open/lib",
         "directory on the way to var_lib_dir writable by group or others without the sticky bit (mode 0777): "
         "BASE/open"},
    };
    for (auto const& l : layouts) {
        SCOPED_TRACE(l.title);
        // A new base for each case, as most layouts use the same name, /lib, with different owners
        // and modes.
        scratch_dir_t base("px-var-lib-case");
        std::string const d = base.path();
        ::chmod(d.c_str(), 0755);
        l.build(d);
        // A fatal assertion inside build returns from the lambda alone, so the loop has to look
        // for it here; otherwise the case would go on with a layout that was only partly made.
        if (testing::Test::HasFatalFailure())
            return;
        std::string const dir = d + l.var_lib_dir;
        configure(dir);
        // Works on a copy because the table is const. For the case below a missing directory,
        // "missing: BASE/gone" becomes "missing: " followed by the base's path and "/gone". One
        // replacement is enough, as no text has BASE twice.
        std::string problem = l.problem;
        if (auto const at = problem.find("BASE"); at != std::string::npos)
            problem.replace(at, 4, d);
        if (problem.empty()) {
            ASSERT_TRUE(var_lib.held());
            EXPECT_FALSE(var_lib.refusal()) << var_lib.refusal().message();
            EXPECT_TRUE(errors.empty());
            struct stat by_fd, by_name;
            // The descriptor and the configured name must lead to the same inode. stat() follows
            // links, so this holds for the layout reached through root's link as well.
            ASSERT_EQ(0, ::fstat(*var_lib.held(), &by_fd));
            ASSERT_EQ(0, ::stat(dir.c_str(), &by_name));
            EXPECT_EQ(by_name.st_ino, by_fd.st_ino);
            // With root's link from lib to real, the path given out ends in /real, not in the
            // configured /lib.
            EXPECT_EQ(boost::filesystem::canonical(dir), var_lib.real_path()) << "what clients are given";
            // A name through the held directory reaches a file made in it.
            std::string const through = px_var_lib_dir_t::through_path(*var_lib.held(), "x.db").string();
            // Creating the file needs no access by the configured name: the path was made from the
            // descriptor. That the file then shows up under dir proves that both mean one
            // directory.
            int const fd = ::open(through.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
            ASSERT_LE(0, fd) << through;
            ::close(fd);
            EXPECT_TRUE(boost::filesystem::exists(dir + "/x.db"));
        } else {
            EXPECT_FALSE(var_lib.held());
            EXPECT_EQ(qm::EC_NOT_READY, answer().code());
            // The answer names the directory as it was configured, even where the reason after it
            // names another one, such as the target of a link.
            EXPECT_EQ("no database: " + dir + ": " + problem, answer().what());
            // One line for one refusal, however many parts of the path were looked at.
            ASSERT_EQ(1u, errors.size());
            EXPECT_EQ("No database: var_lib_dir \"" + dir + "\": " + problem
                          + "; no database is opened or made there, and without one open threat and "
                            "quarantine requests are answered Not ready",
                      errors[0]);
            EXPECT_FALSE(boost::filesystem::exists(dir + "/x.db"));
        }
    }
}

// Three states are told apart: not configured yet, which is neither held nor refused; unset, which
// is refused without an Error line; and a relative path, refused with one.
TEST_F(VarLibDir, UnsetAndRelativeAreRefusedAndBeforeTheFirstConfigurationNothingIs)
{
    // An empty refusal does not mean that a directory is held: before the first configuration both
    // are empty, so a caller has to look at held().
    EXPECT_FALSE(var_lib.refusal());
    EXPECT_FALSE(var_lib.held());

    configure("");
    EXPECT_EQ(qm::EC_NOT_READY, answer().code());
    EXPECT_EQ("no database: var_lib_dir is not set", answer().what());
    EXPECT_TRUE(errors.empty()) << "said at Info by the configuration holder";

    // The path is repeated as it was given, not completed with the working directory.
    configure("var/lib");
    EXPECT_EQ("no database: var/lib: not an absolute path", answer().what());
    EXPECT_EQ(1u, errors.size());
}

// A var_lib_dir on an overlay file system is refused: a daemon on the
// overlay's upper directory would write the same files through identities
// and locks that the overlay keeps apart.
TEST_F(VarLibDir, OnAnOverlayIsRefused)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root";
    // All four are root's and closed to others, so neither owner nor mode can be the reason for
    // the refusal; what remains is the file system.
    for (char const* d : {"/low", "/up", "/work", "/lib"})
        px_make_owned_dir(b + d, 0700);
    // An overlay needs its upper and work directories on one file system, which they share here by
    // lying in the same scratch directory.
    std::string const options = "lowerdir=" + b + "/low,upperdir=" + b + "/up,workdir=" + b + "/work";
    // Even root may be unable to mount, for example in a container without that capability or when
    // the scratch directory is itself on an overlay. That says nothing about the holder, so the
    // test is skipped.
    if (::mount("overlay", (b + "/lib").c_str(), "overlay", 0, options.c_str()) != 0)
        GTEST_SKIP() << "cannot mount an overlay: " << std::strerror(errno);
    // The mount is needed during this call alone. It is detached before the checks, which read
    // recorded results, so that the scratch directory can be removed whatever they find;
    // MNT_DETACH works even while something in the mount is still open.
    configure(b + "/lib");
    ::umount2((b + "/lib").c_str(), MNT_DETACH);
    EXPECT_FALSE(var_lib.held());
    EXPECT_EQ("no database: " + b + "/lib: on an overlay file system, whose files a daemon on its upper directory "
                  "would write unseen: give var_lib_dir a file system of its own (a volume, or a bind mount of a "
                  "directory that is not on an overlay)",
              answer().what());
    EXPECT_EQ(1u, errors.size());
}

// A configuration that names the same directory again keeps its descriptor,
// so the names the databases were opened by stay valid; one that puts the
// directory right is held at once.
TEST_F(VarLibDir, AConfigurationTriesAgain)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root";
    ::chmod(b.c_str(), 0755);
    std::string const dir = b + "/lib";
    // Mode 0777 lets any user replace files in it, so the first two configurations are refused.
    px_make_owned_dir(dir, 0777);
    configure(dir);
    EXPECT_FALSE(var_lib.held());
    EXPECT_EQ(1u, errors.size());
    // A refusal is not remembered as settled: the same path is examined and reported again, and
    // the list holds one line because configure() starts it anew.
    configure(dir);
    EXPECT_EQ(1u, errors.size()) << "once per configuration";

    // Nothing but the mode changes, and it takes effect with the next configuration, not by
    // itself.
    ASSERT_EQ(0, ::chmod(dir.c_str(), 0700));
    configure(dir);
    auto const held = var_lib.held();
    ASSERT_TRUE(held);
    EXPECT_FALSE(var_lib.refusal());
    configure(dir);
    // Configuring the same name and the same directory again must give back the very same holder,
    // not a second descriptor for it.
    EXPECT_EQ(held, var_lib.held());

    // Another directory at the same name is another descriptor.
    ASSERT_EQ(0, ::rename(dir.c_str(), (b + "/old").c_str()));
    // The first directory still exists under its new name, so this one cannot have got its inode
    // number and is recognisably a different directory.
    px_make_owned_dir(dir, 0700);
    configure(dir);
    ASSERT_TRUE(var_lib.held());
    EXPECT_NE(held, var_lib.held());
}

// Once a database was placed in it, the directory stays while the daemon
// runs: another one configured, none, or another directory at the same name
// is a Warning, and the one in use is checked again in its place.
TEST_F(VarLibDir, ADirectoryInUseStaysUntilTheNextStart)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root";
    ::chmod(b.c_str(), 0755);
    std::string const dir = b + "/lib";
    std::string const other = b + "/other";
    px_make_owned_dir(dir, 0700);
    px_make_owned_dir(other, 0700);
    configure(dir);
    // take() instead of held() is what marks the directory as in use. In the test before this one,
    // where held() alone was called, a replaced directory was exchanged at the next configuration;
    // from here on that no longer happens.
    auto const held = var_lib.take();
    ASSERT_TRUE(held);

    configure(other);
    EXPECT_EQ(held, var_lib.held());
    EXPECT_EQ(dir, var_lib.path().string());
    // Naming another directory is no refusal: new databases can still be opened in the one in use.
    EXPECT_FALSE(var_lib.refusal());
    EXPECT_EQ((std::vector<std::string>{"var_lib_dir changed from \"" + dir + "\" to \"" + other
                                        + "\": the databases stay in \"" + dir + "\" while the daemon runs; \""
                                        + other + "\" is used from the next start"}),
              warnings);

    // An empty path is refused when nothing is in use, but here the directory taken earlier stays
    // held.
    configure("");
    EXPECT_EQ(held, var_lib.held());
    EXPECT_EQ((std::vector<std::string>{"var_lib_dir unset (was \"" + dir + "\"): the databases stay in \"" + dir
                                        + "\" until the daemon is started again"}),
              warnings);

    // Refused at its own name: nothing new is made there, what is open stays.
    ASSERT_EQ(0, ::chmod(dir.c_str(), 0777));
    configure(dir);
    // held() is empty while the mode is wrong, so no new database gets a directory, yet the holder
    // has not let go of the descriptor: once the mode is right again, the same one comes back
    // below. The end of the Error line differs from that for a directory not in use, as databases
    // are open here.
    EXPECT_FALSE(var_lib.held());
    EXPECT_EQ(qm::EC_NOT_READY, answer().code());
    EXPECT_EQ((std::vector<std::string>{"No database: var_lib_dir \"" + dir
                                        + "\": var_lib_dir writable by group or others (mode 0777); no new database "
                                          "is opened or made there, and the databases open in it stay in use"}),
              errors);
    ASSERT_EQ(0, ::chmod(dir.c_str(), 0700));
    configure(dir);
    EXPECT_EQ(held, var_lib.held());
    // The configured name is again the directory in use, so there is no change left to warn about.
    EXPECT_TRUE(warnings.empty());

    // Another directory at the same name.
    ASSERT_EQ(0, ::rename(dir.c_str(), (b + "/moved").c_str()));
    px_make_owned_dir(dir, 0700);
    // The name is the same as before, so comparing paths would show no change; the directory
    // behind the name has to be compared with the one in use.
    configure(dir);
    EXPECT_EQ(held, var_lib.held());
    // The real path follows the directory in use to where it was moved, since the configured name
    // now leads to the new, empty one.
    EXPECT_EQ(boost::filesystem::canonical(b + "/moved"), var_lib.real_path());
    EXPECT_EQ((std::vector<std::string>{"var_lib_dir \"" + dir + "\" is another directory now: the databases stay "
                                        "in the one they were opened in while the daemon runs; the new one is used "
                                        "from the next start"}),
              warnings);
}
