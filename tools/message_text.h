// Names and paths quoted for one-line diagnostics: control bytes are escaped so that a
// message stays on one line whatever bytes an entry name holds.
#ifndef FERRULE_TOOLS_MESSAGE_TEXT_H
#define FERRULE_TOOLS_MESSAGE_TEXT_H

#include <string>
#include <string_view>

namespace ferrule::cli {

// `text` with control bytes and DEL written as \n, \t or \xHH.
std::string escaped(std::string_view text);

// escaped(text) in single quotes.
std::string quoted(std::string_view text);

}  // namespace ferrule::cli

#endif
