#include "setup_text.h"

#include "embedded_texts.h"

namespace ferrule::pack {

std::string perl_quote(std::string_view text) {
    std::string quoted = "'";
    for (char c : text) {
        if (c == '\\' || c == '\'') quoted += '\\';
        quoted += c;
    }
    return quoted + "'";
}

std::string setup_text(const SetupSettings& settings) {
    std::string text = "my $system_inc = " + std::string(settings.system_inc ? "1" : "0") + ";\n";
    text += "my $pod_usage = " + std::string(settings.pod_usage ? "1" : "0") + ";\n";
    text += "my %with_data = (";
    for (const std::string& name : settings.with_data) text += perl_quote(name) + " => 1, ";
    text += ");\nmy @script_data = (";
    if (settings.script_data) {
        const SetupSettings::ScriptData& data = *settings.script_data;
        text += perl_quote(data.package) + ", " + perl_quote(data.script_entry) + ", " +
                std::to_string(data.offset);
    }
    text += ");\nmy @share = (";
    if (!settings.share_files.empty()) {
        text += perl_quote(settings.share_digest);
        for (const std::string& name : settings.share_files) text += ", " + perl_quote(name);
    }
    text += ");\nmy %module_data = (";
    for (const auto& [name, data] : settings.module_data) {
        text += perl_quote(name) + " => [" + perl_quote(data.digest);
        for (const std::string& file : data.files) text += ", " + perl_quote(file);
        text += "], ";
    }
    text += ");\n#line 1 \"ferrule-setup\"\n";
    text += text::setup_code;
    return text;
}

std::string dlmap_text(const std::vector<DlmapEntry>& entries) {
    std::string text;
    for (const DlmapEntry& e : entries) {
        text += "Ferrule::Setup::xs(" + perl_quote(e.module) + ", " + perl_quote(e.entry) + ", " +
                perl_quote(e.digest) + ", " + perl_quote(e.bootstrap_entry);
        for (const auto& [entry, digest] : e.libraries) {
            text += ", [" + perl_quote(entry) + ", " + perl_quote(digest) + "]";
        }
        text += ");\n";
    }
    return text;
}

}  // namespace ferrule::pack
