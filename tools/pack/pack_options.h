// The command line of `ferrule pack`.
#ifndef FERRULE_PACK_PACK_OPTIONS_H
#define FERRULE_PACK_PACK_OPTIONS_H

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ferrule::pack {

// A failure of the packer: one line for the user, exit status 1.
struct PackError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct DataFile {
    std::string path;  // file on this machine
    std::string name;  // name the program reads it by
};

// The product record "*" and what fills it.
struct ProductInfo {
    std::array<std::uint32_t, 4> version{};  // major, minor, release, build
    std::string copyright;
    std::string caption;
    std::string suffix;
    std::vector<std::pair<std::string, std::string>> info;  // key=value pairs, in order
};

// Which entries are stored zlib-compressed.
enum class Compression {
    shared_objects,  // the default: libperl.so and other shared objects, which are unpacked once
    all,
    none,
};

struct PackOptions {
    std::string script;                       // the program (empty with --shared)
    std::vector<std::string> scripts;         // every script given (several: one executable runs
                                              // each, chosen by the name it is called by)
    bool shared = false;                      // build a shared bundle of `shared_modules`
    std::vector<std::string> shared_modules;
    std::string output;                       // empty: derived from the script's name
    std::vector<std::string> modules;         // -M
    std::vector<std::string> excluded;        // -X: module names, Foo/Bar.pm, Foo::*, Foo::**
    std::vector<std::string> include_dirs;    // -I
    std::vector<DataFile> data_files;         // -a
    std::vector<std::string> module_data;     // --module-data
    bool run_script = false;                  // -x
    std::vector<std::string> run_arguments;   // --xargs
    std::string run_output;                   // --xout: the run's output (empty: standard error)
    bool run_may_fail = false;                // --xallow-fail
    bool compile = true;                      // --no-compile: false
    bool verbose = false;
    bool help = false;
    bool version = false;

    bool clean = false;
    bool taint = false;
    bool dependent = false;
    std::optional<std::string> debug;
    std::optional<std::string> tmpdir;
    std::optional<std::string> runlib;
    std::vector<std::string> use;
    std::optional<ProductInfo> product;

    Compression compression = Compression::shared_objects;
    int compress_level = 6;
    bool envelope = false;
    bool scramble = false;

    bool carry_libperl = true;
    bool prebind = true;                      // --no-prebind: carry the Perl library unchanged
    std::string libperl;                      // empty: the target perl's own library
    std::string launcher;                     // empty: ferrule-launcher beside ferrule
    bool static_perl = false;                 // the launcher with the Perl library linked in
    bool system_inc = false;
    bool native_inc = false;  // the runtime's @INC hook (--native-inc)
    bool allow_missing = false;
    bool static_scan = true;
    bool companions = true;                   // --no-companions: false
    bool own_library = true;                  // --only-loaded: false
    std::string encodings = "default";        // --encodings
    bool all_timezones = false;
    std::string perl = "perl";
};

// Throws cli::UsageError (exit status 2, as for every verb) for anything it cannot accept.
PackOptions parse_pack_options(std::span<const std::string_view> args);

// The words of FERRULE_PACK_OPTS (`environment_value`), split as a shell would, in front of
// the command line's `args`, so that the command line has the last word. Throws
// cli::UsageError for an unclosed quote.
std::vector<std::string> with_default_options(const char* environment_value,
                                              std::span<const std::string_view> args);

std::string_view pack_help();

// The name a script of several is run by: its file name without .pl or .PL.
std::string script_short_name(const std::string& path);

}  // namespace ferrule::pack

#endif
