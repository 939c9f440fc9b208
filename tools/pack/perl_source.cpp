/*
 * Reads facts from Perl source line by line without parsing it: the #! line's switches, where a
 * script's __END__ or __DATA__ section starts, and whether a module has a __DATA__ line. Matching
 * rests on word boundaries, a word character being a letter, digit or underscore.
 */
#include "perl_source.h"

#include <cctype>

namespace ferrule::pack {
namespace {

bool is_word_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// The token at the start of a line is exactly `word` (followed by nothing that continues it).
bool line_starts_with_word(std::string_view line, std::string_view word) {
    // The character after the word must not continue it: "__END__;" matches, "__END__x" does not;
    // lines are not trimmed, so the word must start the line.
    return line.starts_with(word) && (line.size() == word.size() || !is_word_char(line[word.size()]));
}

bool mentions_word(std::string_view text, std::string_view word) {
    // Each occurrence is tried and counts only with no word character on either side: "<DATA>"
    // counts, "MYDATA" does not.
    for (std::size_t at = text.find(word); at != std::string_view::npos; at = text.find(word, at + 1)) {
        const bool starts = at == 0 || !is_word_char(text[at - 1]);
        const std::size_t end = at + word.size();
        if (starts && (end == text.size() || !is_word_char(text[end]))) return true;
    }
    return false;
}

// `use utf8` as a statement somewhere in `code`.
bool says_use_utf8(std::string_view code) {
    for (std::size_t at = code.find("use utf8"); at != std::string_view::npos; at = code.find("use utf8", at + 1)) {
        const std::size_t end = at + 8;
        if ((at == 0 || !is_word_char(code[at - 1])) && (end == code.size() || !is_word_char(code[end]))) return true;
    }
    return false;
}

// The name after `package` at the start of a (trimmed) line, or empty.
std::string package_name(std::string_view line) {
    const std::size_t first = line.find_first_not_of(" \t");
    if (first == std::string_view::npos) return {};
    line.remove_prefix(first);
    if (!line_starts_with_word(line, "package")) return {};
    // 7 is the length of "package"; the name runs over word characters and colons, so "  package
    // Foo::Bar;" gives "Foo::Bar".
    line.remove_prefix(7);
    const std::size_t start = line.find_first_not_of(" \t");
    if (start == std::string_view::npos) return {};
    std::size_t end = start;
    while (end < line.size() && (is_word_char(line[end]) || line[end] == ':')) ++end;
    return std::string(line.substr(start, end - start));
}

}  // namespace

bool shebang_wants_taint(std::string_view source) {
    if (!source.starts_with("#!")) return false;
    std::string_view line = source.substr(0, source.find('\n'));
    // Switches follow the interpreter's name; only words that begin with '-' count.
    std::size_t at = line.find_first_of(" \t");
    while (at != std::string_view::npos) {
        const std::size_t start = line.find_first_not_of(" \t", at);
        if (start == std::string_view::npos) break;
        at = line.find_first_of(" \t", start);
        const std::string_view word = line.substr(start, at == std::string_view::npos ? at : at - start);
        // A switch has one leading '-', only perl switch characters after it, and a T: "-wT"
        // counts, "--T" does not; the first word, the interpreter, is never tested.
        if (word.starts_with('-') && !word.starts_with("--") &&
            word.substr(1).find_first_not_of("0123456789abcdfilnpsuwxCDEFIMSTUVWX") == std::string_view::npos &&
            word.find('T') != std::string_view::npos) {
            return true;
        }
    }
    return false;
}

std::vector<std::string> shebang_switches(std::string_view source) {
    std::vector<std::string> switches;
    if (!source.starts_with("#!")) return switches;
    const std::string_view line = source.substr(0, source.find('\n'));
    std::size_t at = line.find_first_of(" \t");
    while (at != std::string_view::npos) {
        // Here a carriage return also separates words, so a CRLF line end stays out of the last
        // switch.
        const std::size_t start = line.find_first_not_of(" \t\r", at);
        if (start == std::string_view::npos) break;
        at = line.find_first_of(" \t\r", start);
        const std::string_view word =
            line.substr(start, at == std::string_view::npos ? at : at - start);
        if (word.size() > 1 && word.starts_with('-') && !word.starts_with("--"))
            switches.emplace_back(word);
    }
    return switches;
}

std::optional<DataSection> find_data_section(std::string_view source) {
    bool in_pod = false;
    std::string package = "main";
    for (std::size_t at = 0; at < source.size();) {
        const std::size_t newline = source.find('\n', at);
        // For a last line without a newline, next is source.size(), so a marker there gives an
        // offset equal to the source's length.
        const std::size_t next = newline == std::string_view::npos ? source.size() : newline + 1;
        const std::string_view line = source.substr(at, next - at);
        if (in_pod) {
            in_pod = !line_starts_with_word(line, "=cut");
        } else if (line.size() > 1 && line[0] == '=' && std::isalpha(static_cast<unsigned char>(line[1]))) {
            in_pod = !line_starts_with_word(line, "=cut");
        } else if (line_starts_with_word(line, "__END__") || line_starts_with_word(line, "__DATA__")) {
            // __END__ always belongs to main, __DATA__ to the last package line before it; DATA
            // and use utf8 are sought only in the code before the marker line.
            const bool is_end = line.starts_with("__END__");
            const std::string_view code = source.substr(0, at);
            return DataSection{is_end ? "main" : package, next, mentions_word(code, "DATA"), !is_end,
                               says_use_utf8(code)};
        } else if (std::string name = package_name(line); !name.empty()) {
            package = std::move(name);
        }
        at = next;
    }
    return std::nullopt;
}

bool has_module_data_section(std::string_view source) {
    for (std::size_t at = 0; at < source.size();) {
        // Only __DATA__ at the start of a line counts, with no POD tracking; __END__ is not looked
        // for.
        if (line_starts_with_word(source.substr(at), "__DATA__")) return true;
        const std::size_t newline = source.find('\n', at);
        if (newline == std::string_view::npos) break;
        at = newline + 1;
    }
    return false;
}

}  // namespace ferrule::pack
