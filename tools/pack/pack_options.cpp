#include "pack_options.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <functional>
#include <map>

namespace ferrule::pack {
namespace {

constexpr std::string_view help_text =
    R"(Usage: ferrule pack [options] SCRIPT [-o OUT]
       ferrule pack --shared -o FILE [options] MODULE...

Packs a Perl program and everything it loads into one executable: the launcher, an archive
of the script, its modules, their shared objects and the Perl library, and a trailer.

What goes in:
  -o, --output OUT        the executable to write (default: SCRIPT without .pl)
  -M, --module MODULE     add MODULE and what it loads (repeatable)
  -I, --lib DIR           search DIR for modules first (repeatable)
  -a, --addfile FILE[=NAME]
                          add a data file, read by the program with Ferrule::read_file(NAME)
                          or Ferrule::extract_file(NAME) (a path); NAME defaults to FILE
      --module-data MODULE
                          also carry the non-Perl files beside a top-level MODULE (Foo.pm);
                          those of a module's own Foo/Bar/ tree and of the directory it
                          stands in travel by default, and the module then runs from the
                          bundle's module tree, written once to disk
      --only-loaded       from the program's own library directories (-I, `use lib`) carry
                          only the modules it loads; by default all their modules travel,
                          for plugins and classes it names at run time
  -x, --run               also run the script once to find modules it loads at run time
      --xargs=ARGS        arguments for that run, split at white space
      --no-scan           skip the static scan of the script and of the modules it loads
                          (Module::ScanDeps and the packer's own) and the companion rules
      --no-companions     skip the companion rules: the modules (and files) that modules
                          such as Encode, DateTime::TimeZone, DBI or Mojolicious pick at
                          run time from tables of their own
      --encodings=LIST    Encode's encoding modules to carry besides those of the encodings
                          the code names literally: default (Encode::Byte for the
                          single-byte code pages, Encode::Unicode for UTF-16/32), all
                          (the CJK tables too, about 2.4 MB compressed), none, or encoding
                          and Encode:: module names, comma-separated (default,cp932 adds)
      --all-timezones     carry every DateTime::TimeZone zone, not only those the code
                          names (for time_zone => 'local', the zone of this machine)
      --allow-missing     pack even when a module cannot be found
      --system-inc        let the program load modules the bundle lacks from the @INC of
                          the machine it runs on (by default it sees only the bundle)
      --no-libperl        leave out the Perl library (found at run time through the
                          run-library directory, FERRULE_LIBPERL or the perl on PATH)
      --libperl FILE      carry FILE as the Perl library
      --perl PERL         the perl that finds the dependencies (default: perl)
      --launcher FILE     the launcher to put first (default: ferrule-launcher beside ferrule)
      --shared            write a shared bundle of the MODULEs for --use and Ferrule::_use

How the program runs:
      --clean             write temporary files per process and remove them at exit
      --taint             run with taint checks (also when the script's #! line has -T)
      --dependent         let the interpreter read sitecustomize.pl
      --debug[=OPTIONS]   run under the Perl debugger, with PERLDB_OPTS=OPTIONS
      --tmpdir DIR        base of the temporary directories (instead of TMPDIR or /tmp)
      --runlib DIR        run-library directory, absolute or relative to the executable
      --use FILE          attach the shared bundle FILE at start (repeatable)

Product record (%Ferrule::version):
      --product-version A.B.C.D
      --copyright TEXT
      --caption TEXT
      --suffix TEXT
      --info KEY=VALUE    (repeatable)

Archive:
      --compress[=LEVEL]  compress every entry (zlib level 1-9, default 6)
      --no-compress       store every entry (default: compress only the shared objects)
      --envelope          mask the archive (the output then differs on every run)
      --scramble          scramble entry names and contents

  -v, --verbose           list every entry with its size
  -h, --help              this help
      --version           the packer's version

The same inputs give a byte-identical executable (except with --envelope).
)";

[[noreturn]] void fail(const std::string& message) { throw PackError(message); }

std::uint32_t parse_u32(std::string_view text, std::string_view what) {
    std::uint32_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size())
        fail("invalid " + std::string(what) + " '" + std::string(text) + "'");
    return value;
}

std::array<std::uint32_t, 4> parse_product_version(const std::string_view whole) {
    std::array<std::uint32_t, 4> parts{};
    std::size_t index = 0;
    std::string_view text = whole;
    while (true) {
        if (index == parts.size()) fail("invalid product version '" + std::string(whole) + "' (at most A.B.C.D)");
        const std::size_t dot = text.find('.');
        parts[index++] = parse_u32(text.substr(0, dot), "product version part");
        if (dot == std::string_view::npos) break;
        text.remove_prefix(dot + 1);
    }
    return parts;
}

std::vector<std::string> split_words(std::string_view text) {
    std::vector<std::string> words;
    std::size_t at = 0;
    while (true) {
        at = text.find_first_not_of(" \t\n", at);
        if (at == std::string_view::npos) return words;
        const std::size_t end = std::min(text.find_first_of(" \t\n", at), text.size());
        words.emplace_back(text.substr(at, end - at));
        at = end;
    }
}

bool is_module_name(std::string_view name) {
    if (name.empty() || name.starts_with(':') || name.ends_with(':')) return false;
    for (char c : name) {
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == ':')) return false;
    }
    return name.find(":::") == std::string_view::npos;
}

ProductInfo& product(PackOptions& options) {
    if (!options.product) options.product.emplace();
    return *options.product;
}

}  // namespace

std::string_view pack_help() { return help_text; }

PackOptions parse_pack_options(std::span<const std::string_view> args) {
    PackOptions options;
    std::vector<std::string> operands;

    using Handler = std::function<void(std::string_view)>;
    // Options that take a value: long name, short letter (or 0), handler.
    const std::map<std::string_view, std::pair<char, Handler>> with_value = {
        {"output", {'o', [&](std::string_view v) { options.output = v; }}},
        {"module", {'M', [&](std::string_view v) {
             if (!is_module_name(v)) fail("invalid module name '" + std::string(v) + "'");
             options.modules.emplace_back(v);
         }}},
        {"module-data", {0, [&](std::string_view v) {
             if (!is_module_name(v)) fail("invalid module name '" + std::string(v) + "'");
             options.module_data.emplace_back(v);
         }}},
        {"lib", {'I', [&](std::string_view v) { options.include_dirs.emplace_back(v); }}},
        {"addfile", {'a', [&](std::string_view v) {
             const std::size_t eq = v.find('=');
             DataFile file{std::string(v.substr(0, eq)),
                           std::string(eq == std::string_view::npos ? v : v.substr(eq + 1))};
             if (file.path.empty() || file.name.empty() || file.name.starts_with('/') ||
                 ("/" + file.name + "/").find("/../") != std::string::npos)
                 fail("invalid data file '" + std::string(v) + "' (FILE[=NAME], NAME relative)");
             options.data_files.push_back(std::move(file));
         }}},
        {"xargs", {0, [&](std::string_view v) { options.run_arguments = split_words(v); }}},
        {"encodings", {0, [&](std::string_view v) {
             // The probe checks the names against Encode's tables.
             const bool valid = !v.empty() && !v.starts_with(',') && !v.ends_with(',') &&
                                v.find(",,") == std::string_view::npos &&
                                std::all_of(v.begin(), v.end(), [](char c) {
                                    return std::isalnum(static_cast<unsigned char>(c)) || std::string_view("_:.+-,").find(c) != std::string_view::npos;
                                });
             if (!valid) fail("invalid --encodings '" + std::string(v) + "' (default, all, none or NAME,...)");
             options.encodings = v;
         }}},
        {"libperl", {0, [&](std::string_view v) { options.libperl = v; }}},
        {"perl", {0, [&](std::string_view v) { options.perl = v; }}},
        {"launcher", {0, [&](std::string_view v) { options.launcher = v; }}},
        {"tmpdir", {0, [&](std::string_view v) { options.tmpdir = v; }}},
        {"runlib", {0, [&](std::string_view v) { options.runlib = v; }}},
        {"use", {0, [&](std::string_view v) {
             if (v.empty()) fail("--use needs a file name");
             options.use.emplace_back(v);
         }}},
        {"product-version", {0, [&](std::string_view v) { product(options).version = parse_product_version(v); }}},
        {"copyright", {0, [&](std::string_view v) { product(options).copyright = v; }}},
        {"caption", {0, [&](std::string_view v) { product(options).caption = v; }}},
        {"suffix", {0, [&](std::string_view v) { product(options).suffix = v; }}},
        {"info", {0, [&](std::string_view v) {
             const std::size_t eq = v.find('=');
             if (eq == 0 || eq == std::string_view::npos || v.find(';') != std::string_view::npos)
                 fail("invalid --info '" + std::string(v) + "' (KEY=VALUE without ';')");
             product(options).info.emplace_back(v.substr(0, eq), v.substr(eq + 1));
         }}},
    };
    const std::map<std::string_view, std::pair<char, std::function<void()>>> flags = {
        {"run", {'x', [&] { options.run_script = true; }}},
        {"verbose", {'v', [&] { options.verbose = true; }}},
        {"help", {'h', [&] { options.help = true; }}},
        {"version", {0, [&] { options.version = true; }}},
        {"clean", {0, [&] { options.clean = true; }}},
        {"taint", {0, [&] { options.taint = true; }}},
        {"dependent", {0, [&] { options.dependent = true; }}},
        {"no-compress", {0, [&] { options.compression = Compression::none; }}},
        {"envelope", {0, [&] { options.envelope = true; }}},
        {"scramble", {0, [&] { options.scramble = true; }}},
        {"no-libperl", {0, [&] { options.carry_libperl = false; }}},
        {"system-inc", {0, [&] { options.system_inc = true; }}},
        {"allow-missing", {0, [&] { options.allow_missing = true; }}},
        {"no-scan", {0, [&] { options.static_scan = false; }}},
        {"no-companions", {0, [&] { options.companions = false; }}},
        {"only-loaded", {0, [&] { options.own_library = false; }}},
        {"all-timezones", {0, [&] { options.all_timezones = true; }}},
        {"shared", {0, [&] { options.shared = true; }}},
    };

    bool options_ended = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string_view arg = args[i];
        if (options_ended || arg == "-" || !arg.starts_with('-')) {
            operands.emplace_back(arg);
            continue;
        }
        if (arg == "--") {
            options_ended = true;
            continue;
        }
        auto next_value = [&](std::string_view option) -> std::string_view {
            if (i + 1 >= args.size()) fail(std::string(option) + " needs a value");
            return args[++i];
        };
        if (arg.starts_with("--")) {
            const std::string_view body = arg.substr(2);
            const std::size_t eq = body.find('=');
            const std::string_view name = body.substr(0, eq);
            const std::optional<std::string_view> inline_value =
                eq == std::string_view::npos ? std::nullopt : std::optional(body.substr(eq + 1));
            if (name == "debug") {
                options.debug = std::string(inline_value.value_or(""));
            } else if (name == "compress") {
                options.compression = Compression::all;
                if (inline_value) {
                    const std::uint32_t level = parse_u32(*inline_value, "compression level");
                    if (level < 1 || level > 9) fail("the compression level must be 1 to 9");
                    options.compress_level = static_cast<int>(level);
                }
            } else if (auto v = with_value.find(name); v != with_value.end()) {
                v->second.second(inline_value ? *inline_value : next_value(arg));
            } else if (auto f = flags.find(name); f != flags.end() && !inline_value) {
                f->second.second();
            } else {
                fail("unknown option '" + std::string(arg) + "' (see ferrule pack --help)");
            }
            continue;
        }
        // Short options: "-o OUT", "-oOUT", "-v", "-x".
        const char letter = arg[1];
        bool known = false;
        for (const auto& [name, entry] : with_value) {
            if (entry.first == letter) {
                known = true;
                entry.second(arg.size() > 2 ? arg.substr(2) : next_value(arg));
            }
        }
        for (const auto& [name, entry] : flags) {
            if (entry.first == letter && arg.size() == 2) {
                known = true;
                entry.second();
            }
        }
        if (!known) fail("unknown option '" + std::string(arg) + "' (see ferrule pack --help)");
    }

    if (options.help || options.version) return options;
    if (options.shared) {
        if (operands.empty()) fail("--shared needs at least one MODULE");
        if (options.output.empty()) fail("--shared needs -o FILE");
        for (const std::string& module : operands) {
            if (!is_module_name(module)) fail("invalid module name '" + module + "'");
        }
        options.shared_modules = std::move(operands);
        return options;
    }
    if (operands.empty()) fail("no script given (see ferrule pack --help)");
    if (operands.size() > 1) fail("one script only; unexpected '" + operands[1] + "'");
    options.script = operands.front();
    return options;
}

}  // namespace ferrule::pack
