/*
 * Pins down how error codes, exceptions, exception pointers and the qm.Error record turn into one
 * another and what text each one shows. Most tests walk a table of inputs and expected results.
 * The codes come from several categories: the system and generic errno ones, the qm.Error one and
 * the px one. Conversions meet in a qm.Error number, where 0 is success and 125 is the catch-all
 * for a failure without a number of its own. The record tests then go both ways, from a code into
 * a record and back.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <new>
#include <stdexcept>
#include <thread>

#include <boost/filesystem/exception.hpp>
#include <boost/system/system_error.hpp>

#include "action.pb.h"
#include "application.pb.h"
#include "framework/nb_error.h"

namespace {

using boost::system::error_code;

// The same errno value can arrive in either Boost category. The tables use both helpers so that a
// mapping tied to just one category would show up.
error_code sys(int e) { return error_code(e, boost::system::system_category()); }
error_code gen(int e) { return error_code(e, boost::system::generic_category()); }

// A number without a known text still gets a readable message, built from the category's own
// wording and the signed value: 999 gives "qm.Error 999" and -1 in the px category gives "Pellax
// error -1".
TEST(ErrorCategory, Messages)
{
    struct row_t
    {
        error_code ec;
        char const* name;
        char const* message;
    } const rows[] = {
        {qm::make_error_code(qm::EC_OK), "qm.Error", "Success"},
        {qm::make_error_code(qm::EC_APP_TERMINATED), "qm.Error", "Process terminated by signal"},
        {qm::make_error_code(qm::EC_NO_MEMORY), "qm.Error", "Not enough memory"},
        {error_code(999, qm::nb_proto_error_category()), "qm.Error", "qm.Error 999"},
        {error_code(-3, qm::nb_proto_error_category()), "qm.Error", "qm.Error -3"},
        {px_make_error_code(0), "px", "No error"},
        {px_make_error_code(1), "px", "Missed quarantine directory"},
        {px_make_error_code(2), "px", "LORVIK quarantine directory"},
        {px_make_error_code(7), "px", "Pellax error 7"},
        {px_make_error_code(-1), "px", "Pellax error -1"},
    };
    for (auto const& r : rows) {
        EXPECT_STREQ(r.ec.category().name(), r.name);
        EXPECT_EQ(r.ec.message(), r.message);
    }
}

TEST(ErrorCategory, EnumConvertsImplicitlyAndOnlyZeroSucceeds)
{
    // This line compiles only while qm::ErrorCode is registered with Boost as an error code enum.
    // The category comes from that registration, not from the call site.
    error_code ec = qm::EC_PERMISSION_DENIED;
    EXPECT_EQ(ec.value(), 24);
    // Compared by address: the accessor has to return the same category object that the implicit
    // conversion used.
    EXPECT_EQ(&ec.category(), &qm::nb_proto_error_category());
    EXPECT_TRUE(ec.failed());
    EXPECT_FALSE(qm::make_error_code(qm::EC_OK).failed());
    EXPECT_FALSE(px_make_error_code(0).failed());
    EXPECT_TRUE(px_make_error_code(1).failed());
}

// Errno values map to qm.Error numbers many to one, so the errno can't be recovered from the
// number: EACCES and EPERM both give 24. ENOSPC and EIO have no counterpart and give 125. A
// qm.Error code passes its value through if it is a declared one; 14 is not, so it becomes 125. A
// px code gives 125 even for value 0, unlike a zero in the system or generic category.
TEST(ErrorConversion, ErrorCodeToProtoError)
{
    struct row_t
    {
        error_code ec;
        int expected;
    } const rows[] = {
        {error_code(), 0},
        {sys(0), 0},
        {gen(0), 0},
        {sys(EACCES), 24},
        {sys(EPERM), 24},
        {gen(EACCES), 24},
        {sys(ENOENT), 23},
        {sys(ENOTDIR), 25},
        {sys(EROFS), 28},
        {sys(EINVAL), 60},
        {sys(EEXIST), 27},
        {sys(EADDRINUSE), 34},
        {sys(EXDEV), 37},
        {sys(ENOMEM), 21},
        {sys(ENOSPC), 125},
        {sys(EIO), 125},
        {qm::make_error_code(qm::EC_APP_TERMINATED), 107},
        {qm::make_error_code(qm::EC_OK), 0},
        {error_code(14, qm::nb_proto_error_category()), 125},
        {px_make_error_code(0), 125},
        {px_make_error_code(1), 125},
    };
    // The failure text carries category and value, since the same value occurs in several rows
    // under different categories.
    for (auto const& r : rows)
        EXPECT_EQ(nb_error_code_to_proto_error(r.ec), r.expected) << r.ec.category().name() << ":" << r.ec.value();
}

TEST(ErrorConversion, ExceptionToCode)
{
    boost::system::system_error se(sys(ENOENT), "open");
    boost::filesystem::filesystem_error fe("stat", "/x", sys(EACCES));
    nb_proto_exception_t pe(qm::EC_NOT_A_DRIVE, "drive");
    nb_exception_t ne(px_make_error_code(2), "lorvik");
    std::bad_alloc ba;
    // std::bad_array_new_length derives from std::bad_alloc, so this row fails if the conversion
    // compares exact types instead of accepting derived ones.
    std::bad_array_new_length derived_ba;
    std::runtime_error re("other");

    struct row_t
    {
        // A pointer to the base keeps the dynamic type, which the conversion depends on. Storing
        // std::exception by value would slice the objects declared above, so these must outlive
        // the table.
        std::exception const* e;
        error_code code;
        int proto;
    } const rows[] = {
        {&se, sys(ENOENT), 23},
        {&fe, sys(EACCES), 24},
        {&pe, qm::make_error_code(qm::EC_NOT_A_DRIVE), 30},
        {&ne, px_make_error_code(2), 125},
        {&ba, qm::make_error_code(qm::EC_NO_MEMORY), 21},
        {&derived_ba, qm::make_error_code(qm::EC_NO_MEMORY), 21},
        {&re, qm::make_error_code(qm::EC_UNEXPECTED_ERROR), 125},
    };
    for (auto const& r : rows) {
        // Both results are checked because the code keeps the original category while the number
        // does not: the px code 2 survives in the first and collapses to 125 in the second.
        EXPECT_EQ(nb_exception_to_error_code(*r.e), r.code) << r.e->what();
        EXPECT_EQ(nb_exception_to_proto_error(*r.e), r.proto) << r.e->what();
    }
}

// Covers what an exception pointer can hold beyond std::exception. A null pointer means success. A
// thrown bare qm::ErrorCode is reported as EC_UNEXPECTED_ERROR and its value survives only in the
// text, while an int leaves nothing but a fixed text.
TEST(ErrorConversion, ExceptionPointer)
{
    struct row_t
    {
        std::exception_ptr p;
        error_code code;
        char const* text;
    } const rows[] = {
        {std::exception_ptr(), qm::make_error_code(qm::EC_OK), "Success"},
        {std::make_exception_ptr(std::bad_alloc()), qm::make_error_code(qm::EC_NO_MEMORY), "Not enough memory"},
        {std::make_exception_ptr(boost::system::system_error(sys(EEXIST), "mkdir")), sys(EEXIST),
         "mkdir: File exists [system:17]"},
        {std::make_exception_ptr(nb_exception_t(px_make_error_code(1), "missing")), px_make_error_code(1), "missing"},
        {std::make_exception_ptr(nb_proto_exception_t(qm::EC_RECORD_BUSY, "busy")),
         qm::make_error_code(qm::EC_RECORD_BUSY), "busy"},
        {std::make_exception_ptr(qm::EC_APP_TERMINATED), qm::make_error_code(qm::EC_UNEXPECTED_ERROR),
         "ErrorCode: Process terminated by signal"},
        {std::make_exception_ptr(std::logic_error("boost::asio::x")), qm::make_error_code(qm::EC_UNEXPECTED_ERROR),
         "x"},
        {std::make_exception_ptr(42), qm::make_error_code(qm::EC_UNEXPECTED_ERROR), "Unexpected exception"},
    };
    for (auto const& r : rows) {
        EXPECT_EQ(nb_exception_ptr_to_error_code(r.p), r.code) << r.text;
        // The expected number is derived from the row's code, so this checks that the direct route
        // and the route through the error code agree.
        EXPECT_EQ(nb_exception_ptr_to_proto_error(r.p), nb_error_code_to_proto_error(r.code)) << r.text;
        EXPECT_EQ(nb_exception_ptr_text(r.p), r.text);
    }
}

TEST(ErrorConversion, CodeToExceptionPointer)
{
    // Success has to become a null pointer, the counterpart of the null row in the test above, so
    // a caller can test the pointer to learn whether anything failed.
    EXPECT_FALSE(nb_error_code_to_exception_ptr(error_code()));
    EXPECT_FALSE(nb_error_code_to_exception_ptr(qm::make_error_code(qm::EC_OK)));
    auto p = nb_error_code_to_exception_ptr(qm::make_error_code(qm::EC_LINK_DISCONNECTED));
    // Must be an ASSERT: rethrowing a null exception pointer is undefined behaviour.
    ASSERT_TRUE(p);
    try {
        std::rethrow_exception(p);
    } catch (boost::system::system_error const& e) {
        EXPECT_EQ(e.code(), qm::make_error_code(qm::EC_LINK_DISCONNECTED));
        // Without a context string the text is just the message followed by category and value in
        // brackets.
        EXPECT_STREQ(e.what(), "Link disconnected [qm.Error:6]");
    }
}

// Only a qualifier that starts the text with "boost::" is cut, up to the function's own name. The
// constructor of directory_iterator is renamed to "opendir", while its operator++ keeps its name.
// A text that is nothing but "boost::" ends up empty, and one that has the qualifier further in
// stays as it was.
TEST(ErrorText, CleansBoostQualifiers)
{
    struct row_t
    {
        char const* what;
        char const* text;
    } const rows[] = {
        {"boost::filesystem::status: Permission denied [system:13]: \"/x\"",
         "status: Permission denied [system:13]: \"/x\""},
        {"boost::filesystem::directory_iterator::construct: No such file or directory [system:2]: \"/d\"",
         "opendir: No such file or directory [system:2]: \"/d\""},
        {"boost::filesystem::directory_iterator::operator++: Permission denied",
         "operator++: Permission denied"},
        {"boost::", ""},
        {"boost:x", "boost:x"},
        {"boostify it", "boostify it"},
        {"error in boost::asio::read", "error in boost::asio::read"},
        {"plain text", "plain text"},
        {"", ""},
    };
    for (auto const& r : rows)
        EXPECT_STREQ(nb_exception_text(std::runtime_error(r.what)), r.text) << r.what;
}

TEST(ErrorText, BadAllocAndSystemErrors)
{
    // The text is the qm.Error message for EC_NO_MEMORY, not the library's own what().
    EXPECT_STREQ(nb_exception_text(std::bad_alloc()), "Not enough memory");
    boost::filesystem::filesystem_error fe("Cannot create log", "/no/dir/f", sys(ENOENT));
    EXPECT_STREQ(nb_exception_text(fe), "Cannot create log: No such file or directory [system:2]: \"/no/dir/f\"");
    boost::system::system_error plain(qm::make_error_code(qm::EC_NOT_A_REGULAR_FILE));
    EXPECT_STREQ(nb_exception_text(plain), "Not a regular file [qm.Error:33]");
}

TEST(ErrorText, RewrittenTextIsPerThreadAndStable)
{
    std::runtime_error first("boost::filesystem::directory_iterator::construct: first");
    // Copied into a string at once, so the later comparison does not depend on how long the
    // returned pointer stays valid.
    std::string const a = nb_exception_text(first);
    std::string other_thread;
    std::thread t([&] {
        // The assignment copies the characters before the temporary exception is destroyed at the
        // end of the statement.
        other_thread = nb_exception_text(
            std::runtime_error("boost::filesystem::directory_iterator::construct: second"));
    });
    // Joining first is what makes reading other_thread here free of a data race.
    t.join();
    EXPECT_EQ(a, "opendir: first");
    EXPECT_EQ(other_thread, "opendir: second");
}

TEST(ErrorRecord, FillAndText)
{
    qm::Error error;
    error.set_code(qm::EC_PERMISSION_DENIED);
    EXPECT_EQ(nb_error_text(error), "Permission denied");
    // A text that is set but empty still counts as set, so the code's own message no longer steps
    // in. Presence decides, not length.
    error.set_what("");
    EXPECT_EQ(nb_error_text(error), "");

    qm::Error from_code;
    // The number is translated from ENOENT to EC_NO_SUCH_ENTRY, while the text stays the system's
    // message, without the bracketed category and value.
    nb_set_error_from_code(from_code, sys(ENOENT));
    EXPECT_EQ(from_code.code(), qm::EC_NO_SUCH_ENTRY);
    ASSERT_TRUE(from_code.has_what());
    EXPECT_EQ(from_code.what(), "No such file or directory");

    qm::Error from_exception;
    nb_set_error_from_exception(from_exception,
                                boost::filesystem::filesystem_error("boost::filesystem::remove", "/q", sys(EROFS)));
    EXPECT_EQ(from_exception.code(), qm::EC_READ_ONLY_FS);
    EXPECT_EQ(from_exception.what(), "remove: Read-only file system [system:30]: \"/q\"");

    qm::Error unset;
    unset.set_code(static_cast<qm::ErrorCode>(107));
    EXPECT_EQ(nb_error_text(unset), "Process terminated by signal");
}

// A code with a text of its own reaches the qm.Error record of an answer
// whole, and a record read back stands for the same code and text.
TEST(ErrorRecord, CodesWithATextOfTheirOwnTravelThroughTheRecord)
{
    struct case_t
    {
        char const* name;
        error_code ec;
        int code;
        char const* what;
    } const cases[] = {
        {"given up", nb_text_code(qm::EC_LINK_DISCONNECTED, "the engine closed the link"), 6,
         "the engine closed the link"},
        {"not ready", nb_not_ready_code("no database: var_lib_dir is not set"), 9,
         "no database: var_lib_dir is not set"},
        {"success stays success", nb_text_code(qm::EC_OK, "fine"), 0, "Success"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // The EC_OK case shows that a text can't turn success into a failure: "fine" is dropped
        // and the record says "Success".
        EXPECT_EQ(c.ec.failed(), c.code != 0);
        qm::Error record;
        nb_set_error_from_code(record, c.ec);
        EXPECT_EQ(record.code(), c.code);
        EXPECT_EQ(record.what(), c.what);
        error_code const back = nb_error_code_of(record);
        // Equality of such codes covers number and text, so this also proves that the text
        // survived the round trip.
        EXPECT_EQ(back, c.ec);
        EXPECT_EQ(nb_error_code_to_proto_error(back), c.code);
    }
    // The same code and text are the same code; another code with that text
    // is not.
    EXPECT_EQ(nb_text_code(qm::EC_LINK_DISCONNECTED, "x"), nb_text_code(qm::EC_LINK_DISCONNECTED, "x"));
    EXPECT_NE(nb_text_code(qm::EC_LINK_DISCONNECTED, "x"), nb_text_code(qm::EC_IO_ERROR, "x"));

    // A record whose text is only its code's own (or none) is the plain code.
    for (char const* what : {"", "Link disconnected"}) {
        qm::Error plain;
        plain.set_code(qm::EC_LINK_DISCONNECTED);
        // The empty string stands for leaving the field unset, which is a different state from
        // setting it to "".
        if (*what)
            plain.set_what(what);
        EXPECT_EQ(nb_error_code_of(plain), qm::make_error_code(qm::EC_LINK_DISCONNECTED)) << what;
    }
    // A system error recorded with its errno text keeps the text.
    qm::Error full;
    // ENOSPC is stored as 125 with the system's wording. That wording differs from the message of
    // 125 itself, so reading the record back has to keep it.
    nb_set_error_from_code(full, sys(ENOSPC));
    error_code const kept = nb_error_code_of(full);
    EXPECT_EQ(nb_error_code_to_proto_error(kept), qm::EC_UNEXPECTED_ERROR);
    EXPECT_EQ(kept.message(), "No space left on device");
}

// A number the enum does not declare is shown in decimal, negative ones included, so the result is
// never empty for the values tried here.
TEST(EnumText, DisplayTextsFromLexOption)
{
    EXPECT_EQ(nb_enum_text<qm::ThreatOp>(3), "Cure or quarantine");
    EXPECT_EQ(nb_enum_text<qm::ThreatOp>(8), "8");
    EXPECT_EQ(nb_enum_text<qm::FileAction>(qm::FILE_ACTION_REPORT), "Report");
    EXPECT_EQ(nb_enum_text<qm::QEntryAction>(2), "Restore");
    EXPECT_EQ(nb_enum_text<qm::ErrorCode>(14), "14");
    EXPECT_EQ(nb_enum_text<qm::ErrorCode>(-5), "-5");
    EXPECT_EQ(nb_enum_text<qm::Application>(qm::APP_LORVIK), "LORVIK");
    // The one application value without a display text shows its identifier.
    EXPECT_EQ(nb_enum_text<qm::Application>(99), "APP_GENERIC");
    // The lookup by descriptor has to fall back to the identifier in the same way as the lookup by
    // number.
    EXPECT_EQ(nb_enum_value_text(*qm::Application_descriptor()->FindValueByNumber(99)), "APP_GENERIC");
}

} // namespace
