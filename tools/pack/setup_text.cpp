#include "setup_text.h"

#include "embedded_texts.h"
#include "setup_conditions.h"

#include <algorithm>
#include <iterator>
#include <stdexcept>

namespace ferrule::pack {

std::string perl_quote(std::string_view text) {
    std::string quoted = "'";
    for (char c : text) {
        if (c == '\\' || c == '\'') quoted += '\\';
        quoted += c;
    }
    return quoted + "'";
}

namespace {

// A line that holds only a comment (not a #line directive, nor the start of a section
// compiled on first use).
bool is_comment_line(std::string_view line) {
    const std::size_t first = line.find_first_not_of(' ');
    return first != std::string_view::npos && line[first] == '#' &&
           !line.substr(first).starts_with("#line") && !line.starts_with("#section ");
}

// The as_perl section's list of the directories perl puts in @INC by itself.
constexpr std::string_view builtin_inc_line = "my @builtin_inc = ();\n";

// The "#if NAME" blocks of setup.pl and when a bundle keeps each. The compiler checks this
// table against the names the build reads from setup.pl: adding a block there without a line
// here (or the other way round) does not build.
struct Condition {
    std::string_view name;
    bool (*wanted)(const SetupSettings&);
};
constexpr Condition conditions[] = {
    {"script_data", [](const SetupSettings& s) { return s.script_data.has_value(); }},
    {"pod_usage", [](const SetupSettings& s) { return s.pod_usage; }},
    {"tree_in_inc", [](const SetupSettings& s) { return s.tree_in_inc; }},
    {"native_inc", [](const SetupSettings& s) { return s.native_inc; }},
    {"perl_inc", [](const SetupSettings& s) { return !s.native_inc; }},
};
consteval bool conditions_match_setup_code() {
    if (std::size(conditions) != std::size(text::setup_conditions)) return false;
    for (const std::string_view name : text::setup_conditions) {
        if (std::find_if(std::begin(conditions), std::end(conditions),
                         [&](const Condition& c) { return c.name == name; }) == std::end(conditions)) {
            return false;
        }
    }
    return true;
}
static_assert(conditions_match_setup_code(), "setup.pl's #if names and the table above differ");

// setup.pl without the lines from "#if NAME" to "#endif" whose NAME the bundle has no use
// for, and without comment lines: perl's lexer skips a comment one character at a time.
// Each line left out becomes an empty line, so that line numbers stay those of setup.pl.

std::string setup_code_for(const SetupSettings& settings) {
    const std::string_view code = text::setup_code;
    std::string kept;
    kept.reserve(code.size());
    bool skipping = false;
    bool listed_builtin_inc = false;
    std::size_t start = 0;
    while (start < code.size()) {
        std::size_t end = code.find('\n', start);
        end = end == std::string_view::npos ? code.size() : end + 1;
        const std::string_view line = code.substr(start, end - start);
        start = end;
        if (line == builtin_inc_line) {
            kept += "my @builtin_inc = (";
            for (const std::string& dir : settings.builtin_inc) kept += perl_quote(dir) + ", ";
            kept += ");\n";
            listed_builtin_inc = true;
        } else if (line.starts_with("#if ")) {
            std::string_view name = line.substr(4);
            while (!name.empty() && (name.back() == '\n' || name.back() == ' ')) name.remove_suffix(1);
            const auto condition = std::find_if(std::begin(conditions), std::end(conditions),
                                                [&](const Condition& c) { return c.name == name; });
            skipping = !condition->wanted(settings);  // every name is in the table (checked above)
            kept += '\n';
        } else if (line.starts_with("#endif")) {
            skipping = false;
            kept += '\n';
        } else if (skipping || is_comment_line(line)) {
            kept += '\n';
        } else {
            kept += line;
        }
    }
    if (!listed_builtin_inc) throw std::logic_error("setup.pl: no line " + std::string(builtin_inc_line));
    return kept;
}

}  // namespace

std::string setup_text(const SetupSettings& settings) {
    // Only what is set: every line costs each start its compile.
    std::string text = settings.system_inc ? "my $system_inc = 1;\n" : "";
    // Read only by the INC method, which compiles later: package variables, set when not empty.
    if (!settings.with_data.empty()) {
        text += "%Ferrule::Setup::with_data = (";
        for (const std::string& name : settings.with_data) text += perl_quote(name) + " => 1, ";
        text += ");\n";
    }
    if (settings.script_data) {
        const SetupSettings::ScriptData& data = *settings.script_data;
        text += "my @script_data = (" + perl_quote(data.package) + ", " +
                perl_quote(data.script_entry) + ", " + std::to_string(data.offset) +
                (data.utf8 ? ", 1" : ", 0") + ");\n";
    }
    if (!settings.in_tree.empty()) {
        text += "%Ferrule::Setup::in_tree = (";
        for (const std::string& name : settings.in_tree) text += perl_quote(name) + " => 1, ";
        text += ");\n";
    }
    if (!settings.excluded.empty()) {  // read only by the missing-module hint, compiled later
        text += "%Ferrule::Setup::excluded = (";
        for (const auto& [name, pattern] : settings.excluded)
            text += perl_quote(name) + " => " + perl_quote(pattern) + ", ";
        text += ");\n";
    }
    if (settings.scripts.empty()) {
        text += "#line 1 \"ferrule-setup\"\n";
        text += setup_code_for(settings);
        return text;
    }
    // Several scripts: their table, and the code that runs the chosen one at the end of the
    // set-up code, where it has set up everything else (a single script's bundle has neither).
    text += "my @scripts = (";
    for (const SetupSettings::Script& script : settings.scripts) {
        text += "[" + perl_quote(script.entry) + ", " + perl_quote(script.name) + ", " +
                perl_quote(script.file_name) + ", " + (script.warnings ? "1" : "0");
        if (script.data) {
            text += ", " + perl_quote(script.data->package) + ", " +
                    std::to_string(script.data->offset) + (script.data->utf8 ? ", 1" : ", 0");
        }
        text += "], ";
    }
    text += ");\n#line 1 \"ferrule-setup\"\n";
    std::string code = setup_code_for(settings);
    constexpr std::string_view end_of_code = "\n1;\n__END__\n";
    const std::size_t end = code.find(end_of_code);
    if (end == std::string::npos) throw std::logic_error("setup.pl: no line 1; before __END__");
    // Its code up to its first "#section" line goes there; its sections, compiled on first
    // use, go with setup.pl's.
    std::string multi = "\n#line 1 \"ferrule-setup-scripts\"\n";
    std::string multi_sections;
    const std::string_view multi_code = text::multi_setup_code;
    for (std::size_t start = 0; start < multi_code.size();) {
        std::size_t line_end = multi_code.find('\n', start);
        line_end = line_end == std::string_view::npos ? multi_code.size() : line_end + 1;
        const std::string_view line = multi_code.substr(start, line_end - start);
        std::string& into =
            multi_sections.empty() && !line.starts_with("#section ") ? multi : multi_sections;
        into += is_comment_line(line) ? std::string_view("\n") : line;
        start = line_end;
    }
    constexpr std::string_view last_section = "\n#section end\n";
    const std::size_t sections_end = code.rfind(last_section);
    if (sections_end == std::string::npos) throw std::logic_error("setup.pl: no #section end");
    code.insert(sections_end + 1, multi_sections);
    code.insert(end, multi);
    // Pod::Usage reads the POD of the script that runs, not of a "*SCRIPTNAME".
    constexpr std::string_view named_script = "INC('*SCRIPTNAME')";
    const std::size_t at = code.find(named_script);
    if (at != std::string::npos) code.replace(at, named_script.size(), "$Ferrule::Setup::script");
    text += code;
    return text;
}

// One call with the table as a here-document: perl's lexer reads the lines as one string,
// where a call per shared object cost each start a compile of its arguments.
std::string dlmap_text(const std::vector<DlmapEntry>& entries) {
    constexpr std::string_view terminator = "FERRULE_DLMAP";
    std::string text = "Ferrule::Setup::xs_table(<<'" + std::string(terminator) + "');\n";
    const auto field = [&](std::string_view value) {
        if (value.find_first_of("\t\n") != std::string_view::npos) {
            throw std::invalid_argument("a shared object's name holds a tab or a line end: " + std::string(value));
        }
        text += '\t';
        text += value;
    };
    for (const DlmapEntry& e : entries) {
        const std::size_t line = text.size();
        field(e.module);
        field(e.entry);
        field(e.digest);
        field(e.bootstrap_entry);
        for (const auto& [entry, digest] : e.libraries) {
            field(entry);
            field(digest);
        }
        text.erase(line, 1);  // no tab before the first field
        text += '\n';
    }
    return text + std::string(terminator) + "\n";
}

}  // namespace ferrule::pack
