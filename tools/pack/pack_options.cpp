/*
 * Turns the pack command line into PackOptions. A table maps each long option name, with an
 * optional letter, to a handler that checks and stores its value. An ArgCursor walks the words,
 * and words that are not options become operands. After the loop the operands are checked per
 * mode: module names for --shared, otherwise scripts whose short names must differ. The help text,
 * the prepending of FERRULE_PACK_OPTS words and a "did you mean" hint for mistyped long options
 * are also provided here. Every error is thrown as a UsageError through fail.
 */
#include "pack_options.h"
#include "module_patterns.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <functional>
#include <map>
#include <optional>

#include "../arg_cursor.h"
#include "../cli_error.h"
#include "data_files.h"
#include "shell_words.h"

namespace ferrule::pack {
namespace {

// Printed as it stands by pack_help. The list of options is kept separately from the table in
// parse_pack_options, so a new option needs an entry in both.
constexpr std::string_view help_text =
    R"(Usage: ferrule pack [options] SCRIPT [-o OUT]
       ferrule pack [options] SCRIPT SCRIPT... [-o OUT]
       ferrule pack --shared -o FILE [options] MODULE...

Packs a Perl program and everything it loads into one executable: the launcher, an archive
of the script, its modules, their shared objects and the Perl library, and a trailer.

What goes in:
  -o, --output OUT        the executable to write (default: SCRIPT without .pl)
  -M, --module MODULE     add MODULE and what it loads (repeatable); also Foo/Bar.pm,
                          'Foo::*' (the modules directly under Foo::) and 'Foo::**'
                          (every module under Foo::), found in the -I directories and @INC
  -X, --exclude MODULE    leave out MODULE and what only it pulls in (repeatable; the same
                          forms as -M, matched against the modules the program loads); a
                          module that another module still needs stays (-v says which);
                          the program then fails as perl does ("Can't locate ...") if it
                          loads MODULE
  -I, --lib DIR           search DIR for modules first (repeatable)
  -a, --addfile FILE[=NAME]
                          add a data file, or a directory's files (as NAME/...), read by the
                          program with Ferrule::read_file(NAME) or Ferrule::extract_file(NAME)
                          (a path); NAME defaults to FILE (without a leading /), and is the
                          name `ferrule list` shows; pp's FILE;NAME works too
      --module-data MODULE
                          also carry the non-Perl files beside a top-level MODULE (Foo.pm);
                          those of a module's own Foo/Bar/ tree and of the directory it
                          stands in travel by default, and the module then runs from the
                          bundle's module tree, written once to disk
      --only-loaded       from the program's own library directories (-I, `use lib`) carry
                          only the modules it loads; by default all their modules travel,
                          for plugins and classes it names at run time
  -x, --run               also run the script once to find modules it loads at run time;
                          its output goes to standard error, standard input reaches it, and
                          the pack fails when it exits non-zero or dies
      --xargs=ARGS        arguments for that run, split as a shell would ('a b' c: two)
      --xout FILE         write the run's output (standard output and error) to FILE
      --xallow-fail       pack even when the run exits non-zero or dies
      --no-compile        do not compile the script while packing (for BEGIN blocks that
                          cannot run here): its modules come from the static scan alone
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
      --no-prebind        carry the Perl library unchanged; by default its references to its
                          own functions and data are bound when packing (as if linked with
                          -Bsymbolic), which saves about 1.6M instructions at every start,
                          but other libraries can then no longer interpose its functions
      --perl PERL         the perl that finds the dependencies (default: perl)
      --launcher FILE     the launcher to put first (default: ferrule-launcher beside ferrule,
                          or in ../lib/ferrule/ from it once installed)
      --static-perl       use the launcher with the Perl library linked in
                          (ferrule-launcher-static, built from the machine's libperl.a):
                          no Perl library is carried, written to disk or loaded at start,
                          so start-up is perl's own; FERRULE_LIBPERL, --libperl and the
                          run-library search do not apply, and the program runs the Perl
                          that ferrule was built with (its XS modules must be built for it)
      --shared            write a shared bundle of the MODULEs for --use and Ferrule::_use

How the program runs:
      --clean             write temporary files per process and remove them at exit
      --taint             run with taint checks (also when the script's #! line has -T)
      --dependent         let the interpreter read sitecustomize.pl
      --debug[=OPTIONS]   run under the Perl debugger, with PERLDB_OPTS=OPTIONS
      --tmpdir DIR        base of the temporary directories (instead of TMPDIR or /tmp)
      --runlib DIR        run-library directory, absolute or relative to the executable
      --use FILE          attach the shared bundle FILE at start (repeatable)
      --native-inc        serve modules through the launcher's own @INC hook (in C)
                          instead of the set-up code's Perl one, which is then compiled
                          only when needed (a module the bundle lacks goes to a short path
                          of its own; Pod::Usage and the modules that run from the module
                          tree compile it): 0.5M to 0.9M fewer instructions for programs
                          that load modules; what the program sees is the same

Product record (%Ferrule::version):
      --product-version A.B.C.D
      --copyright TEXT
      --caption TEXT
      --suffix TEXT
      --info KEY=VALUE    (repeatable)

Archive:
      --compress[=LEVEL]  compress every entry (level 1-9, default 6)
      --no-compress       store every entry (default: compress only the shared objects)
      --envelope          mask the archive (the output then differs on every run)
      --scramble          scramble entry names and contents

  -v, --verbose           say each phase as it starts (static scan, compile trace, run
                          trace, assembling, writing), the scan's notes and every entry
  -h, --help              this help
      --version           the packer's version

Several scripts: each is found out as if packed alone, and every module travels once. The
executable runs the script named by the name it is called by (its file name with or
without .pl: `ln -s tools a; ./a` runs a.pl), or else by its first argument, which is
taken off @ARGV (`./tools a ARGS`); with neither it lists its scripts on standard error and
exits 2. No two scripts may have the same name; a #! line may have only -w and -T (-T:
the executable runs every script with taint checks); --debug takes one script. Default
output: the first SCRIPT.

Default options can be put in the environment variable FERRULE_PACK_OPTS (split as a shell
would); they come before the command line's, which has the last word.

The packer writes only to standard error: the summary line, warnings that matter (a module
left out under --allow-missing, a file loaded by its path and not bundled, Module::ScanDeps
missing) and, on a terminal, a progress line when a pack takes over a second.

The same inputs give a byte-identical executable (except with --envelope). What the static
scan found in each file is kept in $XDG_CACHE_HOME/ferrule/scan/ (~/.cache/ferrule/scan/),
keyed by the file's bytes; FERRULE_SCAN_CACHE=0 turns it off.

At run time, the packed program reads: FERRULE_TMPDIR=DIR, the base of its temporary and
cache directories, over TMPDIR and over --tmpdir; FERRULE_CLEAN=1, a run as with --clean
(everything written into the per-process directory, removed at exit; the per-user cache
is neither read nor written); FERRULE_DEBUG=1, each start-up step on standard error
("ferrule: ..."): the Perl library and where it came from, the cache directory, each
module served from the bundle, each shared object and where it was loaded from. A script
knows it runs packed by $Ferrule::VERSION. `ferrule cache` shows and cleans the cache.
)";

// A command line the packer cannot accept: the usage errors of every verb (exit 2).
[[noreturn]] void fail(const std::string& message) { throw cli::UsageError(message); }

// " (did you mean --NAME?)" for the long option nearest to a mistyped one, or nothing.
std::string closest_option(std::string_view arg, const std::vector<std::string_view>& names) {
    // Only long options get a suggestion; a mistyped single-letter option gets none.
    if (!arg.starts_with("--")) return {};
    // Drops the "--" and anything from '=' on, so "--outptu=x" is compared as "outptu".
    const std::string_view typed = arg.substr(2, arg.find('=') == std::string_view::npos ? std::string_view::npos : arg.find('=') - 2);
    // Levenshtein distance with a single row. `diagonal` holds the previous row's value at j-1
    // before it is overwritten.
    const auto distance = [](std::string_view a, std::string_view b) {
        std::vector<std::size_t> row(b.size() + 1);
        for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
        for (std::size_t i = 1; i <= a.size(); ++i) {
            std::size_t diagonal = row[0];
            row[0] = i;
            for (std::size_t j = 1; j <= b.size(); ++j) {
                const std::size_t above = row[j];
                row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
                diagonal = above;
            }
        }
        return row[b.size()];
    };
    std::string_view best;
    // A suggestion needs a distance of at most max(2, length/3). For "outptu" (length 6) that is
    // at most 2, and "output" is at distance 2, so it is suggested.
    std::size_t best_distance = std::max<std::size_t>(2, typed.size() / 3) + 1;
    for (std::string_view name : names) {
        // A typed prefix of three or more characters counts as distance 1, so "--comp" suggests
        // "compress". Because the test is strict, the earliest of several equally close names in
        // the table wins.
        const std::size_t d = name.starts_with(typed) && typed.size() >= 3 ? 1 : distance(typed, name);
        if (d < best_distance) {
            best = name;
            best_distance = d;
        }
    }
    return best.empty() ? std::string() : " (did you mean --" + std::string(best) + "?)";
}

// The whole text must be digits. from_chars accepts no sign, so "+5", "-1", an empty string or a
// value above 4294967295 all fail.
std::uint32_t parse_u32(std::string_view text, std::string_view what) {
    std::uint32_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size())
        fail("invalid " + std::string(what) + " '" + std::string(text) + "'");
    return value;
}

// Missing parts stay 0, so "1.2" gives {1,2,0,0}. A fifth part, an empty part ("1..2") or a
// trailing dot ("1.", whose last part is empty) fails.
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

// The product record is created on first use, so it exists only when a product option was given.
ProductInfo& product(PackOptions& options) {
    if (!options.product) options.product.emplace();
    return *options.product;
}

}  // namespace

std::string_view pack_help() { return help_text; }

// Also strips ".PL", unlike default_output. Without '/', find_last_of gives npos, and npos+1 wraps
// to 0, so the whole string is kept: "bin/a.pl" and "a.pl" both give "a".
std::string script_short_name(const std::string& path) {
    std::string name = path.substr(path.find_last_of('/') + 1);
    if (name.size() > 3 && (name.ends_with(".pl") || name.ends_with(".PL")))
        name.resize(name.size() - 3);
    return name;
}

// A null environment value adds nothing. Otherwise its words come before `args`, so that later
// command-line words win.
std::vector<std::string> with_default_options(const char* environment_value,
                                              std::span<const std::string_view> args) {
    std::vector<std::string> all;
    if (environment_value != nullptr) {
        std::optional<std::vector<std::string>> words = split_shell_words(environment_value);
        // An unclosed quote in the variable fails the whole command, even when the command line
        // itself is fine.
        if (!words) fail("FERRULE_PACK_OPTS: a quote is not closed");
        all = std::move(*words);
    }
    all.insert(all.end(), args.begin(), args.end());
    return all;
}

PackOptions parse_pack_options(std::span<const std::string_view> args) {
    PackOptions options;
    std::vector<std::string> operands;

    // Every option: long name, short letter (or 0), and what it does with its value.
    struct Option {
        std::string_view name;
        char letter = 0;
        std::function<void(std::string_view)> with_value;              // --name VALUE
        std::function<void()> flag;                                    // --name
        std::function<void(std::optional<std::string_view>)> optional;  // --name[=VALUE]
    };
    // These helpers build entries that have exactly one handler set.
    const auto value = [](std::string_view name, char letter, std::function<void(std::string_view)> apply) {
        return Option{.name = name, .letter = letter, .with_value = std::move(apply), .flag = {}, .optional = {}};
    };
    const auto flag = [](std::string_view name, char letter, std::function<void()> apply) {
        return Option{.name = name, .letter = letter, .with_value = {}, .flag = std::move(apply), .optional = {}};
    };
    const auto optional_value = [](std::string_view name, std::function<void(std::optional<std::string_view>)> apply) {
        return Option{.name = name, .letter = 0, .with_value = {}, .flag = {}, .optional = std::move(apply)};
    };
    // Stricter than -M and -X: only a plain module name passes, with no 'Foo::*' patterns.
    const auto module_name = [](std::string_view v) {
        if (!is_module_name(v)) fail("invalid module name '" + std::string(v) + "'");
        return std::string(v);
    };
    // The handlers capture `options` by reference, which holds because the table lives only for
    // this call. Value options such as -o and --xargs keep the last value given, while -M, -X, -I,
    // -a, --use and --info accumulate.
    const std::vector<Option> table = {
        value("output", 'o', [&](std::string_view v) { options.output = v; }),
        value("module", 'M',
              [&](std::string_view v) {
                  if (!is_module_pattern(v)) fail("invalid module name '" + std::string(v) + "'");
                  options.modules.emplace_back(v);
              }),
        value("exclude", 'X',
              [&](std::string_view v) {
                  if (!is_module_pattern(v)) fail("invalid module name '" + std::string(v) + "'");
                  options.excluded.emplace_back(v);
              }),
        value("module-data", 0,
              [&](std::string_view v) { options.module_data.push_back(module_name(v)); }),
        value("lib", 'I', [&](std::string_view v) { options.include_dirs.emplace_back(v); }),
        value("addfile", 'a',
              [&](std::string_view v) { options.data_files.push_back(parse_data_file(v)); }),
        value("xargs", 0,
              [&](std::string_view v) {
                  std::optional<std::vector<std::string>> words = split_shell_words(v);
                  if (!words)
                      fail("invalid --xargs '" + std::string(v) + "': a quote is not closed");
                  options.run_arguments = std::move(*words);
              }),
        value("xout", 0,
              [&](std::string_view v) {
                  if (v.empty()) fail("--xout needs a file name");
                  options.run_output = v;
              }),
        value("encodings", 0,
              [&](std::string_view v) {
                  // The probe checks the names against Encode's tables.
                  const bool valid =
                      !v.empty() && !v.starts_with(',') && !v.ends_with(',') &&
                      v.find(",,") == std::string_view::npos &&
                      std::all_of(v.begin(), v.end(), [](char c) {
                          return std::isalnum(static_cast<unsigned char>(c)) ||
                                 std::string_view("_:.+-,").find(c) != std::string_view::npos;
                      });
                  if (!valid)
                      fail("invalid --encodings '" + std::string(v) +
                           "' (default, all, none or NAME,...)");
                  options.encodings = v;
              }),
        value("libperl", 0, [&](std::string_view v) { options.libperl = v; }),
        value("perl", 0, [&](std::string_view v) { options.perl = v; }),
        value("launcher", 0, [&](std::string_view v) { options.launcher = v; }),
        value("tmpdir", 0, [&](std::string_view v) { options.tmpdir = v; }),
        value("runlib", 0, [&](std::string_view v) { options.runlib = v; }),
        value("use", 0,
              [&](std::string_view v) {
                  if (v.empty()) fail("--use needs a file name");
                  options.use.emplace_back(v);
              }),
        value("product-version", 0,
              [&](std::string_view v) { product(options).version = parse_product_version(v); }),
        value("copyright", 0, [&](std::string_view v) { product(options).copyright = v; }),
        value("caption", 0, [&](std::string_view v) { product(options).caption = v; }),
        value("suffix", 0, [&](std::string_view v) { product(options).suffix = v; }),
        value("info", 0,
              [&](std::string_view v) {
                  // The key must be non-empty and no ';' may appear anywhere. The split is at the
                  // first '=', so "a=b=c" gives key "a" and value "b=c", and "K=" gives an empty
                  // value.
                  const std::size_t eq = v.find('=');
                  if (eq == 0 || eq == std::string_view::npos ||
                      v.find(';') != std::string_view::npos)
                      fail("invalid --info '" + std::string(v) + "' (KEY=VALUE without ';')");
                  product(options).info.emplace_back(v.substr(0, eq), v.substr(eq + 1));
              }),
        flag("run", 'x', [&] { options.run_script = true; }),
        flag("xallow-fail", 0, [&] { options.run_may_fail = true; }),
        flag("no-compile", 0, [&] { options.compile = false; }),
        flag("verbose", 'v', [&] { options.verbose = true; }),
        flag("help", 'h', [&] { options.help = true; }),
        flag("version", 0, [&] { options.version = true; }),
        flag("clean", 0, [&] { options.clean = true; }),
        flag("taint", 0, [&] { options.taint = true; }),
        flag("dependent", 0, [&] { options.dependent = true; }),
        flag("no-compress", 0, [&] { options.compression = Compression::none; }),
        flag("envelope", 0, [&] { options.envelope = true; }),
        flag("scramble", 0, [&] { options.scramble = true; }),
        flag("no-libperl", 0, [&] { options.carry_libperl = false; }),
        flag("static-perl", 0, [&] { options.static_perl = true; }),
        flag("no-prebind", 0, [&] { options.prebind = false; }),
        flag("system-inc", 0, [&] { options.system_inc = true; }),
        flag("native-inc", 0, [&] { options.native_inc = true; }),
        flag("allow-missing", 0, [&] { options.allow_missing = true; }),
        flag("no-scan", 0, [&] { options.static_scan = false; }),
        flag("no-companions", 0, [&] { options.companions = false; }),
        flag("only-loaded", 0, [&] { options.own_library = false; }),
        flag("all-timezones", 0, [&] { options.all_timezones = true; }),
        flag("shared", 0, [&] { options.shared = true; }),
        optional_value("debug",
                       [&](std::optional<std::string_view> v) {
                           // A bare --debug stores an empty string, which still turns the debugger
                           // on because only has_value is tested.
                           options.debug = std::string(v.value_or(""));
                       }),
        optional_value("compress",
                       [&](std::optional<std::string_view> v) {
                           // Any --compress compresses every entry, and the level is kept at its
                           // default unless one is given. A later --no-compress overrides it,
                           // since both set options.compression.
                           options.compression = Compression::all;
                           if (!v) return;
                           const std::uint32_t level = parse_u32(*v, "compression level");
                           if (level < 1 || level > 9) fail("the compression level must be 1 to 9");
                           options.compress_level = static_cast<int>(level);
                       }),
    };

    cli::ArgCursor cursor(args);
    while (!cursor.at_end()) {
        // Words that are not options are collected as operands, so options and scripts may come in
        // any order.
        if (!cursor.at_option()) {
            if (!cursor.at_end()) operands.emplace_back(cursor.take());
            continue;
        }
        const std::string_view arg = cursor.peek();
        bool known = false;
        // The first table entry whose form matches the current word handles it, and the search
        // stops there.
        for (const Option& option : table) {
            const std::string name = "--" + std::string(option.name);
            const std::string letter = option.letter != 0 ? std::string{'-', option.letter} : std::string();
            if (option.with_value) {
                if (const std::optional<std::string_view> v = cursor.value(name, letter)) {
                    option.with_value(*v);
                    known = true;
                }
            } else if (option.flag) {
                if (cursor.flag(name, letter)) {
                    option.flag();
                    known = true;
                }
            } else if (const auto v = cursor.optional_value(name)) {
                option.optional(*v);
                known = true;
            }
            if (known) break;
        }
        // Anything that looks like an option but matches no entry stops parsing, with a suggestion
        // when one is close enough.
        if (!known) {
            std::vector<std::string_view> names;
            for (const Option& option : table) names.push_back(option.name);
            fail("unknown option '" + std::string(arg) + "'" + closest_option(arg, names));
        }
    }

    // Help and version skip every operand check, so `ferrule pack --help` needs no script.
    if (options.help || options.version) return options;
    if (options.shared) {
        if (operands.empty()) fail("--shared needs at least one MODULE");
        if (options.output.empty()) fail("--shared needs -o FILE");
        // Operands must be plain module names here, not patterns. options.script and
        // options.scripts stay empty in this mode.
        for (const std::string& module : operands) {
            if (!is_module_name(module)) fail("invalid module name '" + module + "'");
        }
        options.shared_modules = std::move(operands);
        return options;
    }
    // --static-perl forces carry_libperl off, so no Perl library is carried whatever else is
    // given.
    if (options.static_perl) {
        if (!options.libperl.empty()) fail("--static-perl links the Perl library in: no --libperl");
        options.carry_libperl = false;
    }
    if (operands.empty()) fail("no script given");
    // Several scripts: the executable runs the one named by the name it is called by, so no
    // two may share a name.
    std::map<std::string, std::string> by_name;
    // Short names decide which script the executable runs, so "a/x.pl" and "b/x" clash as "x".
    for (const std::string& script : operands) {
        const auto [at, added] = by_name.emplace(script_short_name(script), script);
        if (!added)
            fail("the scripts " + at->second + " and " + script + " have the same name " +
                 at->first);
    }
    // The debugger starts after the set-up code, which runs a script of several itself.
    if (operands.size() > 1 && options.debug) fail("--debug takes one script");
    // The first operand is the script that names the default output and is used when only one is
    // given.
    options.script = operands.front();
    options.scripts = std::move(operands);
    return options;
}

}  // namespace ferrule::pack
