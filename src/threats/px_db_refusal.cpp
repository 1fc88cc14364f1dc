#include "threats/px_db_refusal.h"

#include <cerrno>

#include <boost/system/error_code.hpp>

#include "framework/nb_error.h"
#include "threats/px_sqlite.h"

namespace {

// A failure's text without the SQLite call that met it: out of
// "'<call>' -> (result code 0x<hex>: <message>)[: <more>]" what follows the
// parenthesis (the holder of a lock, say), else SQLite's message; "" when
// the text is not of that form.
std::string without_call(std::string const& text)
{
    std::string const mark = "' -> (result code 0x";
    std::string::size_type const at = text.find(mark);
    if (text.empty() || text[0] != '\'' || at == std::string::npos)
        return {};
    std::string::size_type const colon = text.find(": ", at);
    std::string::size_type const close = text.find(')', at);
    if (colon == std::string::npos || close == std::string::npos || close < colon)
        return {};
    if (text.compare(close + 1, 2, ": ") == 0 && close + 3 < text.size())
        return text.substr(close + 3);
    return text.substr(colon + 2, close - colon - 2);
}

}  // namespace

std::string px_db_refusal_text(std::string const& shown, bool there, std::exception const& e)
{
    std::string why;
    if (auto const* db = dynamic_cast<px_db_error_t const*>(&e)) {
        boost::system::error_code const& code = db->code();
        if (code.category() == boost::system::generic_category() || code.category() == boost::system::system_category()) {
            why = code.message();
            if (code.value() == ENOSPC || code.value() == EDQUOT)
                why += there ? " (the disk of var_lib_dir is full: the database stays there as it is, and is "
                               "opened again once there is room)"
                             : " (the disk of var_lib_dir is full: the database is made once there is room)";
            else if (code.value() == EMFILE || code.value() == ENFILE)
                why += " (no file descriptor left: the database is opened again once one is free)";
        } else {
            why = without_call(e.what());
        }
    }
    if (why.empty())
        why = nb_exception_text(e);
    return "database " + shown + (there ? " cannot be opened now: " : " cannot be made now: ") + why;
}
