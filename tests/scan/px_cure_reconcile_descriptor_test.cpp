// What the engine reports it did with the daemon's descriptor of the file
// (no private link could be made), brought to the file's own name.
#include "scan/px_cure_reconcile.h"

#include "scan/px_cure_reconcile_fixture.h"

namespace {

// The same for an engine that had only the checked descriptor's own path,
// which it can rewrite and nothing else: what its report asks of the name
// is made here.
TEST_F(CureReconcile, DescriptorReports)
{
    boost::system::error_code const ok;
    auto const not_deleted = px_cure_refusal_code(px_cure_refusal_t::not_deleted);
    auto const failed_changed = px_cure_refusal_code(px_cure_refusal_t::failed_changed);
    auto const itself = px_cure_refusal_code(px_cure_refusal_t::handed_itself);
    auto const itself_changed = px_cure_refusal_code(px_cure_refusal_t::handed_itself_changed);
    // "." and 255 letters make 256 characters, so "a.com" with this suffix is a name of 261, past
    // the 255 bytes Linux allows for one name, and a rename to it fails with ENAMETOOLONG.
    std::string const too_long = "." + std::string(255, 'v');
    struct case_t
    {
        // The title also picks a check: one that contains "too long" is held to the refused-name
        // warning below, so rewording it changes what is compared.
        char const* name;
        bool keep_name;
        // Fills the report; `dir` is the user's directory.
        std::function<void(std::string const& dir, qm::ScanReport& report)> engine;
        // A file of the user's at this name first.
        char const* taken;
        boost::system::error_code error;
        // "name=content" of what is left in the directory, written in sorted order, because
        // px_names_in gives a sorted set and the lists are compared element by element.
        std::vector<std::string> after;
        // Null demands that the report ends with no new path at all.
        char const* new_name;
    };
    std::vector<case_t> const cases = {
        {"deletion asked", false,
         [](std::string const&, qm::ScanReport& r) {
             // This engine touches nothing and names no path; it is the reconcile that must remove
             // a.com, hence the empty list.
             r.set_cured(true);
             r.set_cured_by_deletion(true);
         },
         nullptr, ok, {}, nullptr},
        {"deletion with the file kept at its name", false,
         [](std::string const& dir, qm::ScanReport& r) {
             r.set_cured(true);
             r.set_cured_by_deletion(true);
             // The deletion flag with a path that still names a.com means the file was kept, so
             // the answer is not_deleted and the content must stay.
             r.set_new_path(dir + "/a.com");
         },
         nullptr, not_deleted, {"a.com=infected\n"}, nullptr},
        {"a new name", false,
         [](std::string const& dir, qm::ScanReport& r) {
             // The reconcile renames the file from the report alone. The content stays "infected"
             // since this engine writes nothing.
             r.set_cured(true);
             r.set_new_path(dir + "/a.com.vir");
         },
         nullptr, ok, {"a.com.vir=infected\n"}, "a.com.vir"},
        {"a new name that is taken", false,
         [](std::string const& dir, qm::ScanReport& r) {
             // The user's a.com.vir must not be overwritten. A taken name is no failure: the
             // answer is ok, and the path is dropped from the report.
             r.set_cured(true);
             r.set_new_path(dir + "/a.com.vir");
         },
         "a.com.vir", ok, {"a.com=infected\n", "a.com.vir=mine\n"}, nullptr},
        {"a new name that is too long: cured under its own", false,
         [&](std::string const& dir, qm::ScanReport& r) {
             r.set_cured(true);
             r.set_new_path(dir + "/a.com" + too_long);
         },
         nullptr, ok, {"a.com=infected\n"}, nullptr},
        {"not cured, a new name: the file takes it", false,
         [](std::string const& dir, qm::ScanReport& r) {
             // The engine's error does not stop the rename: with keep_name false the reported name
             // is applied to a file that is still infected.
             r.set_error(qm::KP_CAN_NOT_BE_CURED);
             r.set_new_path(dir + "/a.com.vir");
         },
         nullptr, ok, {"a.com.vir=infected\n"}, "a.com.vir"},
        {"not cured, a new name that is taken: under its own", false,
         [](std::string const& dir, qm::ScanReport& r) {
             r.set_error(qm::KP_CAN_NOT_BE_CURED);
             r.set_new_path(dir + "/a.com.vir");
         },
         "a.com.vir", ok, {"a.com=infected\n", "a.com.vir=mine\n"}, nullptr},
        {"not cured, its own name as the new one: dropped", false,
         [](std::string const& dir, qm::ScanReport& r) {
             r.set_error(qm::KP_CAN_NOT_BE_CURED);
             r.set_new_path(dir + "/a.com");
         },
         nullptr, ok, {"a.com=infected\n"}, nullptr},
        {"deletion with the file kept and changed", false,
         [](std::string const& dir, qm::ScanReport& r) {
             // Truncating and writing keeps the inode, so this is the checked file itself with new
             // content, which turns not_deleted into not_deleted_changed.
             reconcile_write_file(dir + "/a.com", "clean\n");
             r.set_cured(true);
             r.set_cured_by_deletion(true);
             r.set_new_path(dir + "/a.com");
         },
         nullptr, px_cure_refusal_code(px_cure_refusal_t::not_deleted_changed), {"a.com=clean\n"}, nullptr},
        {"said failed, the file rewritten", false,
         [](std::string const& dir, qm::ScanReport& r) {
             // "Cannot be cured" gives ok for an untouched file, as in the cases above. Here the
             // content changed although a failure was reported, and that has an error code of its
             // own.
             reconcile_write_file(dir + "/a.com", "clean\n");
             r.set_error(qm::KP_CAN_NOT_BE_CURED);
         },
         nullptr, failed_changed, {"a.com=clean\n"}, nullptr},
        // A write error is what an engine meets that renames or removes
        // the path it was handed, a mount of the file.
        {"a write error, the file as it was", false,
         [](std::string const&, qm::ScanReport& r) { r.set_error(qm::KP_WRITE_ERROR); }, nullptr, itself,
         {"a.com=infected\n"}, nullptr},
        {"a write error, the file rewritten", false,
         [](std::string const& dir, qm::ScanReport& r) {
             reconcile_write_file(dir + "/a.com", "clean\n");
             r.set_error(qm::KP_WRITE_ERROR);
         },
         nullptr, itself_changed, {"a.com=clean\n"}, nullptr},
        {"said failed with a new name, the file rewritten under its own", false,
         [](std::string const& dir, qm::ScanReport& r) {
             // The new path is what differs from the case before: a write error that comes with
             // one is not read as the engine being handed the file itself, so failed_changed is
             // expected.
             reconcile_write_file(dir + "/a.com", "clean\n");
             r.set_error(qm::KP_WRITE_ERROR);
             r.set_new_path(dir + "/a.com");
         },
         nullptr, failed_changed, {"a.com=clean\n"}, nullptr},
        {"entry: said failed, the file rewritten", true,
         [](std::string const& dir, qm::ScanReport& r) {
             reconcile_write_file(dir + "/a.com", "clean\n");
             r.set_error(qm::KP_CAN_NOT_BE_CURED);
         },
         nullptr, failed_changed, {"a.com=clean\n"}, nullptr},
        {"entry: a write error, the file as it was", true,
         [](std::string const&, qm::ScanReport& r) { r.set_error(qm::KP_WRITE_ERROR); }, nullptr, itself,
         {"a.com=infected\n"}, nullptr},
        {"entry: not cured, a new name: kept at its name", true,
         [](std::string const& dir, qm::ScanReport& r) {
             // The same report moved the file in the case without keep_name; with it a.com stays
             // in place and the path is dropped.
             r.set_error(qm::KP_CAN_NOT_BE_CURED);
             r.set_new_path(dir + "/a.com.vir");
         },
         nullptr, ok, {"a.com=infected\n"}, nullptr},
        {"a new path outside the directory", false,
         [](std::string const& dir, qm::ScanReport& r) {
             // The ".." leads to the mount's root, one level above the user's directory. The
             // answer is an error and a.com stays, although the engine said cured.
             r.set_cured(true);
             r.set_new_path(dir + "/../a.com.vir");
         },
         nullptr, px_cure_refusal_code(px_cure_refusal_t::new_path_outside), {"a.com=infected\n"}, nullptr},
        {"entry: deletion with the file kept", true,
         [](std::string const& dir, qm::ScanReport& r) {
             r.set_cured(true);
             r.set_cured_by_deletion(true);
             r.set_new_path(dir + "/a.com");
         },
         nullptr, not_deleted, {"a.com=infected\n"}, nullptr},
    };
    // Numbers the directories descriptor1, descriptor2 and so on. They share one tmpfs and
    // prepare() asserts that its mkdir succeeds, so a name used twice would fail.
    unsigned n = 0;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        prepare("descriptor" + std::to_string(++n));
        // An ASSERT inside prepare() returns from prepare() alone; without this check the loop
        // would go on with a file that is not held.
        if (HasFatalFailure())
            return;
        // prepare() has made a stage, but these cases are for an engine without a private link, so
        // it goes before the engine runs.
        stage.remove();
        if (c.taken)
            reconcile_write_file(home + "/" + c.taken, "mine\n");
        std::string const handed = px_descriptor_name(opened);
        qm::ScanReport report;
        report.set_object(handed);
        c.engine(home, report);
        scoped_log_capture_t capture;
        boost::system::error_code const ec =
            px_reconcile_descriptor_cure(held, opened, handed, c.keep_name, dev, ino, report);
        EXPECT_EQ(c.error, ec) << ec.message();
        // A new name the file could not take is named, and why.
        auto const warnings = capture.log().texts(NB_LOG_WARNING);
        // Rows that match none of these branches, such as not_deleted or new_path_outside, are
        // judged by their code and not by their warnings.
        if (std::string(c.name).find("too long") != std::string::npos) {
            EXPECT_EQ(std::vector<std::string>{"Cure: the new name \"" + home + "/a.com" + too_long
                                               + "\" cannot be taken (File name too long): the cured file keeps its "
                                                 "name \"" + file_path + "\""},
                      warnings);
        } else if (c.error == failed_changed || c.error == itself_changed) {
            EXPECT_EQ(std::vector<std::string>{"Cure: " + c.error.message() + ": \"" + file_path + "\""}, warnings);
        } else if (c.taken) {
            // "cured " is put in when the answer is ok and the report has no error: "is taken: the
            // cured file keeps its name" after a cure, "is taken: the file keeps its name" after
            // KP_CAN_NOT_BE_CURED.
            EXPECT_EQ(std::vector<std::string>{"Cure: the new name \"" + home + "/" + c.taken + "\" is taken: the "
                                               + (ec || report.has_error() ? "" : "cured ") + "file keeps its name \""
                                               + file_path + "\""},
                      warnings);
        }
        // Holds for the refusals too: the descriptor's path must not stay in the report.
        EXPECT_EQ(file_path, report.object());
        if (c.new_name)
            EXPECT_EQ(home + "/" + c.new_name, report.new_path());
        else
            EXPECT_FALSE(report.has_new_path()) << report.new_path();
        std::vector<std::string> after;
        for (auto const& name : px_names_in(home))
            after.push_back(name + "=" + read_file_or_empty(home + "/" + name));
        EXPECT_EQ(c.after, after);
    }
}

}  // namespace

namespace {

// An engine handed the file itself that answers its write error for want
// of room, in the place it was handed the file in or on the file's own file
// system, is answered with that shortage, never as the file handed itself;
// another failure stands as the engine's.
TEST_F(CureReconcile, AWriteErrorForWantOfRoomIsAShortage)
{
    using refusal_t = px_cure_refusal_t;
    struct case_t
    {
        char const* name;
        // Handed to the reconcile as its last argument. The place is only said to be full; nothing
        // is filled for it.
        bool place_full;
        bool file_system_full;
        bool rewritten;
        qm::ScanError error;
        // Empty braces mean success: a full place does not turn "could not cure" into a shortage.
        boost::system::error_code expected;
    };
    case_t const cases[] = {
        {"its place full", true, false, false, qm::KP_WRITE_ERROR, px_cure_refusal_code(refusal_t::no_room_in_place)},
        {"its place full, the file rewritten", true, false, true, qm::KP_WRITE_ERROR,
         px_cure_refusal_code(refusal_t::no_room_in_place_changed)},
        {"the file's file system full", false, true, false, qm::KP_WRITE_ERROR,
         px_cure_refusal_code(refusal_t::no_room_on_file_system)},
        {"the file's file system full, the file rewritten", false, true, true, qm::KP_WRITE_ERROR,
         px_cure_refusal_code(refusal_t::no_room_on_file_system_changed)},
        {"room everywhere", false, false, false, qm::KP_WRITE_ERROR, px_cure_refusal_code(refusal_t::handed_itself)},
        {"its place full, the engine could not cure", true, false, false, qm::KP_CAN_NOT_BE_CURED, {}},
    };
    unsigned n = 0;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        prepare("room" + std::to_string(++n));
        if (HasFatalFailure())
            return;
        stage.remove();
        // Rewritten before the filling, while there is room for the new text.
        if (c.rewritten)
            reconcile_write_file(file_path, "clean\n");
        // In the mount's root, so it takes its space from the user's file system without appearing
        // in the user's directory.
        std::string const filler = mount.path() + "/filler";
        if (c.file_system_full) {
            int const fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            ASSERT_GE(fd, 0);
            static char const block[65536] = {};
            // write() may return a short count as the space runs out and then fails with -1, which
            // ends the loop.
            while (::write(fd, block, sizeof block) > 0) {
            }
            ::close(fd);
        }
        std::string const handed = px_descriptor_name(opened);
        qm::ScanReport report;
        report.set_object(handed);
        report.set_error(c.error);
        scoped_log_capture_t capture;
        // The filler must still be there during this call, which has to find the file system full;
        // it is unlinked straight after, so that the next prepare() has room.
        boost::system::error_code const ec =
            px_reconcile_descriptor_cure(held, opened, handed, false, dev, ino, report, c.place_full);
        ::unlink(filler.c_str());
        EXPECT_EQ(c.expected, ec) << ec.message();
        EXPECT_EQ(c.expected ? nb_error_code_to_proto_error(c.expected) : qm::EC_OK, nb_error_code_to_proto_error(ec));
        if (c.place_full || c.file_system_full) {
            if (c.error == qm::KP_WRITE_ERROR) {
                EXPECT_EQ(qm::EC_UNEXPECTED_ERROR, nb_error_code_to_proto_error(ec));
                EXPECT_NE(std::string::npos, ec.message().find("(No space left on device)")) << ec.message();
                EXPECT_EQ(std::vector<std::string>{"Cure: " + ec.message() + ": \"" + file_path + "\""},
                          capture.log().texts(NB_LOG_WARNING));
            }
        }
        // A refusal does not undo the engine's work: a rewritten file stays rewritten.
        EXPECT_EQ(c.rewritten ? "clean\n" : "infected\n", read_file_or_empty(file_path));
    }
}

}  // namespace
