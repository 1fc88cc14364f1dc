/*
 * Converts between error codes, exceptions and qm.Error messages, and produces the text shown for
 * each. boost::system::error_code is the common form: an exception is first turned into a code,
 * and the code then into a qm::ErrorCode, with EC_UNEXPECTED_ERROR for what matches nothing. As
 * such a code holds just a number and a category, a code with its own text is kept as a position
 * in a list shared by the whole process and guarded by a mutex.
 */
#include "framework/nb_error.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <mutex>
#include <new>
#include <typeinfo>
#include <utility>

#include <boost/xpressive/xpressive_static.hpp>

#include "annotation.pb.h"

// ---------------------------------------------------------------------------
// Display texts

std::string nb_enum_value_text(google::protobuf::EnumValueDescriptor const& value)
{
    // The lex option of the value is its display text and goes before its name, even when it is
    // set to an empty string.
    auto const& options = value.options();
    if (options.HasExtension(qm::lex))
        return options.GetExtension(qm::lex);
    return value.name();
}

std::string nb_enum_number_text(google::protobuf::EnumDescriptor const* descriptor, int number)
{
    // A missing descriptor or a number it does not know gives the plain number, so a value 999
    // from a peer with a larger enum reads "999".
    if (descriptor != nullptr) {
        if (auto const* value = descriptor->FindValueByNumber(number))
            return nb_enum_value_text(*value);
    }
    return std::to_string(number);
}

// ---------------------------------------------------------------------------
// Categories

namespace qm {

char const* nb_proto_error_impl_t::name() const noexcept { return "qm.Error"; }

std::string nb_proto_error_impl_t::message(int ev) const
{
    if (auto const* value = ErrorCode_descriptor()->FindValueByNumber(ev))
        return nb_enum_value_text(*value);
    return "qm.Error " + std::to_string(ev);
}

boost::system::error_category const& nb_proto_error_category() noexcept
{
    // Categories are compared by identity, so every code of this kind has to refer to this single
    // object.
    static nb_proto_error_impl_t const category;
    return category;
}

boost::system::error_code make_error_code(ErrorCode e) noexcept
{
    return boost::system::error_code(static_cast<int>(e), nb_proto_error_category());
}

} // namespace qm

char const* px_error_impl_t::name() const noexcept { return "px"; }

std::string px_error_impl_t::message(int ev) const
{
    switch (ev) {
    case 0: return "No error";
    case PX_ERR_MISSED_QUARANTINE_DIR: return "Missed quarantine directory";
    case PX_ERR_LORVIK_QUARANTINE_DIR: return "LORVIK quarantine directory";
    // A code without a case of its own still shows its number, so a new PX_ERR value needs a line
    // here only for a readable text.
    default: return "Pellax error " + std::to_string(ev);
    }
}

boost::system::error_category const& px_error_category() noexcept
{
    static px_error_impl_t const category;
    return category;
}

boost::system::error_code px_make_error_code(int value) noexcept
{
    return boost::system::error_code(value, px_error_category());
}

namespace {

// Values are 1 + indices in the list of (code, text) pairs given so far (0 is
// no error).
class text_code_category_t : public boost::system::error_category
{
public:
    // Distinct pairs kept at most.
    static constexpr std::size_t max_texts = 4096;

    char const* name() const noexcept override { return "qm.Error with text"; }

    std::string message(int ev) const override
    {
        // Other threads may be appending in value_of, so readers take the lock too; the text is
        // returned as a copy.
        std::lock_guard<std::mutex> lock(mutex_);
        // Value 1 is the first entry, hence the - 1. Zero, negative numbers and positions past the
        // end give the fallback text instead of an access outside the list.
        return ev > 0 && static_cast<std::size_t>(ev) <= texts_.size() ? texts_[ev - 1].second : "Unexpected error";
    }

    // Gives back the ErrorCode stored with the text, so a code made by nb_text_code keeps its
    // meaning in nb_error_code_to_proto_error.
    qm::ErrorCode code_of(int ev) const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return ev > 0 && static_cast<std::size_t>(ev) <= texts_.size() ? texts_[ev - 1].first
                                                                       : qm::EC_UNEXPECTED_ERROR;
    }

    // 0 once the list is full.
    int value_of(qm::ErrorCode code, std::string const& why) const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // An equal pair gets its old value again, so an error repeated with the same text takes
        // one slot. Pairs A, B, A give the values 1, 2, 1.
        auto const found = std::find(texts_.begin(), texts_.end(), std::make_pair(code, why));
        if (found != texts_.end())
            return static_cast<int>(found - texts_.begin()) + 1;
        // Entries are not removed, because codes already handed out refer to them by position; the
        // limit is what bounds the memory.
        if (texts_.size() >= max_texts)
            return 0;
        texts_.emplace_back(code, why);
        return static_cast<int>(texts_.size());
    }

private:
    mutable std::mutex mutex_;
    // Mutable because categories are handed out as const references, and value_of has to append
    // through one.
    mutable std::deque<std::pair<qm::ErrorCode, std::string>> texts_;
};

// Never destroyed: a worker abandoned at shutdown may still make or read
// such a code while the process exits.
text_code_category_t const& text_code_category() noexcept
{
    static text_code_category_t const* const category = new text_code_category_t;
    return *category;
}

} // namespace

boost::system::error_code nb_text_code(qm::ErrorCode code, std::string const& why)
{
    // Zero stands for both EC_OK and a full list. In the second case the plain code below still
    // carries the right ErrorCode and only the text is lost.
    int const value = code == qm::EC_OK ? 0 : text_code_category().value_of(code, why);
    if (value == 0)
        return qm::make_error_code(code);
    return boost::system::error_code(value, text_code_category());
}

boost::system::error_code nb_not_ready_code(std::string const& why) { return nb_text_code(qm::EC_NOT_READY, why); }

boost::system::error_code nb_error_code_of(qm::Error const& error)
{
    qm::ErrorCode const code = error.code();
    // A text that is empty or says no more than the code's own display text takes no slot in the
    // list. EC_OK drops its text in any case.
    if (code == qm::EC_OK || error.what().empty() || error.what() == nb_enum_text<qm::ErrorCode>(code))
        return qm::make_error_code(code);
    return nb_text_code(code, error.what());
}

// ---------------------------------------------------------------------------
// Exceptions

nb_exception_t::nb_exception_t(boost::system::error_code const& code, std::string const& what)
    : std::runtime_error(what), code_(code)
{
}

nb_exception_t::~nb_exception_t() = default;

nb_proto_exception_t::nb_proto_exception_t(qm::ErrorCode code, std::string const& what)
    : std::runtime_error(what), code_(code)
{
}

nb_proto_exception_t::~nb_proto_exception_t() = default;

// ---------------------------------------------------------------------------
// Conversions

qm::ErrorCode nb_error_code_to_proto_error(boost::system::error_code const& ec) noexcept
{
    if (ec.category() == qm::nb_proto_error_category() && qm::ErrorCode_IsValid(ec.value()))
        return static_cast<qm::ErrorCode>(ec.value());
    // Codes with a text have list positions as values, which mean nothing as errno, so they are
    // resolved before the table is tried.
    if (ec.category() == text_code_category())
        return text_code_category().code_of(ec.value());

    namespace errc = boost::system::errc;
    struct row_t
    {
        int condition;
        qm::ErrorCode result;
    };
    static constexpr row_t table[] = {
        {errc::success, qm::EC_OK},
        {errc::permission_denied, qm::EC_PERMISSION_DENIED},
        {errc::operation_not_permitted, qm::EC_PERMISSION_DENIED},
        {errc::no_such_file_or_directory, qm::EC_NO_SUCH_ENTRY},
        {errc::not_a_directory, qm::EC_NOT_A_DIRECTORY},
        {errc::read_only_file_system, qm::EC_READ_ONLY_FS},
        {errc::invalid_argument, qm::EC_INVALID_ARGUMENT},
        {errc::file_exists, qm::EC_FILE_EXISTS},
        {errc::address_in_use, qm::EC_NAME_ALREADY_IN_USE},
        {errc::cross_device_link, qm::EC_CROSS_DEVICE_LINK},
        {errc::not_enough_memory, qm::EC_NO_MEMORY},
    };
    // Comparing with a generic condition also matches codes of the system category by their
    // meaning: ENOENT from a system call equals no_such_file_or_directory and gives
    // EC_NO_SUCH_ENTRY. EACCES and EPERM both end as EC_PERMISSION_DENIED.
    for (auto const& row : table) {
        if (ec == boost::system::error_condition(row.condition, boost::system::generic_category()))
            return row.result;
    }
    return qm::EC_UNEXPECTED_ERROR;
}

boost::system::error_code nb_exception_to_error_code(std::exception const& e) noexcept
{
    // boost::filesystem::filesystem_error derives from system_error, so file errors keep their
    // code here. An exception of none of the types tested below, such as a plain
    // std::runtime_error, becomes EC_UNEXPECTED_ERROR.
    if (auto const* se = dynamic_cast<boost::system::system_error const*>(&e))
        return se->code();
    if (auto const* pe = dynamic_cast<nb_proto_exception_t const*>(&e))
        return qm::make_error_code(pe->code());
    if (auto const* ne = dynamic_cast<nb_exception_t const*>(&e))
        return ne->code();
    if (dynamic_cast<std::bad_alloc const*>(&e) != nullptr)
        return qm::make_error_code(qm::EC_NO_MEMORY);
    return qm::make_error_code(qm::EC_UNEXPECTED_ERROR);
}

qm::ErrorCode nb_exception_to_proto_error(std::exception const& e) noexcept
{
    return nb_error_code_to_proto_error(nb_exception_to_error_code(e));
}

boost::system::error_code nb_exception_ptr_to_error_code(std::exception_ptr const& p) noexcept
{
    // A null pointer means no error, the counterpart of the empty pointer
    // nb_error_code_to_exception_ptr returns for a success.
    if (!p)
        return qm::make_error_code(qm::EC_OK);
    try {
        // An exception_ptr can be looked into only by throwing it again; the handlers below sort
        // it by the same types as nb_exception_to_error_code.
        std::rethrow_exception(p);
    } catch (std::bad_alloc const&) {
        return qm::make_error_code(qm::EC_NO_MEMORY);
    } catch (boost::system::system_error const& e) {
        return e.code();
    } catch (nb_exception_t const& e) {
        return e.code();
    } catch (nb_proto_exception_t const& e) {
        return qm::make_error_code(e.code());
    } catch (...) {
    }
    return qm::make_error_code(qm::EC_UNEXPECTED_ERROR);
}

qm::ErrorCode nb_exception_ptr_to_proto_error(std::exception_ptr const& p) noexcept
{
    return nb_error_code_to_proto_error(nb_exception_ptr_to_error_code(p));
}

std::exception_ptr nb_error_code_to_exception_ptr(boost::system::error_code const& ec) noexcept
{
    if (!ec.failed())
        return {};
    try {
        return std::make_exception_ptr(boost::system::system_error(ec));
    } catch (...) {
        // Building the exception may itself fail, for instance for lack of memory; that failure is
        // then returned in place of the intended error.
        return std::current_exception();
    }
}

void nb_set_error_from_code(qm::Error& error, boost::system::error_code const& ec)
{
    // The code may lose detail in the table, but the text comes from the original error: EIO has
    // no row and is sent as EC_UNEXPECTED_ERROR, still with the system's message for it.
    error.set_code(nb_error_code_to_proto_error(ec));
    error.set_what(ec.message());
}

void nb_set_error_from_exception(qm::Error& error, std::exception const& e)
{
    error.set_code(nb_exception_to_proto_error(e));
    error.set_what(nb_exception_text(e));
}

// ---------------------------------------------------------------------------
// Texts

namespace {

// The cleaned text, or null when `w` has no "boost::" qualifier.
char const* clean_text(char const* w)
{
    using namespace boost::xpressive;
    // Longest leading namespace qualifier beginning with "boost::".
    static cregex const qualifier = bos >> "boost::" >> *(+_w >> "::");

    cmatch m;
    if (!regex_search(w, m, qualifier))
        return nullptr;

    // For "boost::filesystem::status: No such file" the match is the 19 characters up to "status",
    // which is followed by a single colon and so stays. The result points into the given text and
    // lives no longer than it.
    char const* rest = w + m.length(0);
    static char const dir_prefix[] = "boost::filesystem::directory_iterator::";
    static char const construct[] = "construct:";
    // A failed directory open reads "construct: ..." once the qualifier is gone, which tells a
    // reader little, so that word is replaced: "construct: No such file" becomes "opendir: No such
    // file".
    if (m.str(0) == dir_prefix && std::strncmp(rest, construct, sizeof construct - 1) == 0) {
        // The new text needs storage that outlives the call. Each thread has one buffer, and the
        // next such text on the same thread overwrites it, so callers have to copy the result
        // before asking again.
        thread_local std::string buffer;
        buffer.assign("opendir:").append(rest + sizeof construct - 1);
        return buffer.c_str();
    }
    return rest;
}

} // namespace

// Returns a pointer into the exception's own text or into the thread's buffer of clean_text, so it
// must be used or copied while the exception is alive.
char const* nb_exception_text(std::exception const& e) noexcept
{
    char const* w = e.what();
    // The regex may throw, which would end the process in a noexcept function; on a failure the
    // text is used uncleaned.
    try {
        if (char const* cleaned = clean_text(w))
            return cleaned;
    } catch (...) {
    }
    // Compares the exact type, so classes derived from std::bad_alloc keep their own text.
    if (typeid(e) == typeid(std::bad_alloc))
        return "Not enough memory";
    return w;
}

std::string nb_exception_ptr_text(std::exception_ptr const& p)
{
    if (!p)
        return nb_enum_text<qm::ErrorCode>(qm::EC_OK);
    try {
        std::rethrow_exception(p);
    } catch (std::exception const& e) {
        // The return type makes a std::string of it, so the result depends neither on the
        // exception nor on the thread's buffer.
        return nb_exception_text(e);
    } catch (qm::ErrorCode code) {
        // A bare ErrorCode can be thrown as well; it is no std::exception and needs its own
        // handler to show its name.
        return "ErrorCode: " + nb_enum_text<qm::ErrorCode>(code);
    } catch (...) {
    }
    return "Unexpected exception";
}

std::string nb_error_text(qm::Error const& error)
{
    // Presence decides, not content: a what that is set but empty is returned empty, and only an
    // unset one falls back to the text of the code.
    if (error.has_what())
        return error.what();
    return nb_enum_text<qm::ErrorCode>(error.code());
}
