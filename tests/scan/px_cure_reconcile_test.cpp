/*
 * Plays the engine on a private link of a user's file and checks what the reconcile then makes of
 * the user's directory, the report and the log. The fixture holds the file and links it into a
 * stage at the root of a tmpfs; a lambda changes the stage and fills the report, and
 * px_reconcile_cure carries the result over to the file's own name. The remaining tests cover the
 * stage itself: where it is made, where it is refused, and which stages a start-up pass removes.
 * They share the mount's root, so several of them compare its whole listing, and whatever a test
 * makes there counts.
 */
#include "scan/px_cure_reconcile.h"

#include "scan/px_cure_reconcile_fixture.h"

namespace {

TEST_F(CureReconcile, StageIsAPrivateLinkUnderTheFilesBaseName)
{
    // The stage lies directly in the root of the file's own mount, because a hard link cannot
    // cross file systems.
    EXPECT_EQ(top(), stage.path().parent_path().string());
    EXPECT_TRUE(px_is_cure_stage_name(stage.path().filename().string()));
    // Handed through the stage held open, never by its path.
    EXPECT_EQ("/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(stage.dir()) + "/a.com",
              stage.handed());
    // shown() turns the path through /proc back into the stage's real one, and name_of() below
    // gives the bare name.
    EXPECT_EQ(stage.path().string() + "/a.com", stage.shown(stage.handed()));
    EXPECT_EQ("a.com", stage.name_of(stage.handed()));
    struct stat st {};
    ASSERT_EQ(0, ::lstat(stage.handed().c_str(), &st));
    // The same inode number shows a hard link and not a copy: what the engine writes through it
    // reaches the user's file at once.
    EXPECT_EQ(ino, st.st_ino);
    ASSERT_EQ(0, ::lstat(stage.path().c_str(), &st));
    EXPECT_EQ(0u, st.st_uid);
    // Root's own and closed to everybody else, so the user cannot reach the link. The mask 07777
    // also takes in the set-id and sticky bits, which must be clear.
    EXPECT_EQ(0700u, st.st_mode & 07777);
    stage.remove();
    EXPECT_EQ(std::vector<std::string>{}, stages());
    EXPECT_EQ(std::set<std::string>{"home"}, px_names_in(top())) << "nothing else made there";
    // Removing the stage drops its link and leaves the user's own name for the inode.
    EXPECT_EQ(1u, px_names_in(home).size());
}

// What an engine did on the path it was handed, the report it sent, and
// what the user's directory holds afterwards.
TEST_F(CureReconcile, EngineActions)
{
    std::string const cured = "clean\n";
    // Rewrites in place: the file is truncated and the inode stays, so a.com in the user's
    // directory is changed before any reconcile. The cases that write h + "~" and rename it over h
    // make a new inode instead, and the user's file is untouched until the reconcile.
    auto const rewrite = [&](std::string const& path) { reconcile_write_file(path, cured); };
    boost::system::error_code const ok;
    // Expected when the user's name no longer leads to the checked file, and also when what the
    // engine left in the stage is not a file that can take its place.
    auto const changed = qm::make_error_code(qm::EC_FILE_WAS_CHANGED);
    auto const not_deleted = px_cure_refusal_code(px_cure_refusal_t::not_deleted);
    auto const not_deleted_changed = px_cure_refusal_code(px_cure_refusal_t::not_deleted_changed);
    auto const failed_changed = px_cure_refusal_code(px_cure_refusal_t::failed_changed);
    // A new name longer than a name can be.
    std::string const too_long = "." + std::string(255, 'v');
    // Root's file beside the user's directories, which no engine result may
    // change.
    std::string const secret = reconcile_write_file(mount.path() + "/secret", "root's\n");
    struct case_t
    {
        // Also the key into `warned` below, so a title has to be changed in both places.
        char const* name;
        bool keep_name;
        // Acts on the stage (`handed` the path) and fills the report.
        std::function<void(std::string const& handed, qm::ScanReport& report)> engine;
        // Done to the user's directory after the engine, before the answer.
        std::function<void()> meanwhile;
        // A default error code is success. Several rows expect success although the engine failed
        // or its new name was not taken.
        boost::system::error_code error;
        // "name=content" of each file in the user's directory afterwards.
        std::vector<std::string> after;
        // The report's new path afterwards, relative to the directory.
        char const* new_name;
        // The file at a.com (or its new name) is the checked inode.
        bool same_inode;
    };
    std::vector<case_t> const cases = {
        {"cured in place", false,
         [&](std::string const& h, qm::ScanReport& r) { rewrite(h); r.set_cured(true); }, nullptr, ok,
         {"a.com=clean\n"}, nullptr, true},
        {"deleted", false,
         [&](std::string const& h, qm::ScanReport& r) {
             ::unlink(h.c_str());
             // The unlink took away the stage's link alone; a.com is still in the user's directory
             // until the reconcile removes it on the strength of these flags.
             r.set_cured(true);
             r.set_cured_by_deletion(true);
         },
         nullptr, ok, {}, nullptr, false},
        {"cured and renamed", false,
         [&](std::string const& h, qm::ScanReport& r) {
             rewrite(h);
             ::rename(h.c_str(), (h + ".vir").c_str());
             r.set_cured(true);
             // The path reported lies in the stage, and its last part is what counts:
             // ".../a.com.vir" there becomes a.com.vir in the user's directory.
             r.set_new_path(h + ".vir");
         },
         nullptr, ok, {"a.com.vir=clean\n"}, "a.com.vir", true},
        {"replaced through a temporary", false,
         [&](std::string const& h, qm::ScanReport& r) {
             // The replacement is a new file of root's with mode 0600. It has to take over owner
             // 1000 and mode 0640 on its way to the user's directory, which is checked after the
             // call.
             reconcile_write_file(h + "~", cured);
             ::rename((h + "~").c_str(), h.c_str());
             r.set_cured(true);
         },
         nullptr, ok, {"a.com=clean\n"}, nullptr, false},
        {"replaced, the name swapped meanwhile", false,
         [&](std::string const& h, qm::ScanReport& r) {
             reconcile_write_file(h + "~", cured);
             ::rename((h + "~").c_str(), h.c_str());
             r.set_cured(true);
         },
         [&] {
             ::rename(file_path.c_str(), (home + "/old").c_str());
             // The name a.com now leads to another inode than the checked one. The replacement
             // must not land on it, so both of the user's files stay as they are.
             reconcile_write_file(file_path, "mine\n");
         },
         changed, {"a.com=mine\n", "old=infected\n"}, nullptr, false},
        {"deleted, the name swapped meanwhile", false,
         [&](std::string const& h, qm::ScanReport& r) {
             ::unlink(h.c_str());
             r.set_cured(true);
             r.set_cured_by_deletion(true);
         },
         [&] {
             ::unlink(file_path.c_str());
             // `opened` still holds the unlinked file, so its inode is not freed and the new a.com
             // cannot be mistaken for it. The deletion is refused and the user's new file stays.
             reconcile_write_file(file_path, "mine\n");
         },
         changed, {"a.com=mine\n"}, nullptr, false},
        {"renamed to a name that is taken: cured under its own", false,
         [&](std::string const& h, qm::ScanReport& r) {
             // The rewrite has already cured the user's file through the shared inode, so when the
             // name is taken nothing is left to do but keep a.com.
             rewrite(h);
             ::rename(h.c_str(), (h + ".vir").c_str());
             r.set_cured(true);
             r.set_new_path(h + ".vir");
         },
         [&] { reconcile_write_file(home + "/a.com.vir", "mine\n"); }, ok, {"a.com=clean\n", "a.com.vir=mine\n"}, nullptr,
         true},
        {"replaced at a new name that is taken: the replacement under the file's own", false,
         [&](std::string const& h, qm::ScanReport& r) {
             // The original link stays in the stage beside the new file. The reported path says
             // which of the two is the result, and it goes to a.com when a.com.new is taken.
             reconcile_write_file(h + ".new", cured);
             r.set_cured(true);
             r.set_new_path(h + ".new");
         },
         [&] { reconcile_write_file(home + "/a.com.new", "mine\n"); }, ok, {"a.com=clean\n", "a.com.new=mine\n"}, nullptr,
         false},
        {"cured, a new name that is too long: cured under its own", false,
         [&](std::string const& h, qm::ScanReport& r) {
             rewrite(h);
             r.set_cured(true);
             // Only reported, not done: the suffix makes a name of 261 characters, which could not
             // be made in the stage either. The cure stands all the same.
             r.set_new_path(h + too_long);
         },
         nullptr, ok, {"a.com=clean\n"}, nullptr, true},
        {"replaced, a new name that is too long: the replacement under the file's own", false,
         [&](std::string const& h, qm::ScanReport& r) {
             reconcile_write_file(h + "~", cured);
             ::rename((h + "~").c_str(), h.c_str());
             r.set_cured(true);
             r.set_new_path(h + too_long);
         },
         nullptr, ok, {"a.com=clean\n"}, nullptr, false},
        {"not cured, renamed: the file takes the new name", false,
         [&](std::string const& h, qm::ScanReport& r) {
             ::rename(h.c_str(), (h + ".vir").c_str());
             // The engine did move the link, so the rename is carried over even though the content
             // is still infected.
             r.set_error(qm::KP_CAN_NOT_BE_CURED);
             r.set_new_path(h + ".vir");
         },
         nullptr, ok, {"a.com.vir=infected\n"}, "a.com.vir", true},
        {"not cured, renamed to a name that is taken: under its own", false,
         [&](std::string const& h, qm::ScanReport& r) {
             ::rename(h.c_str(), (h + ".vir").c_str());
             r.set_error(qm::KP_CAN_NOT_BE_CURED);
             r.set_new_path(h + ".vir");
         },
         [&] { reconcile_write_file(home + "/a.com.vir", "mine\n"); }, ok, {"a.com=infected\n", "a.com.vir=mine\n"}, nullptr,
         true},
        {"not cured, a new name where nothing is: dropped", false,
         [&](std::string const& h, qm::ScanReport& r) {
             // Nothing was renamed here, so the reported name has nothing behind it and is
             // dropped. An engine with a mere descriptor cannot rename, and there the report alone
             // is enough.
             r.set_error(qm::KP_CAN_NOT_BE_CURED);
             r.set_new_path(h + ".vir");
         },
         nullptr, ok, {"a.com=infected\n"}, nullptr, true},
        {"not cured, a new file at a new name: dropped", false,
         [&](std::string const& h, qm::ScanReport& r) {
             // Something is at the new name, but it is not the checked inode. After a failure such
             // a file is not brought over, so its "clean" text must not show up in the user's
             // directory.
             reconcile_write_file(h + ".vir", cured);
             r.set_error(qm::KP_CAN_NOT_BE_CURED);
             r.set_new_path(h + ".vir");
         },
         nullptr, ok, {"a.com=infected\n"}, nullptr, true},
        {"entry: not cured, renamed: kept at its name", true,
         [&](std::string const& h, qm::ScanReport& r) {
             ::rename(h.c_str(), (h + ".vir").c_str());
             // keep_name overrules the rename: a.com stays, and the report loses the new path
             // because the file was not cured.
             r.set_error(qm::KP_CAN_NOT_BE_CURED);
             r.set_new_path(h + ".vir");
         },
         nullptr, ok, {"a.com=infected\n"}, nullptr, true},
        {"a new path outside the stage", false,
         [&](std::string const& h, qm::ScanReport& r) {
             r.set_cured(true);
             // Taken as text, this climbs from a.com past the stage's directory, so it is refused
             // and the user's file is left alone.
             r.set_new_path(h + "/../../a.com");
         },
         nullptr, px_cure_refusal_code(px_cure_refusal_t::new_path_outside), {"a.com=infected\n"}, nullptr, true},
        {"said cured, nothing left", false,
         [&](std::string const& h, qm::ScanReport& r) {
             ::unlink(h.c_str());
             // A cure without the deletion flag needs a file in the stage. An empty stage is not
             // read as a deletion, and the user's file survives.
             r.set_cured(true);
         },
         nullptr, changed, {"a.com=infected\n"}, nullptr, true},
        {"said deleted, the file kept", false,
         [&](std::string const&, qm::ScanReport& r) {
             r.set_cured(true);
             r.set_cured_by_deletion(true);
         },
         nullptr, not_deleted, {"a.com=infected\n"}, nullptr, true},
        {"said deleted, the file kept and changed", false,
         [&](std::string const& h, qm::ScanReport& r) {
             // The deletion did not happen but the content changed, so the answer is the "changed"
             // form of the refusal and a.com is already clean.
             rewrite(h);
             r.set_cured(true);
             r.set_cured_by_deletion(true);
         },
         nullptr, not_deleted_changed, {"a.com=clean\n"}, nullptr, true},
        {"said deleted, the file kept at the name handed as the new path", false,
         [&](std::string const& h, qm::ScanReport& r) {
             r.set_cured(true);
             r.set_cured_by_deletion(true);
             r.set_new_path(h);
         },
         nullptr, not_deleted, {"a.com=infected\n"}, nullptr, true},
        {"said deleted, the file cured at a new name", false,
         [&](std::string const& h, qm::ScanReport& r) {
             // Again a deletion that left a file. The refusal comes before the rename: the
             // ".kelpra" name is not brought over, and the rewritten file stays at a.com.
             rewrite(h);
             ::rename(h.c_str(), (h + ".kelpra").c_str());
             r.set_cured(true);
             r.set_cured_by_deletion(true);
             r.set_new_path(h + ".kelpra");
         },
         nullptr, not_deleted_changed, {"a.com=clean\n"}, nullptr, true},
        {"replaced by a hard link of another file", false,
         [&](std::string const& h, qm::ScanReport& r) {
             ::unlink(h.c_str());
             ::link(secret.c_str(), h.c_str());
             // The stage now holds a second link to root's secret. Carrying it over would give the
             // user that file, or hand its ownership away, so it is refused.
             r.set_cured(true);
         },
         nullptr, changed, {"a.com=infected\n"}, nullptr, true},
        {"replaced by a directory", false,
         [&](std::string const& h, qm::ScanReport& r) {
             ::unlink(h.c_str());
             ::mkdir(h.c_str(), 0755);
             r.set_cured(true);
         },
         nullptr, changed, {"a.com=infected\n"}, nullptr, true},
        {"not cured", false,
         [&](std::string const& h, qm::ScanReport& r) {
             ::unlink(h.c_str());
             // Losing the link in the stage does no harm after a failure, since the user's own
             // name still holds the file.
             r.set_error(qm::KP_CAN_NOT_BE_CURED);
         },
         nullptr, ok, {"a.com=infected\n"}, nullptr, true},
        {"said failed, the file rewritten", false,
         [&](std::string const& h, qm::ScanReport& r) {
             rewrite(h);
             // With a private link a write error on a changed file is failed_changed; with the
             // bare descriptor and no new path the same report gives handed_itself_changed.
             r.set_error(qm::KP_WRITE_ERROR);
         },
         nullptr, failed_changed, {"a.com=clean\n"}, nullptr, true},
        {"entry: renamed, kept at its name", true,
         [&](std::string const& h, qm::ScanReport& r) {
             rewrite(h);
             ::rename(h.c_str(), (h + ".vir").c_str());
             r.set_cured(true);
             // Unlike an uncured file under keep_name, a cured one ends with a new path in the
             // report, and it is the file's own name.
             r.set_new_path(h + ".vir");
         },
         nullptr, ok, {"a.com=clean\n"}, "a.com", true},
        {"entry: replaced at a new name", true,
         [&](std::string const& h, qm::ScanReport& r) {
             reconcile_write_file(h + ".new", cured);
             r.set_cured(true);
             r.set_new_path(h + ".new");
         },
         nullptr, ok, {"a.com=clean\n"}, "a.com", false},
        {"entry: deleted, left to the caller", true,
         [&](std::string const& h, qm::ScanReport& r) {
             ::unlink(h.c_str());
             // With keep_name the deletion is accepted but not carried out: the answer is ok and
             // a.com stays infected for the caller to remove.
             r.set_cured(true);
             r.set_cured_by_deletion(true);
         },
         nullptr, ok, {"a.com=infected\n"}, nullptr, true},
        {"entry: said deleted, the file kept", true,
         [&](std::string const& h, qm::ScanReport& r) {
             r.set_cured(true);
             r.set_cured_by_deletion(true);
             r.set_new_path(h);
         },
         nullptr, not_deleted, {"a.com=infected\n"}, nullptr, true},
    };
    // The cases that end with a Warning: the new name the file could not
    // take, why, and what the file is.
    std::string const too_long_refused = " cannot be taken (File name too long)";
    // The middle of each expected warning. For the first row the whole text is: Cure: the new name
    // "<home>/a.com.vir" is taken: the cured file keeps its name "<home>/a.com". An uncured file
    // has "the" in place of "the cured".
    std::map<std::string, std::string> const warned = {
        {"renamed to a name that is taken: cured under its own", "a.com.vir\" is taken: the cured"},
        {"replaced at a new name that is taken: the replacement under the file's own",
         "a.com.new\" is taken: the cured"},
        {"cured, a new name that is too long: cured under its own",
         "a.com" + too_long + "\"" + too_long_refused + ": the cured"},
        {"replaced, a new name that is too long: the replacement under the file's own",
         "a.com" + too_long + "\"" + too_long_refused + ": the cured"},
        {"not cured, renamed to a name that is taken: under its own", "a.com.vir\" is taken: the"},
    };
    unsigned n = 0;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // Also removes the stage of the round before. The numbered directory gives each case a
        // fresh one, so the listing compared below holds nothing from earlier cases.
        prepare("case" + std::to_string(++n));
        if (HasFatalFailure())
            return;
        qm::ScanReport report;
        report.set_object(stage.handed());
        c.engine(stage.handed(), report);
        // Runs between the engine and the reconcile, the moment at which a user can still change
        // the directory under a cure.
        if (c.meanwhile)
            c.meanwhile();
        scoped_log_capture_t capture;
        boost::system::error_code const ec = px_reconcile_cure(held, opened, stage, c.keep_name, dev, ino, report);
        auto const warnings = capture.log().texts(NB_LOG_WARNING);
        // Rows with the codes `changed`, plain not_deleted or new_path_outside fall through all
        // three branches, so their warnings are not compared.
        if (warned.count(c.name)) {
            EXPECT_EQ(std::vector<std::string>{"Cure: the new name \"" + home + "/" + warned.at(c.name)
                                               + " file keeps its name \"" + file_path + "\""},
                      warnings);
        } else if (c.error == not_deleted_changed || c.error == failed_changed) {
            EXPECT_EQ(std::vector<std::string>{"Cure: " + c.error.message() + ": \"" + file_path + "\""}, warnings);
        } else if (!c.error) {
            EXPECT_EQ(std::vector<std::string>{}, warnings);
        }
        EXPECT_EQ(c.error, ec) << ec.message();
        EXPECT_EQ(file_path, report.object());
        if (c.new_name)
            EXPECT_EQ(home + "/" + c.new_name, report.new_path());
        else
            EXPECT_FALSE(report.has_new_path()) << report.new_path();
        std::vector<std::string> after;
        for (auto const& name : px_names_in(home))
            after.push_back(name + "=" + read_file_or_empty(home + "/" + name));
        EXPECT_EQ(c.after, after);
        // A refused case may leave the user's own new files at the name, so inode, owner and mode
        // are looked at after success alone, and when a file is left.
        if (!c.after.empty() && ec == boost::system::error_code()) {
            std::string const kept = home + "/" + (c.new_name ? c.new_name : "a.com");
            struct stat st {};
            ASSERT_EQ(0, ::lstat(kept.c_str(), &st));
            // Tells a file cured in place from a replacement, which the content cannot: both read
            // "clean".
            EXPECT_EQ(c.same_inode, st.st_ino == ino);
            // Owner, group and mode kept, a replacement's too.
            EXPECT_EQ(reconcile_owner, st.st_uid);
            EXPECT_EQ(reconcile_owner, st.st_gid);
            EXPECT_EQ(0640u, st.st_mode & 07777);
        }
        // Checked in every round, the refused ones included, so that a stage with odd content,
        // such as the directory made in place of the link, is also removed.
        stage.remove();
        EXPECT_EQ(std::vector<std::string>{}, stages());
    }
    // Root's file after all the cases. A link count of 1 shows that the link made to it in one
    // stage went with that stage, and owner and mode that no result was applied to it.
    struct stat st {};
    ASSERT_EQ(0, ::lstat(secret.c_str(), &st));
    EXPECT_EQ(0u, st.st_uid);
    EXPECT_EQ(0600u, st.st_mode & 07777);
    EXPECT_EQ(1u, st.st_nlink);
    EXPECT_EQ("root's\n", read_file_or_empty(secret));
}

TEST_F(CureReconcile, NoStageOnAMountPointAUserControls)
{
    // A file system mounted below the user's own directory: the user could
    // rename what leads to it, so no link is made there.
    std::string const point = home + "/mnt";
    // The mount point is root's own, but the directory above it belongs to uid 1000, and that is
    // what must make the stage refuse.
    ASSERT_EQ(0, ::mkdir(point.c_str(), 0755));
    ASSERT_EQ(0, ::mount("tmpfs", point.c_str(), "tmpfs", 0, "size=1m")) << std::strerror(errno);
    std::string const there = reconcile_write_file(point + "/b.com", "infected\n");
    px_fd_t const fd(::open(there.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat st {};
    ASSERT_EQ(0, ::fstat(fd, &st));
    px_cure_stage_t other;
    boost::system::error_code ec;
    // Called directly with a descriptor and a name, since prepare() expects its stage to be made
    // and would fail here.
    EXPECT_FALSE(other.make(fd, st, "b.com", ec));
    EXPECT_EQ(qm::make_error_code(qm::EC_PERMISSION_DENIED), ec) << ec.message();
    // The refusal comes without traces: no half-made stage is left on the file system.
    EXPECT_EQ(std::set<std::string>{"b.com"}, px_names_in(point));
    ::umount2(point.c_str(), MNT_DETACH);
}

// A start-up pass removes the stages a crash left, and leaves those of the
// cures under way (of this process or of another one, which holds its stage
// locked) and whatever root did not make for a cure.
TEST_F(CureReconcile, StagesLeftByACrashAreRemovedThoseUnderWayKept)
{
    px_fd_t const q(::open(top().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(q.valid());
    std::string const left = top() + "/.pellax-cure.00112233445566ff";
    ASSERT_EQ(0, ::mkdir(left.c_str(), 0700));
    // A file inside makes the removal empty the directory first, as a bare rmdir would fail.
    reconcile_write_file(left + "/x", "x");
    // Not a stage: a file, a user's directory, one of another mode, a name
    // that is not a stage's, one locked by another process.
    reconcile_write_file(top() + "/.pellax-cure.0000000000000001", "z");
    // The right name, type and mode, but the wrong owner. Each of these decoys differs in one
    // point, so a check that goes missing shows as a removed name.
    std::string const users = top() + "/.pellax-cure.0000000000000002";
    ASSERT_EQ(0, ::mkdir(users.c_str(), 0700));
    ASSERT_EQ(0, ::chown(users.c_str(), reconcile_owner, reconcile_owner));
    ASSERT_EQ(0, ::mkdir((top() + "/.pellax-cure.0000000000000003").c_str(), 0755));
    ASSERT_EQ(0, ::mkdir((top() + "/.pellax-cure.notastage").c_str(), 0700));
    std::string const locked = top() + "/.pellax-cure.0000000000000004";
    ASSERT_EQ(0, ::mkdir(locked.c_str(), 0700));
    // The child writes a byte once it has the lock. Without that wait the pass could run before
    // the lock is held and remove the directory.
    int lock_ready[2];
    ASSERT_EQ(0, ::pipe(lock_ready));
    pid_t const holder = ::fork();
    ASSERT_LE(0, holder);
    if (holder == 0) {
        // The lock belongs to this open file and lasts while the child lives, so the child just
        // sleeps until it is killed. It leaves through _exit, which skips the test program's own
        // clean-up.
        int const fd = ::open(locked.c_str(), O_RDONLY | O_DIRECTORY);
        if (fd < 0 || ::flock(fd, LOCK_EX) != 0)
            ::_exit(1);
        char const one = '1';
        if (::write(lock_ready[1], &one, 1) != 1)
            ::_exit(1);
        ::pause();
        ::_exit(0);
    }
    char got = 0;
    ASSERT_EQ(1, ::read(lock_ready[0], &got, 1));
    ::close(lock_ready[0]);
    ::close(lock_ready[1]);
    // The fixture's own stage, still in use by this process; it must survive the pass as well.
    std::string const live = stage.path().filename().string();

    // The child is killed after the pass, since its death releases the lock.
    unsigned const removed = px_remove_cure_stages(q);
    ::kill(holder, SIGKILL);
    ::waitpid(holder, nullptr, 0);
    // One removed: the stage left by the crash, with its file.
    EXPECT_EQ(1u, removed);
    std::set<std::string> expected{".pellax-cure.0000000000000001", ".pellax-cure.0000000000000002",
                                   ".pellax-cure.0000000000000003", ".pellax-cure.0000000000000004",
                                   ".pellax-cure.notastage", "home", live};
    EXPECT_EQ(expected, px_names_in(top()));
    struct stat st {};
    EXPECT_EQ(0, ::lstat(stage.handed().c_str(), &st)) << "the cure under way keeps its link";

    // Once its cure is over, or its process gone, a stage that is left is a
    // crash's.
    stage.remove();
    // The same name as the live stage, now without anyone behind it: a pass must not spare a name
    // because it was once in use here.
    ASSERT_EQ(0, ::mkdir((top() + "/" + live).c_str(), 0700));
    // Two removed: the one just made and number 4, whose lock went with the killed child. The
    // other decoys stay.
    EXPECT_EQ(2u, px_remove_cure_stages(q));
    expected = {".pellax-cure.0000000000000001", ".pellax-cure.0000000000000002", ".pellax-cure.0000000000000003",
                ".pellax-cure.notastage", "home"};
    EXPECT_EQ(expected, px_names_in(top()));
}

// The start-up pass over every place ends as soon as its owner stops: its
// worker is abandoned then, and must not go on into the process's end.
TEST_F(CureReconcile, AStartUpPassThatIsStoppedRemovesNothingMore)
{
    auto const places = px_cure_place_candidates();
    // Without this the test would prove nothing: a pass that does not visit the mount would leave
    // the stage there in any case.
    ASSERT_NE(places.end(), std::find(places.begin(), places.end(), boost::filesystem::path(top())))
        << "the test's mount is one of the places";
    std::string const left = top() + "/.pellax-cure.00112233445566ee";
    ASSERT_EQ(0, ::mkdir(left.c_str(), 0700));
    // The callback asks for a stop from the first time it is called, so nothing may be removed,
    // although the stage is one that an ordinary pass takes away.
    EXPECT_EQ(0u, px_remove_all_cure_stages([] { return true; }));
    struct stat st {};
    EXPECT_EQ(0, ::lstat(left.c_str(), &st)) << "left for the next start";
}

} // namespace
