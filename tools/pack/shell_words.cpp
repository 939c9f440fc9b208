/*
 * Splits text into words in one left-to-right scan. The scan builds the current word and records
 * in in_word whether a word has begun, so quotes alone still yield an empty word.
 */
#include "shell_words.h"

namespace ferrule::pack {

std::optional<std::vector<std::string>> split_shell_words(std::string_view text) {
    std::vector<std::string> words;
    std::string word;
    bool in_word = false;  // a word has begun (it may be empty: '')
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == ' ' || c == '\t' || c == '\n') {
            if (in_word) words.push_back(std::move(word));
            word.clear();
            in_word = false;
        } else if (c == '\'') {
            // Single quotes copy everything up to the next ' without change, and i jumps past it,
            // so no escape is seen inside.
            const std::size_t end = text.find('\'', i + 1);
            if (end == std::string_view::npos) return std::nullopt;
            word.append(text.substr(i + 1, end - i - 1));
            in_word = true;
            i = end;
        } else if (c == '"') {
            in_word = true;
            for (++i;; ++i) {
                if (i == text.size()) return std::nullopt;
                if (text[i] == '"') break;
                if (text[i] == '\\' && i + 1 < text.size() &&
                    std::string_view("$`\"\\\n").find(text[i + 1]) != std::string_view::npos) {
                    if (text[++i] != '\n') word += text[i];
                    continue;
                }
                word += text[i];
            }
        } else if (c == '\\') {
            // A trailing backslash with nothing to quote makes the whole split fail.
            if (i + 1 == text.size()) return std::nullopt;
            if (text[++i] != '\n') {
                word += text[i];
                in_word = true;
            }
        } else {
            word += c;
            in_word = true;
        }
    }
    if (in_word) words.push_back(std::move(word));
    return words;
}

}  // namespace ferrule::pack
