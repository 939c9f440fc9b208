/*
 * Escapes bytes one at a time, so bytes from 0x80 upward, such as UTF-8, pass through unchanged;
 * quoted does not escape quotes.
 */
#include "message_text.h"

#include <cstdio>

namespace ferrule::cli {

std::string escaped(std::string_view text) {
    std::string out;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '\n') {
            out += "\\n";
        } else if (c == '\t') {
            out += "\\t";
        } else if (byte < 0x20 || byte == 0x7f) {
            char escaped[5];
            // Five bytes hold the four characters of \xHH and the terminator.
            std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
            out += escaped;
        } else {
            out += c;
        }
    }
    return out;
}

std::string quoted(std::string_view text) { return "'" + escaped(text) + "'"; }

}  // namespace ferrule::cli
