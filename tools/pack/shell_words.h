// Splits a text into words as a POSIX shell does, without expansions: for --xargs and
// FERRULE_PACK_OPTS.
#ifndef FERRULE_PACK_SHELL_WORDS_H
#define FERRULE_PACK_SHELL_WORDS_H

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ferrule::pack {

// Words are separated by blanks (space, tab, newline). 'single quotes' keep every character;
// "double quotes" keep every character but \ before $ ` " \ or a newline, which it quotes
// (\ and newline vanish); outside quotes \ quotes the next character (\ and newline vanish).
// '' and "" make an empty word. nullopt when a quote is not closed or the text ends in a lone \.
std::optional<std::vector<std::string>> split_shell_words(std::string_view text);

}  // namespace ferrule::pack

#endif
