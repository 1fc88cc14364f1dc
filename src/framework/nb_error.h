// The daemon's error model: the "qm.Error" and "px" error categories, the
// framework exception types, conversions between error codes, exceptions and
// the qm.Error record, and the display texts of schema enum values.
#pragma once

#include <exception>
#include <stdexcept>
#include <string>
#include <type_traits>

#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/generated_enum_reflection.h>

#include "error.pb.h"

// ---------------------------------------------------------------------------
// Display texts of enum values

// The `lex` option of the value when it carries one (even an empty one),
// otherwise the value's identifier.
std::string nb_enum_value_text(google::protobuf::EnumValueDescriptor const& value);

// The display text of the value numbered `number` in `descriptor`, or the
// number in decimal when the enum has no such value.
std::string nb_enum_number_text(google::protobuf::EnumDescriptor const* descriptor, int number);

template <class E>
std::string nb_enum_text(int number)
{
    return nb_enum_number_text(google::protobuf::GetEnumDescriptor<E>(), number);
}

// ---------------------------------------------------------------------------
// Error categories

namespace qm {

// Category "qm.Error": values are qm::ErrorCode numbers.
class nb_proto_error_impl_t : public boost::system::error_category
{
public:
    char const* name() const noexcept override;
    std::string message(int ev) const override;
};

boost::system::error_category const& nb_proto_error_category() noexcept;

boost::system::error_code make_error_code(ErrorCode e) noexcept;

} // namespace qm

namespace boost { namespace system {
template <> struct is_error_code_enum<qm::ErrorCode> : std::true_type {};
}} // namespace boost::system

// Category "px": the quarantine's own conditions.
enum px_error_t : int
{
    PX_ERR_MISSED_QUARANTINE_DIR = 1,
    PX_ERR_LORVIK_QUARANTINE_DIR = 2,
};

class px_error_impl_t : public boost::system::error_category
{
public:
    char const* name() const noexcept override;
    std::string message(int ev) const override;
};

boost::system::error_category const& px_error_category() noexcept;

boost::system::error_code px_make_error_code(int value) noexcept;

// `code` with a text of its own: a code whose message() is `why` and that
// nb_error_code_to_proto_error reads as `code`, so the qm.Error record of an
// answer carries both. Codes with the same code and text compare equal; each
// distinct pair is kept for the life of the process, up to a bound past which
// the plain `code` is returned (texts are meant to be few: fixed causes, not
// paths). EC_OK stays the plain success.
boost::system::error_code nb_text_code(qm::ErrorCode code, std::string const& why);

// EC_NOT_READY with a text of its own (nb_text_code).
boost::system::error_code nb_not_ready_code(std::string const& why);

// The code a qm.Error record stands for: its `code`, with its `what` as the
// text when that says more than the code's own display text.
boost::system::error_code nb_error_code_of(qm::Error const& error);

// `err`, an errno value, as a code of the system category.
inline boost::system::error_code nb_errno_code(int err) noexcept
{
    return boost::system::error_code(err, boost::system::system_category());
}

// ---------------------------------------------------------------------------
// Exception types

// Carries a whole boost error code.
class nb_exception_t : public std::runtime_error
{
public:
    nb_exception_t(boost::system::error_code const& code, std::string const& what);
    ~nb_exception_t() override;

    boost::system::error_code const& code() const noexcept { return code_; }

private:
    boost::system::error_code code_;
};

// Carries one qm::ErrorCode.
class nb_proto_exception_t : public std::runtime_error
{
public:
    nb_proto_exception_t(qm::ErrorCode code, std::string const& what);
    ~nb_proto_exception_t() override;

    qm::ErrorCode code() const noexcept { return code_; }

private:
    qm::ErrorCode code_;
};

// ---------------------------------------------------------------------------
// Conversions (none of them throws)

qm::ErrorCode nb_error_code_to_proto_error(boost::system::error_code const& ec) noexcept;
boost::system::error_code nb_exception_to_error_code(std::exception const& e) noexcept;
qm::ErrorCode nb_exception_to_proto_error(std::exception const& e) noexcept;
boost::system::error_code nb_exception_ptr_to_error_code(std::exception_ptr const& p) noexcept;
qm::ErrorCode nb_exception_ptr_to_proto_error(std::exception_ptr const& p) noexcept;
std::exception_ptr nb_error_code_to_exception_ptr(boost::system::error_code const& ec) noexcept;

// Fill `error` (both fields become present).
void nb_set_error_from_code(qm::Error& error, boost::system::error_code const& ec);
void nb_set_error_from_exception(qm::Error& error, std::exception const& e);

// ---------------------------------------------------------------------------
// Texts

// The what text without a leading "boost::...::" qualifier ("opendir:" for a
// failed directory_iterator construction); "Not enough memory" when the
// cleaning itself runs out of memory. The result stays valid while `e` lives
// (or, for the rewritten directory_iterator text, until the same thread
// cleans such a text again).
char const* nb_exception_text(std::exception const& e) noexcept;

std::string nb_exception_ptr_text(std::exception_ptr const& p);

// `what` when present (even empty), else the display text of `code`.
std::string nb_error_text(qm::Error const& error);
