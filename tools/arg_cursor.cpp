/*
 * Walks a verb's argument words one at a time, so each verb can try its options in turn and fall
 * through to an error for an unknown one. Every matcher consumes words only when it matches and
 * otherwise leaves the position unchanged. The first "--" ends option recognition for good.
 */
#include "arg_cursor.h"

#include <charconv>

#include "cli_error.h"

namespace ferrule::cli {

bool ArgCursor::at_option() {
    // Once "--" has been seen, nothing counts as an option again, so a later "--" comes back as an
    // operand.
    if (options_ended_ || at_end()) return false;
    if (peek() == "--") {
        options_ended_ = true;
        ++pos_;
        return false;
    }
    // A lone "-" is an operand.
    return peek().size() > 1 && peek().front() == '-';
}

bool ArgCursor::flag(std::string_view long_name, std::string_view short_name) {
    if (at_end()) return false;
    if (peek() == long_name || (!short_name.empty() && peek() == short_name)) {
        ++pos_;
        return true;
    }
    // "--swap=1" is reported here instead of falling through as an unknown option, while "--swapx"
    // simply does not match.
    if (peek().starts_with(long_name) && peek().substr(long_name.size()).starts_with('='))
        throw UsageError("option " + std::string(long_name) + " takes no value");
    return false;
}

std::string_view ArgCursor::next_value(std::string_view option) {
    if (at_end()) throw UsageError("option " + std::string(option) + " needs a value");
    return take();
}

std::optional<std::string_view> ArgCursor::value(std::string_view long_name,
                                                 std::string_view short_name) {
    if (at_end()) return std::nullopt;
    const std::string_view arg = peek();
    if (arg == long_name || (!short_name.empty() && arg == short_name)) {
        ++pos_;
        // The next word is the value whatever it looks like, so "-o --swap" writes to a file named
        // "--swap".
        return next_value(arg);
    }
    if (arg.starts_with(long_name) && arg.substr(long_name.size()).starts_with('=')) {
        ++pos_;
        return arg.substr(long_name.size() + 1);
    }
    // Attached short form: "-ofile" yields "file"; a bare "-o" was handled above.
    if (!short_name.empty() && arg.size() > short_name.size() && arg.starts_with(short_name)) {
        ++pos_;
        return arg.substr(short_name.size());
    }
    return std::nullopt;
}

std::optional<std::optional<std::string_view>> ArgCursor::optional_value(
    std::string_view long_name) {
    if (at_end()) return std::nullopt;
    const std::string_view arg = peek();
    if (arg == long_name) {
        ++pos_;
        return std::optional<std::string_view>{};
    }
    if (arg.starts_with(long_name) && arg.substr(long_name.size()).starts_with('=')) {
        ++pos_;
        return std::optional<std::string_view>{arg.substr(long_name.size() + 1)};
    }
    return std::nullopt;
}

std::optional<std::pair<std::string_view, std::string_view>> ArgCursor::two_values(
    std::string_view long_name) {
    if (at_end() || peek() != long_name) return std::nullopt;
    ++pos_;
    // pos_ already sits past the option name, so at least two words must remain.
    if (args_.size() - pos_ < 2)
        throw UsageError("option " + std::string(long_name) + " needs two values");
    const std::string_view first = take();
    return std::pair{first, take()};
}

bool wants_help(std::span<const std::string_view> args) {
    for (std::string_view arg : args) {
        if (arg == "--") return false;
        if (arg == "-h" || arg == "--help") return true;
    }
    return false;
}

std::optional<unsigned long long> parse_number(std::string_view text) {
    int base = 10;
    if (text.starts_with("0x") || text.starts_with("0X")) {
        base = 16;
        text.remove_prefix(2);
    }
    unsigned long long value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    // Refuses "", a lone "0x", a sign, trailing text such as "12k" and values beyond unsigned long
    // long; "0x1F" gives 31.
    if (text.empty() || error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

}  // namespace ferrule::cli
