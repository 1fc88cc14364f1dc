// A message in single-line protocol-buffer text format, as the tools print
// and journal it. Header-only: every tool is built on its own.
#pragma once

#include <string>

#include <google/protobuf/message.h>
#include <google/protobuf/text_format.h>

// The message's fields on one line, without the printer's trailing space.
inline std::string one_line(google::protobuf::Message const& message)
{
    google::protobuf::TextFormat::Printer printer;
    printer.SetSingleLineMode(true);
    std::string text;
    printer.PrintToString(message, &text);
    while (!text.empty() && text.back() == ' ')
        text.pop_back();
    return text;
}
