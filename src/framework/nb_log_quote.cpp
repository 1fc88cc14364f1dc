#include "framework/nb_log_quote.h"

std::string nb_log_quoted(std::string const& text)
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

std::string nb_log_quoted(boost::filesystem::path const& path)
{
    return nb_log_quoted(path.string());
}
