#include "framework/nb_log_quote.h"

#include "framework/nb_printable.h"

namespace {

// `text` in double quotes, '&' put before every '"' and '&' inside.
std::string ampersand_quoted(std::string const& text)
{
    std::string out;
    out.reserve(text.size() + 2);
    out += '"';
    for (char const c : text) {
        if (c == '"' || c == '&')
            out += '&';
        out += c;
    }
    out += '"';
    return out;
}

} // namespace

std::string nb_log_quoted(std::string const& text)
{
    // The escapes nb_printable writes hold neither '"' nor '&', and it passes
    // both unchanged, so the quoting after it stays unambiguous.
    return ampersand_quoted(nb_printable(text));
}

std::string nb_log_quoted(boost::filesystem::path const& path)
{
    return nb_log_quoted(path.string());
}

std::string nb_wire_quoted(std::string const& text)
{
    static char const hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size() + 2);
    out += '"';
    for (char const c : text) {
        auto const byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '&') {
            out += '&';
            out += c;
        } else if (byte < 0x20 || byte == 0x7f) {
            out += "\\x";
            out += hex[byte >> 4];
            out += hex[byte & 0xf];
        } else {
            out += c;
        }
    }
    out += '"';
    return out;
}

std::string nb_wire_quoted(boost::filesystem::path const& path)
{
    return nb_wire_quoted(path.string());
}
