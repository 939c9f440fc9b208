// Unit tests of the packer's own static scan (scanner.pm, run by the target perl on small
// sources) and of dependency discovery with the companion rules, on small programs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "dependency_discovery.h"
#include "embedded_texts.h"
#include "pack_options.h"
#include "subprocess.h"

namespace fs = std::filesystem;

namespace ferrule::pack {
namespace {

// mkdtemp overwrites the trailing XXXXXX of the buffer in place and creates the directory, so the
// edited string itself is the path returned; std::string::data() is writable for exactly that.
fs::path make_temp_dir() {
    std::string pattern = (fs::temp_directory_path() / "ferrule-scan-test-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    return pattern;
}

// Parents are created first so nested paths such as lib/My/Handlers/Deep/Reverse.pm can be written
// in one call. Binary mode keeps bytes like NUL and \x7f as given. The stream is a temporary, so
// it is flushed and closed at the end of this statement, before any perl run reads the file.
void write_file(const fs::path& path, std::string_view text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// Owns one fresh directory and removes it with everything inside when it goes out of scope.
// Copying is deleted so that remove_all runs exactly once per directory.
class TempDir {
public:
    TempDir() : path_(make_temp_dir()) {}
    ~TempDir() { fs::remove_all(path_); }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// What the scanner finds in `source`, one "kind name" line each, sorted.
std::set<std::string> scan(const std::string& source) {
    // Function-local statics: every scan() call in the process shares one directory. The lambda
    // writes the scanner module only on the first call, and the static TempDir removes the
    // directory at program exit.
    static const TempDir dir;
    static const bool written = [] {
        write_file(dir.path() / "FerrulePackScan.pm", text::scanner_module);
        return true;
    }();
    (void)written;
    // Perl driver: requires the module by absolute path and slurps all of STDIN (local $/) into
    // one string for scan_source. It prints one "kind name" line per key of each result hash. A
    // pluggable entry prints its package and space-joined search paths, e.g. "plugins My::App:
    // My::Handlers My::More", or "plugins My::Tool: " with a trailing space when there are none.
    const std::string driver = "require '" + (dir.path() / "FerrulePackScan.pm").string() + R"(';
        local $/; my $f = FerrulePackScan::scan_source(<STDIN>);
        print "module $_\n" for keys %{ $f->{modules} };
        print "file $_\n" for keys %{ $f->{files} };
        print "encoding $_\n" for keys %{ $f->{encodings} };
        print "digest $_\n" for keys %{ $f->{digests} };
        print "plugins $_->[0]: @{ $_->[1] }\n" for @{ $f->{pluggable} };)";
    // The source reaches the driver through the input field, which the driver reads as STDIN, so
    // no temporary source file is needed.
    const ProcessResult r = run_process({TARGET_PERL, "-e", driver}, {}, {.program = {}, .input = source, .cwd = {}});
    EXPECT_EQ(r.exit_status, 0) << r.err;
    // Stderr must be empty as well as the status zero, so any warning the scanner prints fails the
    // case.
    EXPECT_EQ(r.err, "");
    // Perl hash keys come out in no fixed order; collecting lines into a set makes comparisons
    // order-free and also folds duplicate lines.
    std::set<std::string> found;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) found.insert(line);
    return found;
}

using Found = std::set<std::string>;

TEST(StaticScan, LoadsThatDoNotStartAStatement) {
    const std::pair<std::string, Found> cases[] = {
        {"my $ok = eval { require Tie::IxHash; 1 };", {"module Tie::IxHash"}},
        {"my $x = shift or require Foo::Bar;", {"module Foo::Bar"}},
        {"if (require Foo) { print 1 }", {"module Foo"}},
        {"require \"Foo/Bar.pm\";", {"module Foo::Bar"}},
        {"return unless eval { require Foo::Bar::Baz };", {"module Foo::Bar::Baz"}},
        {"use if $] > 5, 'Foo::Cond' => 1;", {"module Foo::Cond", "module if"}},
    };
    // Streaming the source into the expectation names the failing case in the message.
    for (const auto& [source, expected] : cases) EXPECT_EQ(scan(source), expected) << source;
}

// A literal module name inside any quoting form of a string eval counts, heredocs included. An
// interpolated name, as in the last case, yields nothing.
TEST(StaticScan, StringEvalsWithLiteralNames) {
    const std::pair<std::string, Found> cases[] = {
        {"eval \"require boolean; 1\";", {"module boolean"}},
        {"eval 'use Foo::Bar; 1';", {"module Foo::Bar"}},
        {"eval q{ require Foo::Bar };", {"module Foo::Bar"}},
        {"eval qq{use Foo::Bar};", {"module Foo::Bar"}},
        {"eval <<'CODE';\nrequire Foo::Bar;\nCODE\n", {"module Foo::Bar"}},
        {"eval \"use $module; 1\"; eval qq{require $class};", {}},
    };
    for (const auto& [source, expected] : cases) EXPECT_EQ(scan(source), expected) << source;
}

// Only literal names passed to known loader functions or Class->require count. A method call on an
// object, a variable name and a plain hash-stored string yield nothing.
TEST(StaticScan, RuntimeLoadersWithLiteralNames) {
    const std::pair<std::string, Found> cases[] = {
        {"use_module('Foo::Bar');", {"module Foo::Bar"}},
        {"my $c = require_module(\"Foo\");", {"module Foo"}},
        {"load_class('Foo');", {"module Foo"}},
        {"Module::Load::load Foo::Bar;", {"module Foo::Bar"}},
        {"Class::Load::load_first_existing_class('A::B', 'C::D');", {"module A::B", "module C::D"}},
        {"Module::Runtime::use_module('Foo', 1.2);", {"module Foo"}},
        {"Foo::Bar->require;", {"module Foo::Bar"}},
        {"$loader->load('Not::Loaded'); use_module($name); $self->{load} = 'Not::Either';", {}},
    };
    for (const auto& [source, expected] : cases) EXPECT_EQ(scan(source), expected) << source;
}

// Encoding names count only when literal, whether as arguments to encode, decode, find_encoding
// and from_to or inside :encoding() layers. Digest->new literals are reported as digests. JSON's
// encode method and a variable name yield nothing.
TEST(StaticScan, EncodingsAndDigestsNamedLiterally) {
    const std::pair<std::string, Found> cases[] = {
        {"my $b = encode('UTF-16BE', $s);", {"encoding UTF-16BE"}},
        {"my $b = encode 'UTF-16LE', $s;", {"encoding UTF-16LE"}},
        {"my $s = decode(\"shift_jis\", $b);", {"encoding shift_jis"}},
        {"my $e = find_encoding('cp1252');", {"encoding cp1252"}},
        {"my $s = Encode::decode('iso-8859-2', $b);", {"encoding iso-8859-2"}},
        {"from_to($data, 'koi8-r', 'cp1251');", {"encoding koi8-r", "encoding cp1251"}},
        {"open my $fh, '<:encoding(cp1252)', $file;", {"encoding cp1252"}},
        {"binmode $fh, ':encoding(UTF-16LE)';", {"encoding UTF-16LE"}},
        {"use open qw(:std :encoding(cp437));", {"encoding cp437", "module open"}},
        {"$json->encode('not-an-encoding'); my $x = decode($name, $b);", {}},
        {"my $d = Digest->new(\"SHA-256\"); Digest->new('MD5');", {"digest SHA-256", "digest MD5"}},
    };
    for (const auto& [source, expected] : cases) EXPECT_EQ(scan(source), expected) << source;
}

// Literal paths given to do or require become "file" entries as written. "do $path" and a do block
// yield nothing.
TEST(StaticScan, FilesReadWithDoOrRequire) {
    EXPECT_EQ(scan("do \"./t/helper.pl\"; do 't/lib/common.pl'; require \"./lib/x.pl\";"),
              (Found{"file ./t/helper.pl", "file t/lib/common.pl", "file ./lib/x.pl"}));
    EXPECT_EQ(scan("my $conf = do $path; do { 1 };"), Found{});
}

// Text that only looks like a load: comments, POD, data sections, strings that are never
// evaluated, patterns; and code whose quoting would derail a naive reader before a real load.
// Scripts the program runs through $^X, which the executable runs as perl with the bundle's
// modules: under a literal path in a list or in a command line.
TEST(StaticScan, ScriptsRunThroughDollarX) {
    // A script path counts only when $^X is the command, whether in a list or inside backticks.
    // Code passed with -e and a literal 'perl' command yield nothing.
    const std::pair<std::string, Found> cases[] = {
        {"system($^X, \"-I$inc\", \"t/storable-test.pl\", \"store\");", {"file t/storable-test.pl"}},
        {"my $out = `$^X t/helper.pl one two`;", {"file t/helper.pl"}},
        {"open my $fh, '-|', $^X, 'bin/tool.pl' or die;", {"file bin/tool.pl"}},
        {"system($^X, '-e', 'print 1');", {}},
        {"system('perl', 't/other.pl');", {}},
    };
    for (const auto& [source, expected] : cases) EXPECT_EQ(scan(source), expected) << source;
}

// Among these: $h{s} and "s =>" must not start a substitution, $#w must not start a comment, and a
// quote inside a heredoc or string must not open a new string before the real require.
TEST(StaticScan, TextThatIsNoLoad) {
    const std::pair<std::string, Found> cases[] = {
        {"# require Not::Loaded\nrequire Real::One;", {"module Real::One"}},
        {"=pod\n\nrequire Not::Loaded;\n\n=cut\nrequire Real::One;", {"module Real::One"}},
        {"require Real::One;\n__END__\nrequire Not::Loaded;\n", {"module Real::One"}},
        {"require Real::One;\n__DATA__\nrequire Not::Loaded;\n", {"module Real::One"}},
        {"my $s = 'require Not::Loaded'; my $t = \"use Not::Either\";", {}},
        {"my $t = <<'T';\ndon't require Not::Loaded\nT\nrequire Real::One;", {"module Real::One"}},
        {"print \"it's\"; require Real::One; print 'x';", {"module Real::One"}},
        {"my $r = $x / 2; require Real::One; my $y = 3 / 4;", {"module Real::One"}},
        // The defined-or operator after a term, which a reader taking "/" for a pattern's
        // start would read as an empty pattern and then a pattern running to the next "/".
        {"if (($ARGV[0] // '') eq 'x') { require Real::One } my $d = $x / 2;",
         {"module Real::One"}},
        {"my $x = $y // 3; require Real::One; $z //= 4; require Real::Two; $q = $w / 2;",
         {"module Real::One", "module Real::Two"}},
        {"my $v = f() // g(); require Real::One; my $h = $a{b} // $c / 2;", {"module Real::One"}},
        {"my %h = (s => 1, y => 2, q => 3); $h{s}++; require Real::One;", {"module Real::One"}},
        {"$s =~ m{require Not::Loaded}; $s =~ s/x/require Not::Either/; require Real::One;",
         {"module Real::One"}},
        {"my @w = qw(require Not::Loaded); my $n = $#w; require Real::One;", {"module Real::One"}},
    };
    for (const auto& [source, expected] : cases) EXPECT_EQ(scan(source), expected) << source;
}

// Each search_path list is tied to the package declared before it. Without search_path the package
// is still reported, with an empty list.
TEST(StaticScan, ModulePluggableSearchPaths) {
    EXPECT_EQ(scan("package My::App;\nuse Module::Pluggable search_path => ['My::Handlers', 'My::More'];\n"),
              (Found{"module Module::Pluggable", "plugins My::App: My::Handlers My::More"}));
    EXPECT_EQ(scan("package My::Tool;\nuse Module::Pluggable require => 1;\n"),
              (Found{"module Module::Pluggable", "plugins My::Tool: "}));
}

// ---------------------------------------------------------------------------------------
// Discovery with the scan and the companion rules: the target perl compiles small programs.

struct Discovered {
    Dependencies deps;
    // Joined from deps.notes, each followed by "\n", so tests can search for one note with find.
    std::string notes;  // all notes, one per line
};

// The work directory lives only for this call. Defaults match a plain pack: default encodings,
// companion rules on, no full time-zone set.
Discovered discover(const fs::path& script, const std::vector<std::string>& include_dirs = {},
                    const std::string& encodings = "default", bool companions = true, bool all_timezones = false) {
    const TempDir work;
    DiscoveryRequest request;
    request.perl = TARGET_PERL;
    request.script = script.string();
    request.include_dirs = include_dirs;
    request.encodings = encodings;
    request.companions = companions;
    request.all_timezones = all_timezones;
    Discovered found{discover_dependencies(request, work.path()), {}};
    for (const std::string& note : found.deps.notes) found.notes += note + "\n";
    return found;
}

// Odd files in the way of the scan are passed over with a note; do-files are read once each,
// however they refer to each other; names that are installed nowhere are not offered.
TEST(StaticScan, OddFilesNeverStopThePack) {
    const TempDir dir;
    write_file(dir.path() / "main.pl",
               "do './bin.dat';\ndo './one.pl';\nmy $ok = eval { require Not::Installed::Anywhere; 1 };\n"
               "require Text::Abbrev if 0;\n");
    // The explicit length keeps the embedded NUL bytes, which the const char* constructor alone
    // would stop at. The ELF magic and the NULs make the file non-Perl, so the require inside it
    // must not be picked up.
    write_file(dir.path() / "bin.dat", std::string("\x7f" "ELF\0\0\0require Text::Wrap;\n", 25));
    // one.pl and two.pl name each other with do. The "if 0" guards keep those loads from running,
    // so the Text modules below can only come from the scan. The unterminated string and POD must
    // not stop it.
    write_file(dir.path() / "one.pl", "do './two.pl' if 0;\nrequire Text::Tabs if 0;\nmy $s = 'unterminated\n");
    write_file(dir.path() / "two.pl", "do './one.pl' if 0;\nrequire Text::ParseWords if 0;\n=pod\n\nno end");
    const Discovered found = discover(dir.path() / "main.pl");
    for (const char* entry : {"Text/Abbrev.pm", "Text/Tabs.pm", "Text/ParseWords.pm"}) {
        // Text::Abbrev, Text::Tabs and Text::ParseWords come from main.pl, one.pl and two.pl
        // respectively. Each appears only if all three files were read despite the cycle.
        EXPECT_TRUE(found.deps.files.contains(entry)) << entry << "\n" << found.notes;
    }
    EXPECT_FALSE(found.deps.files.contains("Text/Wrap.pm")) << "read from a binary file";
    // Not::Installed::Anywhere is installed nowhere, so it must not be reported as missing.
    EXPECT_TRUE(found.deps.missing.empty());
    EXPECT_NE(found.notes.find("bin.dat is not Perl source; skipped"), std::string::npos) << found.notes;
    EXPECT_NE(found.notes.find("reads ./two.pl with do: scanned it too"), std::string::npos) << found.notes;
}

// Runs probe.pl as the packer does, with the companion rules, for `script` and the modules
// a compile of it loads (`loaded`, found where perl finds them); returns its output.
std::string probe(const fs::path& script, const std::vector<std::string>& loaded,
                  const std::vector<std::string>& options = {}, const std::vector<std::string>& include_dirs = {}) {
    // probe.pl, the scanner module and the rules file are written side by side in one directory
    // for each call.
    const TempDir work;
    write_file(work.path() / "probe.pl", text::probe_script);
    write_file(work.path() / "FerrulePackScan.pm", text::scanner_module);
    write_file(work.path() / "companions.txt", text::companion_rules);
    std::vector<std::string> perl{TARGET_PERL};
    // The same -I list goes to both perl runs, so modules under a test's lib directory resolve in
    // both.
    for (const std::string& dir : include_dirs) perl.push_back("-I" + dir);
    std::vector<std::string> where = perl;
    where.insert(where.end(), {"-e", R"(for (@ARGV) { (my $f = "$_.pm") =~ s{::}{/}g; require $f; print "$f=$INC{$f}\n" })"});
    where.insert(where.end(), loaded.begin(), loaded.end());
    const ProcessResult found = run_process(where, {});
    EXPECT_EQ(found.exit_status, 0) << found.err;
    std::vector<std::string> argv = perl;
    argv.insert(argv.end(), {(work.path() / "probe.pl").string(), "--state", (work.path() / "state").string(),
                             "--rules", (work.path() / "companions.txt").string()});
    argv.insert(argv.end(), options.begin(), options.end());
    // --script must come after the options and before the loaded-module lines appended next.
    argv.insert(argv.end(), {"--script", script.string()});
    std::istringstream lines(found.out);
    for (std::string line; std::getline(lines, line);) argv.push_back(line);
    const ProcessResult r = run_process(argv, {});
    EXPECT_EQ(r.exit_status, 0) << r.err;
    return r.out;
}

// Which encoding modules the rule of Encode offers, by --encodings.
TEST(CompanionRules, EncodingsOptionChoosesTheModules) {
    const TempDir dir;
    write_file(dir.path() / "decode.pl", "use Encode ();\nprint Encode::decode($ARGV[0], $ARGV[1]);\n");
    // Modules that must, and must not, be offered for one --encodings value.
    struct Case {
        std::string option;
        std::vector<std::string> offered;
        std::vector<std::string> not_offered;
    };
    const Case cases[] = {
        {"default", {"Encode::Byte", "Encode::Unicode"}, {"Encode::JP", "Encode::KR", "Encode::CN", "Encode::TW"}},
        {"none", {}, {"Encode::Byte", "Encode::Unicode", "Encode::JP"}},
        {"all", {"Encode::Byte", "Encode::Unicode", "Encode::JP", "Encode::KR", "Encode::TW", "Encode::CN", "Encode::Symbol"}, {}},
        {"euc-jp,Encode::KR", {"Encode::JP", "Encode::KR"}, {"Encode::Byte", "Encode::CN"}},
        {"default,cp936", {"Encode::Byte", "Encode::Unicode", "Encode::CN"}, {"Encode::JP"}},
    };
    for (const Case& c : cases) {
        const std::string out = probe(dir.path() / "decode.pl", {"Encode"}, {"--encodings", c.option});
        // Anchoring on "SCAN\t" and the trailing newline keeps a name from matching as a prefix of
        // a longer module name.
        for (const std::string& module : c.offered) EXPECT_NE(out.find("SCAN\t" + module + "\n"), std::string::npos) << c.option << ": " << module;
        for (const std::string& module : c.not_offered) EXPECT_EQ(out.find("SCAN\t" + module + "\n"), std::string::npos) << c.option << ": " << module;
    }
    // The encoding pragma's own table names CJK encodings; that brings none of their tables.
    const std::string pragma = probe(dir.path() / "decode.pl", {"Encode", "encoding"}, {"--encodings", "default"});
    for (const char* module : {"Encode::JP", "Encode::KR", "Encode::CN"}) {
        EXPECT_EQ(pragma.find("SCAN\t" + std::string(module) + "\n"), std::string::npos) << module;
    }
    // With nothing loaded, Encode's rule never fires, even though the script calls Encode::decode.
    const std::string off = probe(dir.path() / "decode.pl", {}, {"--encodings", "default"});
    EXPECT_EQ(off.find("SCAN\tEncode::Byte\n"), std::string::npos) << "the rule waits for Encode to be loaded";
    // An unknown name makes probe.pl print a FAIL line. The exit-status check inside probe still
    // expects 0.
    EXPECT_NE(probe(dir.path() / "decode.pl", {"Encode"}, {"--encodings", "klingon"})
                  .find("FAIL\t--encodings: no encoding or Encode module 'klingon' here\n"), std::string::npos);
}

// Modules named through literal strings and picked from a run-time table, each found by the
// rule of the module that loads it; the notes say what the rules themselves added
// (Module::ScanDeps's own table adds every zone, locale and driver besides).
TEST(CompanionRules, LiteralNamesChooseTheModules) {
    const TempDir dir;
    write_file(dir.path() / "zones.pl",
               "use DateTime;\nmy $t = DateTime->now(time_zone => 'Asia/Tokyo', locale => 'fr-CA');\n"
               "$t->set_time_zone('US/Eastern');\nmy $word = 'is';\nmy $path = 'text/html';\n");
    // "US/Eastern" is expected to map to the America::New_York module, not a literal US::Eastern
    // path. The line for the 5 fixed modules is matched only up to its first listed name.
    const std::string zones = probe(dir.path() / "zones.pl", {"DateTime", "DateTime::TimeZone", "DateTime::Locale"});
    for (const char* line : {"NOTE\tcompanion rule for DateTime::TimeZone: \"Asia/Tokyo\" -> DateTime::TimeZone::Asia::Tokyo\n",
                             "NOTE\tcompanion rule for DateTime::TimeZone: \"US/Eastern\" -> DateTime::TimeZone::America::New_York\n",
                             "NOTE\tcompanion rule for DateTime::TimeZone: 5 modules (DateTime::TimeZone::Local, ",
                             "NOTE\tcompanion rule for DateTime::Locale: \"fr-CA\" -> auto/share/dist/DateTime-Locale/fr-CA.pl\n",
                             "FILE\tauto/share/dist/DateTime-Locale/fr-CA.pl\t"}) {
        EXPECT_NE(zones.find(line), std::string::npos) << line << zones;
    }
    // Only literals after locale => or set_locale( name locales, not every short word; a
    // string with a slash that is no zone names none.
    EXPECT_EQ(zones.find("\"is\" ->"), std::string::npos);
    EXPECT_EQ(zones.find("\"text/html\" ->"), std::string::npos);
    const std::string all_zones = probe(dir.path() / "zones.pl", {"DateTime::TimeZone"}, {"--option", "all-timezones"});
    // Only the leading "3" of the count is matched, so any count from 300 to 399 passes.
    EXPECT_NE(all_zones.find("NOTE\tcompanion rule for DateTime::TimeZone: 3"), std::string::npos)
        << "--all-timezones: every zone, over 300 modules\n" << all_zones;
    EXPECT_NE(all_zones.find("SCAN\tDateTime::TimeZone::Europe::Paris\n"), std::string::npos);

    // The driver module comes from the literal DSN's second field: "dbi:SQLite:..." gives
    // DBD::SQLite.
    write_file(dir.path() / "dsn.pl", "use DBI;\nmy $dbh = DBI->connect('dbi:SQLite:dbname=:memory:', '', '');\n");
    EXPECT_NE(probe(dir.path() / "dsn.pl", {"DBI"}).find("NOTE\tcompanion rule for DBI: \"dbi:SQLite:dbname=:memory:\" -> DBD::SQLite\n"),
              std::string::npos);

    write_file(dir.path() / "lib/My/App.pm",
               "package My::App;\nuse Module::Pluggable search_path => ['My::Handlers'], require => 1;\n1;\n");
    write_file(dir.path() / "lib/My/Handlers/Upper.pm", "package My::Handlers::Upper;\n1;\n");
    write_file(dir.path() / "lib/My/Handlers/Deep/Reverse.pm", "package My::Handlers::Deep::Reverse;\n1;\n");
    write_file(dir.path() / "plugins.pl", "use My::App;\nprint for My::App->plugins;\n");
    // The script loads My::App from the temporary lib, so that directory goes to both perl runs as
    // -I.
    const std::string plugins = probe(dir.path() / "plugins.pl", {"My::App", "Module::Pluggable"}, {},
                                      {(dir.path() / "lib").string()});
    EXPECT_NE(plugins.find("SCAN\tMy::Handlers::Upper\n"), std::string::npos) << plugins;
    // A plugin one directory below the search path is found too, as My::Handlers::Deep::Reverse.
    EXPECT_NE(plugins.find("SCAN\tMy::Handlers::Deep::Reverse\n"), std::string::npos) << plugins;

    write_file(dir.path() / "ucd.pl", "use Unicode::UCD ();\nprint Unicode::UCD::UnicodeVersion();\n");
    // Tables are reported as FILE entries and plain data files as DISK entries, each followed by a
    // tab.
    const std::string ucd = probe(dir.path() / "ucd.pl", {"Unicode::UCD", "_charnames"});
    for (const char* line : {"FILE\tunicore/Name.pl\t", "FILE\tunicore/lib/Gc/Lu.pl\t", "DISK\tunicore/version\t",
                             "DISK\tunicore/Blocks.txt\t"}) {
        EXPECT_NE(ucd.find(line), std::string::npos) << line;
    }
    // Name.pl is expected only as a FILE, never as a DISK entry.
    EXPECT_EQ(ucd.find("DISK\tunicore/Name.pl\t"), std::string::npos);
}

}  // namespace
}  // namespace ferrule::pack
