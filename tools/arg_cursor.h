// A small cursor over a verb's arguments that recognises the option forms the verbs accept:
// "--name", "--name=VALUE", "--name VALUE", "-x VALUE", "-xVALUE", and "--" ending the options.
#ifndef FERRULE_TOOLS_ARG_CURSOR_H
#define FERRULE_TOOLS_ARG_CURSOR_H

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace ferrule::cli {

class ArgCursor {
public:
    explicit ArgCursor(std::span<const std::string_view> args) : args_(args) {}

    bool at_end() const { return pos_ == args_.size(); }

    // True when the current argument is an option; swallows a "--" and returns false from
    // then on, so that later arguments starting with '-' are operands.
    bool at_option();

    // Consumes a flag without a value.
    bool flag(std::string_view long_name, std::string_view short_name = {});

    // Consumes an option with a required value; throws UsageError when the value is missing.
    std::optional<std::string_view> value(std::string_view long_name,
                                          std::string_view short_name = {});

    // Consumes "--name" (empty value) or "--name=VALUE"; the value cannot be a separate word.
    std::optional<std::optional<std::string_view>> optional_value(std::string_view long_name);

    // Consumes "--name A B".
    std::optional<std::pair<std::string_view, std::string_view>> two_values(
        std::string_view long_name);

    // The current argument, consumed.
    std::string_view take() { return args_[pos_++]; }
    std::string_view peek() const { return args_[pos_]; }

private:
    std::string_view next_value(std::string_view option);

    std::span<const std::string_view> args_;
    std::size_t pos_ = 0;
    bool options_ended_ = false;
};

// True when "-h" or "--help" appears before any "--".
bool wants_help(std::span<const std::string_view> args);

// Parses a whole decimal (or 0x-prefixed hexadecimal) number; nullopt when it is not one.
std::optional<unsigned long long> parse_number(std::string_view text);

}  // namespace ferrule::cli

#endif
