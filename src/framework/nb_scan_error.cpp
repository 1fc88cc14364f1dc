/*
 * Translates between three kinds of failure: system or exception errors, scan errors and protocol
 * error codes. An exception is first reduced to an error code, and that code is matched to a scan
 * error. In the other direction a table turns a scan error number into a protocol code, and the
 * cure text is chosen from the result. Both directions lose detail: a too long name becomes
 * KP_NAME_TOO_LONG, which maps on to EC_UNEXPECTED_ERROR.
 */
#include "framework/nb_scan_error.h"

#include <cstdint>

#include <boost/system/errc.hpp>

#include "framework/nb_error.h"

namespace errc = boost::system::errc;

qm::ScanError nb_error_code_to_scan_error(boost::system::error_code const& ec)
{
    // Generic conditions first: system-category codes of the same errno match.
    if (ec == errc::filename_too_long)
        return qm::KP_NAME_TOO_LONG;
    // A path that runs through a plain file (ENOTDIR) names nothing that exists, so it counts as
    // not found too.
    if (ec == errc::no_such_file_or_directory || ec == errc::not_a_directory)
        return qm::KP_FILE_NOT_FOUND;
    if (ec == errc::permission_denied || ec == errc::operation_not_permitted)
        return qm::KP_NO_ACCESS;

    // Our own codes match only in their own category.
    if (ec.category() == qm::nb_proto_error_category()) {
        // The category test has to come before this switch, because the same number in another
        // category means a different error.
        switch (ec.value()) {
        case qm::EC_NO_SUCH_ENTRY:
            return qm::KP_FILE_NOT_FOUND;
        case qm::EC_NOT_ABSOLUTE_PATH:
            return qm::KP_PATH_NOT_ABSOLUTE;
        case qm::EC_NOT_A_DRIVE:
            return qm::KP_FILE_NOT_BLOCK_DEVICE;
        case qm::EC_NOT_A_REGULAR_FILE:
            return qm::KP_FILE_NOT_REGULAR;
        case qm::EC_PERMISSION_DENIED:
            return qm::KP_NO_ACCESS;
        default:
            break;
        }
    }
    // Codes that match nothing above end here, and so does a code that holds no error, so pass
    // only real failures.
    return qm::KP_UNEXPECTED_ERROR;
}

qm::ScanError nb_exception_to_scan_error(std::exception const& e)
{
    return nb_error_code_to_scan_error(nb_exception_to_error_code(e));
}

namespace {

// These short names keep the table readable. A protocol code above 255 would be cut to its low
// byte here, while one written directly between the table's braces would not compile.
constexpr std::uint8_t U = qm::EC_UNEXPECTED_ERROR;
constexpr std::uint8_t IO = qm::EC_IO_ERROR;
constexpr std::uint8_t UNPACK = qm::EC_UNPACKING_ERROR;
constexpr std::uint8_t LIMIT = qm::EC_SCAN_LIMIT_REACHED;

// Indexed by the scan error minus 1.
constexpr std::uint8_t scan_error_table[50] = {
    qm::EC_NOT_ABSOLUTE_PATH,   // 1  KP_PATH_NOT_ABSOLUTE
    qm::EC_NO_SUCH_ENTRY,       // 2  KP_FILE_NOT_FOUND
    qm::EC_NOT_A_REGULAR_FILE,  // 3  KP_FILE_NOT_REGULAR
    qm::EC_NOT_A_DRIVE,         // 4  KP_FILE_NOT_BLOCK_DEVICE
    U,                          // 5  KP_NAME_TOO_LONG
    qm::EC_PERMISSION_DENIED,   // 6  KP_NO_ACCESS
    IO,                         // 7  KP_READ_ERROR
    IO,                         // 8  KP_WRITE_ERROR
    U,                          // 9  KP_FILE_TOO_LARGE
    U,                          // 10 KP_FILE_BUSY
    U, U, U, U, U, U, U, U, U,  // 11-19
    UNPACK,                     // 20 KP_UNPACKING_ERROR
    UNPACK,                     // 21 KP_PASSWORD_PROTECTED
    UNPACK,                     // 22 KP_ARCH_CRC_ERROR
    UNPACK,                     // 23 KP_ARCH_INVALID_HEADER
    U,                          // 24 KP_ARCH_NO_MEMORY
    UNPACK,                     // 25 KP_ARCH_INCOMPLETE
    qm::EC_CAN_NOT_BE_CURED,    // 26 KP_CAN_NOT_BE_CURED
    U, U, U,                    // 27-29
    LIMIT,                      // 30 KP_PACKER_LEVEL_LIMIT
    LIMIT,                      // 31 KP_ARCHIVE_LEVEL_LIMIT
    LIMIT,                      // 32 KP_MAIL_LEVEL_LIMIT
    LIMIT,                      // 33 KP_CONTAINER_LEVEL_LIMIT
    LIMIT,                      // 34 KP_COMPRESSION_LIMIT
    U,                          // 35 KP_REPORT_SIZE_LIMIT
    U,                          // 36 KP_ARCHIVE_SIZE_LIMIT
    LIMIT,                      // 37 KP_OBJECT_SIZE_LIMIT
    U, U,                       // 38-39
    LIMIT,                      // 40 KP_SCAN_TIMEOUT
    U,                          // 41 KP_ENGINE_CRASH
    U,                          // 42 KP_ENGINE_HANGUP
    U,                          // 43 KP_ENGINE_NOT_READY
    U,                          // 44 KP_ENGINE_ERROR
    U,                          // 45
    U,                          // 46 KP_MULTISCAN_TOO_LATE
    U,                          // 47 KP_CURING_LIMIT_REACHED
    U,                          // 48 KP_REPORT_RECURSION_LIMIT
    U,                          // 49
    qm::EC_NOT_A_DRIVE,         // 50 KP_NON_SUPPORTED_DISK
};

} // namespace

qm::ErrorCode nb_scan_error_to_proto_error(int scan_error)
{
    // The check keeps the index inside the table: 0, negative numbers and 51 give
    // EC_UNEXPECTED_ERROR, while 21 reads entry 20, EC_UNPACKING_ERROR.
    if (scan_error < 1 || scan_error > 50)
        return qm::EC_UNEXPECTED_ERROR;
    return static_cast<qm::ErrorCode>(scan_error_table[scan_error - 1]);
}

std::string nb_cure_error_text(int scan_error)
{
    qm::ErrorCode const code = nb_scan_error_to_proto_error(scan_error);
    // Only scan error 26 maps to this code. Others keep their scan error text, since the table
    // would merge, for example, 21 and 22 into one unpacking error.
    if (code == qm::EC_CAN_NOT_BE_CURED)
        return nb_enum_text<qm::ErrorCode>(code);
    return nb_enum_text<qm::ScanError>(scan_error);
}
