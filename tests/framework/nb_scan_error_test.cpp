/*
 * Checks how failures are translated between boost error codes, exceptions, scan error numbers,
 * protocol error codes and log text. Codes and exceptions are turned into a qm::ScanError, and a
 * scan error number is turned back into a qm::ErrorCode or worded for the log. The way back loses
 * detail: ENAMETOOLONG becomes KP_NAME_TOO_LONG, which then becomes EC_UNEXPECTED_ERROR. The cases
 * are tables of input and expected result, and they share no state, so they can run in any order.
 */
#include "framework/nb_scan_error.h"

#include <cerrno>
#include <climits>
#include <map>
#include <new>
#include <stdexcept>

#include <boost/filesystem/exception.hpp>
#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include "framework/nb_error.h"

namespace {

using boost::system::error_code;
using boost::system::generic_category;
using boost::system::system_category;

// A code is matched by its category and its value together. ENOENT gives KP_FILE_NOT_FOUND in both
// the system and the generic category, but the same number in the category of qm::ErrorCode gives
// KP_UNEXPECTED_ERROR.
TEST(ScanErrorFromCode, table)
{
    struct {
        error_code code;
        qm::ScanError expected;
    } const cases[] = {
        {error_code(ENAMETOOLONG, system_category()), qm::KP_NAME_TOO_LONG},
        {error_code(ENOENT, generic_category()), qm::KP_FILE_NOT_FOUND},
        {error_code(ENOENT, system_category()), qm::KP_FILE_NOT_FOUND},
        {error_code(ENOTDIR, system_category()), qm::KP_FILE_NOT_FOUND},
        {error_code(EACCES, system_category()), qm::KP_NO_ACCESS},
        {error_code(EPERM, generic_category()), qm::KP_NO_ACCESS},
        {qm::make_error_code(qm::EC_NO_SUCH_ENTRY), qm::KP_FILE_NOT_FOUND},
        {qm::make_error_code(qm::EC_NOT_ABSOLUTE_PATH), qm::KP_PATH_NOT_ABSOLUTE},
        {qm::make_error_code(qm::EC_NOT_A_DRIVE), qm::KP_FILE_NOT_BLOCK_DEVICE},
        {qm::make_error_code(qm::EC_NOT_A_REGULAR_FILE), qm::KP_FILE_NOT_REGULAR},
        {qm::make_error_code(qm::EC_PERMISSION_DENIED), qm::KP_NO_ACCESS},
        // No row of their own.
        {qm::make_error_code(qm::EC_NOT_A_DIRECTORY), qm::KP_UNEXPECTED_ERROR},
        {qm::make_error_code(qm::EC_NO_MEMORY), qm::KP_UNEXPECTED_ERROR},
        {error_code(ENOSPC, system_category()), qm::KP_UNEXPECTED_ERROR},
        // Our own codes whose numbers happen to be errno values match no errno row.
        {qm::make_error_code(static_cast<qm::ErrorCode>(ENOENT)), qm::KP_UNEXPECTED_ERROR},
        {qm::make_error_code(static_cast<qm::ErrorCode>(ENAMETOOLONG)), qm::KP_UNEXPECTED_ERROR},
        // ... and errno values equal to our numbers match none of ours.
        {error_code(qm::EC_NO_SUCH_ENTRY, system_category()), qm::KP_UNEXPECTED_ERROR},
        {px_make_error_code(1), qm::KP_UNEXPECTED_ERROR},
        // Success is not a scan error either.
        {error_code(), qm::KP_UNEXPECTED_ERROR},
        {qm::make_error_code(qm::EC_OK), qm::KP_UNEXPECTED_ERROR},
    };
    // The message names the category beside the value, because rows in different categories can
    // share a number.
    for (auto const& c : cases)
        EXPECT_EQ(nb_error_code_to_scan_error(c.code), c.expected)
            << c.code.category().name() << ":" << c.code.value();
}

// The expected results agree with the code table above: an exception that carries a code is judged
// by that code, whichever of the four classes brings it.
TEST(ScanErrorFromException, carried_code_decides)
{
    EXPECT_EQ(nb_exception_to_scan_error(
                  boost::system::system_error(error_code(ENOTDIR, system_category()), "open")),
              qm::KP_FILE_NOT_FOUND);
    // The path is only part of the exception's text; nothing is opened, so /srv/x need not exist.
    EXPECT_EQ(nb_exception_to_scan_error(boost::filesystem::filesystem_error(
                  "stat", "/srv/x", error_code(EACCES, system_category()))),
              qm::KP_NO_ACCESS);
    // This class takes the bare qm::ErrorCode, while nb_exception_t below takes a complete
    // error_code; both must lead to the same table.
    EXPECT_EQ(nb_exception_to_scan_error(nb_proto_exception_t(qm::EC_NOT_A_REGULAR_FILE, "px_open_file")),
              qm::KP_FILE_NOT_REGULAR);
    EXPECT_EQ(nb_exception_to_scan_error(nb_exception_t(qm::make_error_code(qm::EC_NOT_A_DRIVE), "ioctl")),
              qm::KP_FILE_NOT_BLOCK_DEVICE);
    // Out of memory maps to EC_NO_MEMORY, which has no scan error of its own.
    EXPECT_EQ(nb_exception_to_scan_error(std::bad_alloc()), qm::KP_UNEXPECTED_ERROR);
    // An exception without a code falls back to the unexpected error, whatever its text says.
    EXPECT_EQ(nb_exception_to_scan_error(std::runtime_error("odd")), qm::KP_UNEXPECTED_ERROR);
}

TEST(ScanErrorToProtoError, every_number)
{
    // Several scan errors share one protocol code, as KP_READ_ERROR and KP_WRITE_ERROR share
    // EC_IO_ERROR, so the mapping cannot be reversed. The key is an int because the loop also
    // probes numbers that name no scan error. A key entered twice would keep its first row without
    // any warning.
    std::map<int, qm::ErrorCode> const mapped = {
        {qm::KP_PATH_NOT_ABSOLUTE, qm::EC_NOT_ABSOLUTE_PATH},
        {qm::KP_FILE_NOT_FOUND, qm::EC_NO_SUCH_ENTRY},
        {qm::KP_FILE_NOT_REGULAR, qm::EC_NOT_A_REGULAR_FILE},
        {qm::KP_FILE_NOT_BLOCK_DEVICE, qm::EC_NOT_A_DRIVE},
        {qm::KP_NO_ACCESS, qm::EC_PERMISSION_DENIED},
        {qm::KP_READ_ERROR, qm::EC_IO_ERROR},
        {qm::KP_WRITE_ERROR, qm::EC_IO_ERROR},
        {qm::KP_UNPACKING_ERROR, qm::EC_UNPACKING_ERROR},
        {qm::KP_PASSWORD_PROTECTED, qm::EC_UNPACKING_ERROR},
        {qm::KP_ARCH_CRC_ERROR, qm::EC_UNPACKING_ERROR},
        {qm::KP_ARCH_INVALID_HEADER, qm::EC_UNPACKING_ERROR},
        {qm::KP_ARCH_INCOMPLETE, qm::EC_UNPACKING_ERROR},
        {qm::KP_CAN_NOT_BE_CURED, qm::EC_CAN_NOT_BE_CURED},
        {qm::KP_PACKER_LEVEL_LIMIT, qm::EC_SCAN_LIMIT_REACHED},
        {qm::KP_ARCHIVE_LEVEL_LIMIT, qm::EC_SCAN_LIMIT_REACHED},
        {qm::KP_MAIL_LEVEL_LIMIT, qm::EC_SCAN_LIMIT_REACHED},
        {qm::KP_CONTAINER_LEVEL_LIMIT, qm::EC_SCAN_LIMIT_REACHED},
        {qm::KP_COMPRESSION_LIMIT, qm::EC_SCAN_LIMIT_REACHED},
        {qm::KP_OBJECT_SIZE_LIMIT, qm::EC_SCAN_LIMIT_REACHED},
        {qm::KP_SCAN_TIMEOUT, qm::EC_SCAN_LIMIT_REACHED},
        {qm::KP_NON_SUPPORTED_DISK, qm::EC_NOT_A_DRIVE},
    };
    // Everything else, the out-of-range numbers, KP_NAME_TOO_LONG, the report
    // and archive size limits and KP_UNEXPECTED_ERROR included, is unexpected.
    for (int n = -2; n <= 128; ++n) {
        // A number missing from the map is itself a case: it must give EC_UNEXPECTED_ERROR. A new
        // mapping in the conversion therefore needs a row here, or this loop fails for its number.
        auto it = mapped.find(n);
        EXPECT_EQ(nb_scan_error_to_proto_error(n), it == mapped.end() ? qm::EC_UNEXPECTED_ERROR : it->second)
            << "scan error " << n;
    }
    // The extremes would expose a conversion that uses the number as an index, or does arithmetic
    // on it, before checking its range.
    EXPECT_EQ(nb_scan_error_to_proto_error(INT_MIN), qm::EC_UNEXPECTED_ERROR);
    EXPECT_EQ(nb_scan_error_to_proto_error(INT_MAX), qm::EC_UNEXPECTED_ERROR);
}

// A cure's failure is worded in the log as the requester's answer words it
// where the two name the same failure, and in the engine's words where the
// answer's code says less.
TEST(CureErrorText, TheAnswersWordsWhereTheyNameTheSameFailure)
{
    // KP_WRITE_ERROR shows why the protocol code alone is not enough: it maps to EC_IO_ERROR,
    // which stands for read errors too, while the log has to say "Write error". KP_FILE_TOO_LARGE
    // likewise keeps its own words although the map above has no row for it.
    struct case_t
    {
        // An int rather than the enum, so that 999, which has no wording, can be a row; its text
        // is the number in decimal.
        int scan_error;
        char const* text;
    } const cases[] = {
        {qm::KP_CAN_NOT_BE_CURED, "Object cannot be cured"},
        {qm::KP_WRITE_ERROR, "Write error"},
        {qm::KP_FILE_TOO_LARGE, "File size too big"},
        {qm::KP_UNEXPECTED_ERROR, "Unexpected error"},
        {999, "999"},
    };
    for (auto const& c : cases)
        EXPECT_EQ(c.text, nb_cure_error_text(c.scan_error)) << c.scan_error;
}

} // namespace
