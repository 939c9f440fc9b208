// Unit tests of the packer's parts that need no launcher: options, product record, MD5,
// reading Perl sources, Perl quoting, list entries, the writer's view of the entries and
// which files of a module's directory travel with it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "bundle_assembly.h"
#include "cli_error.h"
#include "dependency_discovery.h"
#include "dependency_graph.h"
#include "module_patterns.h"
#include "md5.h"
#include "needed_libraries.h"
#include "pack_options.h"
#include "perl_source.h"
#include "product_record.h"
#include "embedded_texts.h"
#include "setup_text.h"
#include "shell_words.h"
#include "subprocess.h"

namespace ferrule::pack {
namespace {

// Builds the argument vector from the literals; the views stay valid because the literals outlive
// the call.
PackOptions parse(std::initializer_list<std::string_view> words) {
    const std::vector<std::string_view> args(words);
    return parse_pack_options(args);
}

// Returns the UsageError message, or "(accepted)" when parsing succeeds, so each case can look for
// its text in one string. Any other exception type is not caught and fails the test on its own.
std::string parse_error(const std::vector<std::string_view>& words) {
    try {
        parse_pack_options(words);
    } catch (const ferrule::cli::UsageError& e) {
        return e.what();
    }
    return "(accepted)";
}

// Each pair holds an input and its expected digest in lowercase hex, from the empty string up to
// an 80-byte input that spans two blocks.
TEST(Md5, MatchesTheReferenceSuite) {
    const std::pair<std::string, std::string> cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    // The failure message prints the size rather than the input, since some inputs are long.
    for (const auto& [input, digest] : cases) {
        EXPECT_EQ(md5_hex(input), digest) << "input of " << input.size() << " bytes";
    }
}

// 55, 56 and 64 bytes: the padding fits in the last block, just does not, a full block.
TEST(Md5, AgreesWithMd5sumAcrossBlockBoundaries) {
    // MD5 pads with one 0x80 byte and an 8-byte length, so 55 bytes plus 9 fit in one 64-byte
    // block, 56 needs a second block, and 119/120 hit the same edge in the second block; 63, 64
    // and 65 sit around a full block.
    for (std::size_t length : {55u, 56u, 63u, 64u, 65u, 119u, 120u, 1000u}) {
        std::string input;
        // The bytes are i*7+1 modulo 256, so inputs are not plain text; at i = 73 the value is
        // 512, a zero byte, so inputs of 74 bytes or more hold a NUL.
        for (std::size_t i = 0; i < length; ++i) input += static_cast<char>(i * 7 + 1);
        // The input goes to md5sum on standard input, which carries zero bytes; its line starts
        // with the 32 hex digits, which substr takes.
        const ProcessResult r = run_process({"md5sum"}, {}, {.program = {}, .input = input, .cwd = {}});
        ASSERT_EQ(r.exit_status, 0);
        EXPECT_EQ(md5_hex(input), r.out.substr(0, 32)) << length << " bytes";
    }
}

// Reads four bytes at `at`, least significant first unless `swapped`; bytes 01 02 03 04 give
// 0x04030201 unswapped and 0x01020304 swapped. The record must hold at least at+4 bytes.
std::uint32_t read_u32(const std::string& record, std::size_t at, bool swapped) {
    std::uint32_t value = 0;
    for (int i = 0; i < 4; ++i) {
        const auto byte = static_cast<std::uint8_t>(record[at + static_cast<std::size_t>(i)]);
        value |= std::uint32_t{byte} << (swapped ? 8 * (3 - i) : 8 * i);
    }
    return value;
}

// Reads the NUL-terminated text that starts at `offset`, so it relies on each text in the record
// ending with a zero byte.
std::string text_at(const std::string& record, std::uint32_t offset) {
    return std::string(record.c_str() + offset);
}

TEST(ProductRecord, FieldsReadBackInBothByteOrders) {
    ProductInfo info;
    info.version = {1, 2, 3, 0x01020304};
    info.copyright = "(c) Ferrule";
    info.caption = "Tool";
    info.suffix = "beta";
    info.info = {{"company", "Acme"}, {"build", "x"}};
    // Both byte orders place fields at the same offsets; only the encoding of each 32-bit word
    // changes.
    for (bool swapped : {false, true}) {
        const std::string record = product_record(info, swapped);
        EXPECT_EQ(record.substr(0, 16), std::string(16, '\0'));
        EXPECT_EQ(text_at(record, read_u32(record, 16, swapped)), "company=Acme;build=x;");
        EXPECT_EQ(read_u32(record, 20, swapped), 1u);
        EXPECT_EQ(read_u32(record, 24, swapped), 2u);
        EXPECT_EQ(read_u32(record, 28, swapped), 3u);
        EXPECT_EQ(read_u32(record, 32, swapped), 0x01020304u);
        EXPECT_EQ(text_at(record, read_u32(record, 36, swapped)), "(c) Ferrule");
        EXPECT_EQ(text_at(record, read_u32(record, 40, swapped)), "beta");
        EXPECT_EQ(text_at(record, read_u32(record, 44, swapped)), "Tool");
        EXPECT_EQ(record.back(), '\0');
    }
}

TEST(PackOptions, AcceptsEveryOptionForm) {
    // Mixes every spelling: value as the next word (-M Foo::Bar), attached (-MBaz, -Iinc) and
    // --long=value. Repeated options accumulate in order, and the script may come before -o.
    const PackOptions o = parse({"-M",
                                 "Foo::Bar",
                                 "-MBaz",
                                 "--module=Qux",
                                 "-I",
                                 "lib",
                                 "-Iinc",
                                 "-a",
                                 "data.txt",
                                 "-a",
                                 "conf/x.ini=etc/x.ini",
                                 "-x",
                                 "--xargs=one  two",
                                 "--xout",
                                 "run.log",
                                 "--xallow-fail",
                                 "--no-compile",
                                 "-v",
                                 "--clean",
                                 "--taint",
                                 "--dependent",
                                 "--debug=NonStop",
                                 "--tmpdir",
                                 "/var/tmp",
                                 "--runlib=lib",
                                 "--use",
                                 "a.bundle",
                                 "--use=b.bundle",
                                 "--product-version",
                                 "1.2.3.4",
                                 "--copyright=C",
                                 "--caption",
                                 "Cap",
                                 "--suffix=S",
                                 "--info",
                                 "k=v",
                                 "--compress=9",
                                 "--envelope",
                                 "--scramble",
                                 "--no-libperl",
                                 "--no-prebind",
                                 "--launcher",
                                 "stub",
                                 "--system-inc",
                                 "--allow-missing",
                                 "--no-scan",
                                 "--perl=/opt/perl",
                                 "--module-data",
                                 "Foo::Bar",
                                 "--module-data=Baz",
                                 "--no-companions",
                                 "--only-loaded",
                                 "--encodings=default,cp932,Encode::KR",
                                 "--all-timezones",
                                 "-X",
                                 "Foo",
                                 "--exclude=Bar::*",
                                 "-XBaz/Qux.pm",
                                 "prog.pl",
                                 "-o",
                                 "out"});
    EXPECT_EQ(o.script, "prog.pl");
    EXPECT_EQ(o.output, "out");
    EXPECT_EQ(o.modules, (std::vector<std::string>{"Foo::Bar", "Baz", "Qux"}));
    EXPECT_EQ(o.include_dirs, (std::vector<std::string>{"lib", "inc"}));
    EXPECT_EQ(o.module_data, (std::vector<std::string>{"Foo::Bar", "Baz"}));
    ASSERT_EQ(o.data_files.size(), 2u);
    EXPECT_EQ(o.data_files[0].name, "data.txt");
    EXPECT_EQ(o.data_files[1].path, "conf/x.ini");
    EXPECT_EQ(o.data_files[1].name, "etc/x.ini");
    EXPECT_TRUE(o.run_script);
    // "--xargs=one  two" is split as shell words, so the double space yields two words, not an
    // empty one.
    EXPECT_EQ(o.run_arguments, (std::vector<std::string>{"one", "two"}));
    EXPECT_EQ(o.run_output, "run.log");
    EXPECT_TRUE(o.run_may_fail);
    EXPECT_FALSE(o.compile);
    // One check covers six flags, so a failure here does not say which one is off.
    EXPECT_TRUE(o.verbose && o.clean && o.taint && o.dependent && o.envelope && o.scramble);
    EXPECT_EQ(o.debug, "NonStop");
    EXPECT_EQ(o.tmpdir, "/var/tmp");
    EXPECT_EQ(o.runlib, "lib");
    EXPECT_EQ(o.use, (std::vector<std::string>{"a.bundle", "b.bundle"}));
    ASSERT_TRUE(o.product);
    EXPECT_EQ(o.product->version, (std::array<std::uint32_t, 4>{1, 2, 3, 4}));
    EXPECT_EQ(o.product->copyright, "C");
    EXPECT_EQ(o.product->caption, "Cap");
    EXPECT_EQ(o.product->suffix, "S");
    EXPECT_EQ(o.product->info, (std::vector<std::pair<std::string, std::string>>{{"k", "v"}}));
    // --compress=9 both widens compression to every entry and sets the level.
    EXPECT_EQ(o.compression, Compression::all);
    EXPECT_EQ(o.compress_level, 9);
    EXPECT_FALSE(o.carry_libperl);
    EXPECT_FALSE(o.prebind);
    EXPECT_EQ(o.launcher, "stub");
    // --no-scan shows up as static_scan being false.
    EXPECT_TRUE(o.system_inc && o.allow_missing && !o.static_scan);
    EXPECT_EQ(o.perl, "/opt/perl");
    EXPECT_FALSE(o.companions);
    // --only-loaded shows up as own_library being false.
    EXPECT_FALSE(o.own_library);
    EXPECT_EQ(o.encodings, "default,cp932,Encode::KR");
    EXPECT_TRUE(o.all_timezones);
    EXPECT_EQ(o.excluded, (std::vector<std::string>{"Foo", "Bar::*", "Baz/Qux.pm"}));
}

// With only a script, the output stays empty, so the packer picks the name later, and shared
// objects are the only compressed entries.
TEST(PackOptions, DefaultsAndSmallForms) {
    const PackOptions o = parse({"prog.pl"});
    EXPECT_EQ(o.output, "");
    EXPECT_EQ(o.compression, Compression::shared_objects);
    EXPECT_TRUE(o.carry_libperl && o.prebind && o.static_scan && o.companions && o.own_library);
    EXPECT_EQ(o.encodings, "default");
    EXPECT_FALSE(o.all_timezones);
    EXPECT_FALSE(o.debug || o.product);
    // --debug with no value still engages the optional, holding the empty string; it must not
    // swallow the following script name.
    EXPECT_EQ(parse({"--debug", "prog.pl"}).debug, "");
    // A short version is padded with zeros: "7" gives {7, 0, 0, 0}.
    EXPECT_EQ(parse({"--product-version=7", "p"}).product->version, (std::array<std::uint32_t, 4>{7, 0, 0, 0}));
    // --compress without a level uses level 6.
    EXPECT_EQ(parse({"--compress", "p"}).compress_level, 6);
    // "--" ends option parsing, so a script whose name starts with '-' is taken as a script.
    EXPECT_EQ(parse({"--", "-odd-name.pl"}).script, "-odd-name.pl");
    // Several scripts may surround -o; `script` is the first, and `scripts` keeps all in the given
    // order.
    const PackOptions several = parse({"a.pl", "-o", "tools", "sub/b.PL", "b.pl.bak"});
    EXPECT_EQ(several.script, "a.pl");  // the default output's name
    EXPECT_EQ(several.scripts, (std::vector<std::string>{"a.pl", "sub/b.PL", "b.pl.bak"}));
    // The short name drops the directory and a final .pl in either case, but "b.pl.bak" and a bare
    // ".pl", which would be left empty, stay whole.
    EXPECT_EQ(script_short_name("sub/b.PL"), "b");
    EXPECT_EQ(script_short_name("b.pl.bak"), "b.pl.bak");
    EXPECT_EQ(script_short_name(".pl"), ".pl");
    EXPECT_TRUE(parse({"--help"}).help);
    // With --shared the plain words are module names, not scripts.
    const PackOptions shared = parse({"--shared", "-o", "lib.bundle", "Foo", "Bar::Baz"});
    EXPECT_TRUE(shared.shared);
    EXPECT_EQ(shared.shared_modules, (std::vector<std::string>{"Foo", "Bar::Baz"}));
}

TEST(PackOptions, RejectsBadCommandLinesWithOneClearLine) {
    // Each case pairs a command line with text its one-line message must contain; near misses of
    // option names get a suggestion, and names that would inject code or leave the bundle are
    // refused.
    const std::pair<std::vector<std::string_view>, std::string> cases[] = {
        {{}, "no script given"},
        {{"a.pl", "sub/a.pl"}, "the scripts a.pl and sub/a.pl have the same name a"},
        {{"a", "b.pl", "a.PL"}, "the scripts a and a.PL have the same name a"},
        {{"--debug", "a.pl", "b.pl"}, "--debug takes one script"},
        {{"--frobnicate", "a.pl"}, "unknown option '--frobnicate'"},
        {{"--compres", "a.pl"}, "unknown option '--compres' (did you mean --compress?)"},
        {{"--modul=Foo", "a.pl"}, "unknown option '--modul=Foo' (did you mean --module?)"},
        {{"--all-timezone", "a.pl"}, "(did you mean --all-timezones?)"},
        {{"-q", "a.pl"}, "unknown option '-q'"},
        {{"a.pl", "-o"}, "-o needs a value"},
        {{"-M", "Foo;system", "a.pl"}, "invalid module name 'Foo;system'"},
        {{"--module-data", "../x", "a.pl"}, "invalid module name '../x'"},
        {{"-X", "Foo;system", "a.pl"}, "invalid module name 'Foo;system'"},
        {{"--exclude=::**", "a.pl"}, "invalid module name '::**'"},
        {{"--compress=0", "a.pl"}, "the compression level must be 1 to 9"},
        {{"--compress=fast", "a.pl"}, "invalid compression level 'fast'"},
        {{"--product-version=1.2.3.4.5", "a.pl"}, "invalid product version '1.2.3.4.5'"},
        {{"--product-version=1.x", "a.pl"}, "invalid product version part 'x'"},
        {{"--info=novalue", "a.pl"}, "invalid --info 'novalue'"},
        {{"--info=k=v;w", "a.pl"}, "invalid --info 'k=v;w'"},
        {{"-a", "f=/etc/passwd", "a.pl"}, "invalid data file 'f=/etc/passwd'"},
        {{"-a", "f=../up", "a.pl"}, "invalid data file 'f=../up'"},
        {{"--clean=yes", "a.pl"}, "option --clean takes no value"},
        {{"--shared", "Foo"}, "--shared needs -o FILE"},
        {{"--shared", "-o", "x"}, "--shared needs at least one MODULE"},
        {{"--encodings=", "a.pl"}, "invalid --encodings ''"},
        {{"--encodings=cp1252,,utf8", "a.pl"}, "invalid --encodings 'cp1252,,utf8'"},
        {{"--encodings", "x;rm", "a.pl"}, "invalid --encodings 'x;rm'"},
        {{"--all-timezones=yes", "a.pl"}, "option --all-timezones takes no value"},
    };
    // Only a substring is required, so the messages may carry more context; on failure parse_error
    // runs a second time just to show the text.
    for (const auto& [words, message] : cases) {
        EXPECT_NE(parse_error(words).find(message), std::string::npos)
            << "got: " << parse_error(words) << "\nwanted: " << message;
    }
}

// The help text must name each option, and the FERRULE_PACK_OPTS variable, so no option goes
// undocumented.
TEST(PackOptions, HelpNamesEveryOption) {
    const std::string_view help = pack_help();
    for (std::string_view option : {"-o, --output",    "-M, --module",
                                    "-X, --exclude",   "-I, --lib",
                                    "-a, --addfile",   "-x, --run",
                                    "--xargs",         "-v, --verbose",
                                    "--help",          "--version",
                                    "--clean",         "--taint",
                                    "--dependent",     "--debug",
                                    "--tmpdir",        "--runlib",
                                    "--use",           "--product-version",
                                    "--copyright",     "--caption",
                                    "--suffix",        "--info",
                                    "--compress",      "--no-compress",
                                    "--envelope",      "--scramble",
                                    "--shared",        "--no-libperl",
                                    "--no-prebind",    "--libperl",
                                    "--launcher",      "--system-inc",
                                    "--allow-missing", "--no-scan",
                                    "--perl",          "--module-data",
                                    "--no-companions", "--only-loaded",
                                    "--encodings",     "--all-timezones",
                                    "--xout",          "--xallow-fail",
                                    "--no-compile",    "FERRULE_PACK_OPTS"}) {
        EXPECT_NE(help.find(option), std::string_view::npos) << option;
    }
}

// --xargs and FERRULE_PACK_OPTS: words as a POSIX shell splits them, no expansions.
TEST(ShellWords, SplitAsAShellDoes) {
    using Words = std::vector<std::string>;
    // std::nullopt marks text a shell would reject: an unclosed quote of either kind, or a
    // trailing backslash.
    const std::pair<std::string_view, std::optional<Words>> cases[] = {
        {"", Words{}},
        {" \t\n ", Words{}},
        {"a  b\tc\nd", Words{"a", "b", "c", "d"}},
        {"'a b' c", Words{"a b", "c"}},
        {"'it''s'", Words{"its"}},
        {"'a\\b \"c\"'", Words{"a\\b \"c\""}},                       // nothing is special in '...'
        {"\"a \\\" \\\\ \\$ \\x\"", Words{"a \" \\ $ \\x"}},    // \ quotes only " \ $ ` there
        {"\"a\\\nb\"", Words{"ab"}},                                   // \ newline: a continued line
        {"a\\ b \\'c", Words{"a b", "'c"}},                             // \ outside quotes
        {"x'a b'\"c d\"y", Words{"xa bc dy"}},                           // one word of three parts
        {"'' \"\" a", Words{"", "", "a"}},                               // empty words
        {"'a b", std::nullopt},
        {"\"a b", std::nullopt},
        {"\"a\\\"", std::nullopt},
        {"a\\", std::nullopt},
    };
    // The text is printed with each failure, since the escapes in the literals are hard to read
    // back.
    for (const auto& [text, words] : cases) EXPECT_EQ(ferrule::pack::split_shell_words(text), words) << text;
}

TEST(PerlSource, TaintSwitchOnTheShebangLine) {
    // -T counts only on the first line and only when that line starts with "#!"; it may be bundled
    // (-wT) or follow env. "-I/opt/Tools" is not taint, so the letters after -I are its value.
    const std::pair<std::string_view, bool> cases[] = {
        {"#!/usr/bin/perl -T\n", true},     {"#!/usr/bin/perl -wT\nprint 1;\n", true},
        {"#!perl -w -T\n", true},           {"#!/usr/bin/perl -w\n# -T\n", false},
        {"#!/usr/bin/perl\n", false},       {"print 1; #!/usr/bin/perl -T\n", false},
        {"#!/usr/bin/perl -I/opt/Tools\n", false}, {"#!/usr/bin/env perl -T", true},
    };
    for (const auto& [source, taint] : cases) EXPECT_EQ(shebang_wants_taint(source), taint) << source;
}

// The switches a script among several may have (-w, -T) are read from these words.
TEST(PerlSource, SwitchesOfTheShebangLine) {
    using Words = std::vector<std::string>;
    // The words after the interpreter, with a trailing \r dropped; a lone "-", a line that does
    // not start with "#!" or a first line that is empty gives none.
    const std::pair<std::string_view, Words> cases[] = {
        {"#!/usr/bin/perl -w\n", {"-w"}}, {"#!/usr/bin/perl -w -T\r\nprint 1;\n", {"-w", "-T"}},
        {"#!perl -wl\n", {"-wl"}},        {"#!/usr/bin/env perl\n", {}},
        {"#!/usr/bin/perl -\n", {}},      {"print 1; #!/usr/bin/perl -w\n", {}},
        {"\n#!/usr/bin/perl -w\n", {}},
    };
    for (const auto& [source, words] : cases)
        EXPECT_EQ(ferrule::pack::shebang_switches(source), words) << source;
}

TEST(PerlSource, ScriptDataSection) {
    // One expectation of find_data_section: the package whose DATA handle gets the text, where the
    // text starts, whether the script names the handle, and whether the marker was __DATA__.
    struct Case {
        std::string_view source;
        std::optional<std::string> package;
        std::size_t offset;
        bool used;
        bool marked_data;
    };
    // Offsets worked through: "print <DATA>;\n" is 14 bytes and "__END__\n" 8, so data starts at
    // 22. __END__ belongs to main even after `package Foo`, __DATA__ to the current package, a
    // marker inside POD or a string is skipped, and "__END__x" is no marker.
    const Case cases[] = {
        {"print <DATA>;\n__END__\nabc\n", "main", 22, true, false},
        {"package Foo;\nprint <Foo::DATA>;\n__DATA__\nx", "Foo", 41, true, true},
        {"package Foo;\nprint 1;\n__END__\nx", "main", 30, false, false},
        {"=pod\n\n__END__\n\n=cut\nprint <DATA>;\n__DATA__\n", "main", 43, true, true},
        {"print 1;\n__END__", "main", 16, false, false},
        {"use Test::Base;\nrun {};\n__DATA__\n=== a test\n", "main", 33, false, true},
        {"print '__END__';\n", std::nullopt, 0, false, false},
        {"print 1;\n__END__x\n", std::nullopt, 0, false, false},
    };
    // ASSERT stops the loop once presence disagrees, since the field checks below need a section.
    for (const Case& c : cases) {
        const std::optional<DataSection> found = find_data_section(c.source);
        ASSERT_EQ(found.has_value(), c.package.has_value()) << c.source;
        if (!found) continue;
        EXPECT_EQ(found->package, *c.package) << c.source;
        EXPECT_EQ(found->offset, c.offset) << c.source;
        EXPECT_EQ(found->handle_used, c.used) << c.source;
        EXPECT_EQ(found->marked_data, c.marked_data) << c.source;
    }
    // Under `use utf8` perl reads the data section as UTF-8.
    EXPECT_TRUE(find_data_section("use strict;\nuse utf8;\n__DATA__\nx\n")->utf8);
    // Only `use utf8` counts; a call such as utf8::decode does not switch the section to UTF-8.
    EXPECT_FALSE(find_data_section("use strict;\nutf8::decode($x);\n__DATA__\nx\n")->utf8);
    // A module's own section counts only as a real __DATA__ line, not inside a string.
    EXPECT_TRUE(has_module_data_section("package A;\n1;\n__DATA__\nx\n"));
    EXPECT_FALSE(has_module_data_section("package A; my $x = '__DATA__';\n1;\n"));
}

// The quoted text, read back by the target perl, is the original bytes.
TEST(PerlQuote, RoundTripsThroughPerl) {
    // The samples cover a quote, backslashes before and after quotes, the empty string, an
    // embedded zero byte (the length 8 keeps it), a newline and a lone backslash.
    const std::string samples[] = {"plain", "it's", "back\\slash", "both \\' mixed", "",
                                   std::string("nul\0byte", 8), "new\nline", "\\"};
    for (const std::string& text : samples) {
        // The program comes on standard input: an argument cannot hold a zero byte.
        const std::string program = "binmode STDOUT; print " + perl_quote(text) + ";";
        // The "-" argument makes perl read its program from standard input.
        const ProcessResult r = run_process({TARGET_PERL, "-"}, {}, {.program = {}, .input = program, .cwd = {}});
        ASSERT_EQ(r.exit_status, 0) << r.err;
        EXPECT_EQ(r.out, text);
    }
}

// The shared-object table, evaluated by the target perl, hands the set-up code one
// tab-separated line per object; a name that would break a line is refused.
TEST(DlmapTable, ReadsBackAsOneLinePerSharedObject) {
    // The second entry has a bootstrap file and two carried libraries, one with an apostrophe in
    // its name, so the table's quoting is exercised.
    const std::vector<DlmapEntry> entries{
        {"List::Util", "auto/List/Util/Util.so", "d1", "", {}},
        {"Net::SSLeay", "auto/Net/SSLeay/SSLeay.so", "d2", "auto/Net/SSLeay/SSLeay.bs",
         {{"lib/libssl.so.3", "d3"}, {"lib/it's.so", "d4"}}},
    };
    const std::string program = "sub Ferrule::Setup::xs_table { print $_[0] }\n" + dlmap_text(entries);
    const ProcessResult r = run_process({TARGET_PERL, "-"}, {}, {.program = {}, .input = program, .cwd = {}});
    ASSERT_EQ(r.exit_status, 0) << r.err;
    // Each object gives one line of tab-separated fields; an empty bootstrap field still gets its
    // tab, and each library adds a name and its value.
    EXPECT_EQ(r.out,
              "List::Util\tauto/List/Util/Util.so\td1\t\n"
              "Net::SSLeay\tauto/Net/SSLeay/SSLeay.so\td2\tauto/Net/SSLeay/SSLeay.bs\tlib/libssl.so.3\td3\tlib/it's.so\td4\n");
    // A tab or newline in a path would split fields or lines, so dlmap_text throws
    // std::invalid_argument instead.
    for (const char* bad : {"a\tb.so", "a\nb.so"}) {
        EXPECT_THROW(dlmap_text({{"M", bad, "d", "", {}}}), std::invalid_argument) << bad;
    }
}

TEST(BundleAssembly, ListEntriesEndWithAnEmptyName) {
    // Each name ends with a NUL and the list with one more: "a.bundle" (8) + 1 + "lib/b" (5) + 1 +
    // 1 is 16 bytes; an empty list is a single NUL.
    EXPECT_EQ(list_entry({"a.bundle", "lib/b"}), std::string("a.bundle\0lib/b\0\0", 16));
    EXPECT_EQ(list_entry({}), std::string(1, '\0'));
}

TEST(BundleAssembly, ConfigurationEntriesFollowTheOptions) {
    // Sets one option for each configuration entry; the `true` passed below adds *TAINT though
    // --taint is not given.
    PackOptions o = parse({"--clean", "--dependent", "--debug=NonStop=1", "--tmpdir=/t",
                           "--runlib", ".", "--use", "x", "--product-version=1", "p.pl"});
    std::map<std::string, std::string> entries;
    // The entries are keyed by name so the check does not depend on their order.
    for (const BundleEntry& e : configuration_entries(o, true)) entries[e.name] = e.data;
    EXPECT_EQ(entries.size(), 8u);
    EXPECT_EQ(entries.at("*CLEAN"), "");
    EXPECT_EQ(entries.at("*TAINT"), "");
    EXPECT_EQ(entries.at("*DEPENDENT"), "");
    EXPECT_EQ(entries.at("*DEBUG"), "NonStop=1");
    EXPECT_EQ(entries.at("*TMPDIR"), "/t");
    EXPECT_EQ(entries.at("*RUNLIB"), ".");
    // *USE has the list-entry encoding: "x", its NUL and the closing NUL.
    EXPECT_EQ(entries.at("*USE"), std::string("x\0\0", 3));
    // The "*" entry holds the product record in the unswapped byte order.
    EXPECT_EQ(entries.at("*"), product_record(*o.product, false));
    // With no such options and no taint there are no entries at all.
    EXPECT_TRUE(configuration_entries(parse({"p.pl"}), false).empty());
}

TEST(BundleAssembly, CompressionChoices) {
    // A Perl module, an XS object, libperl and a carried library: by default every .so compresses
    // and only the module does not.
    const std::vector<BundleEntry> entries = {{"Foo.pm", "x", {}}, {"auto/Foo/Foo.so", "y", {}},
                                              {"libperl.so", "z", {}}, {"libs/libx.so.2", "w", {}}};
    // Works on a copy, because writer_entries moves each entry's contents out of the vector it is
    // given.
    auto compressed = [&](std::initializer_list<std::string_view> words) {
        std::vector<BundleEntry> given = entries;
        std::string flags;
        for (const bfs::WriterEntry& w : writer_entries(given, parse(words)))
            flags += w.compress ? 'z' : '-';
        return flags;
    };
    EXPECT_EQ(compressed({"p.pl"}), "-zzz");
    EXPECT_EQ(compressed({"--compress", "p.pl"}), "zzzz");
    EXPECT_EQ(compressed({"--no-compress", "p.pl"}), "----");
    std::vector<BundleEntry> given = entries;
    // --scramble marks every entry, whatever compression applies.
    const std::vector<bfs::WriterEntry> scrambled =
        writer_entries(given, parse({"--scramble", "p.pl"}));
    for (std::size_t k = 0; k < entries.size(); ++k) {
        EXPECT_TRUE(scrambled[k].scramble);
        // The contents move to the writer; the names stay for the packer's own listing.
        EXPECT_EQ(scrambled[k].data, entries[k].data);
        EXPECT_EQ(given[k].name, entries[k].name);
        EXPECT_TRUE(given[k].data.empty());
    }
    // For 5 entries the writer's hash table gets 8 buckets, and --scramble also scrambles the
    // names.
    const bfs::WriterOptions w = writer_options(parse({"--scramble", "p.pl"}), 5);
    EXPECT_EQ(w.hash_buckets, 8u);
    EXPECT_TRUE(w.scramble_names);
}

// The non-Perl files that travel with a module by default: those below its own directory
// (A/Uses/ for A/Uses.pm), and those in the directory it stands in (A/) and in subdirectories
// there that are no other module's own (A/resources/, not A/Plain/). Perl sources and POD never
// count; a top-level module's neighbours only with --module-data.
TEST(ModuleData, FilesBesideTheModulesTravelWithThem) {
    namespace fs = std::filesystem;
    // mkdtemp replaces the XXXXXX in place, so `pattern` then holds the new directory's path.
    std::string pattern = (fs::temp_directory_path() / "ferrule-module-data-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    const fs::path root = pattern;
    const std::pair<std::string, std::string> files[] = {
        {"A/Uses.pm", "1;\n"},        {"A/Uses/words.txt", ""}, {"A/Uses/deep/table.dat", ""},
        {"A/Uses/Part.pm", ""},       {"A/Uses/Uses.pod", ""},  {"A/Plain.pm", "1;\n"},
        {"A/Plain/words.txt", ""},    {"A/named.txt", ""},      {"A/notes.pod", ""},
        {"A/resources/page.html", ""}, {"Top.pm", "1;\n"},      {"Top/top.txt", ""},
        {"beside.txt", ""},           {"Named.pm", "1;\n"},     {"named.cfg", ""},
    };
    Dependencies deps;
    // Every file is created, but only the four modules go into deps.files, which maps a name in
    // the bundle to its path on disk.
    for (const auto& [name, text] : files) {
        fs::create_directories((root / name).parent_path());
        std::ofstream((root / name).string()) << text;
    }
    for (const char* module : {"A/Uses.pm", "A/Plain.pm", "Top.pm", "Named.pm"}) {
        deps.files[module] = (root / module).string();
    }
    // Only Named is given, so only Named.pm gains its top-level neighbours; Top.pm keeps just its
    // own directory's file.
    add_module_data(deps, {"Named"});
    // A/named.txt and A/resources/ go with both A modules; A/Plain/ is Plain's own and so not
    // Uses'; .pm and .pod files never appear.
    const std::map<std::string, std::vector<std::string>> expected = {
        {"A/Plain.pm", {"A/Plain/words.txt", "A/named.txt", "A/resources/page.html"}},
        {"A/Uses.pm", {"A/Uses/deep/table.dat", "A/Uses/words.txt", "A/named.txt", "A/resources/page.html"}},
        {"Named.pm", {"beside.txt", "named.cfg"}},
        {"Top.pm", {"Top/top.txt"}},
    };
    EXPECT_EQ(deps.module_data, expected);
    // 4 modules plus 8 distinct data files: a file that travels with two modules is added once.
    EXPECT_EQ(deps.files.size(), 4u + 8u);
    EXPECT_EQ(deps.files["A/Uses/words.txt"], (root / "A/Uses/words.txt").string());

    Dependencies other;
    other.files["A/Uses.pm"] = (root / "A/Uses.pm").string();
    // A --module-data name that is not a module in the bundle throws PackError.
    EXPECT_THROW(add_module_data(other, {"A::Named"}), PackError) << "A::Named is not in the bundle";
    fs::remove_all(root);
}

// AutoLoader's files travel with the module that has them: autosplit.ix and every .al file.
TEST(ModuleData, AutoLoaderFilesTravelWithTheirModule) {
    namespace fs = std::filesystem;
    std::string pattern = (fs::temp_directory_path() / "ferrule-autoload-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    const fs::path root = pattern;
    // Split.pm has autosplit.ix, .al files and a .so in its auto directory; Whole.pm has only a
    // stray .al and no autosplit.ix.
    for (const char* name : {"A/Split.pm", "auto/A/Split/autosplit.ix", "auto/A/Split/one.al",
                             "auto/A/Split/two.al", "auto/A/Split/Split.so", "A/Whole.pm",
                             "auto/A/Whole/stray.al"}) {
        fs::create_directories((root / name).parent_path());
        std::ofstream((root / name).string()) << "1;\n";
    }
    Dependencies deps;
    for (const char* module : {"A/Split.pm", "A/Whole.pm"}) deps.files[module] = (root / module).string();
    // Only autosplit.ix and the .al files are added: no .so, and nothing for Whole, whose
    // directory lacks autosplit.ix.
    add_autoload_files(deps);
    std::vector<std::string> names;
    for (const auto& [name, path] : deps.files) names.push_back(name);
    // The expected list is in sorted name order, the order in which deps.files hands its names
    // back.
    EXPECT_EQ(names, (std::vector<std::string>{"A/Split.pm", "A/Whole.pm", "auto/A/Split/autosplit.ix",
                                               "auto/A/Split/one.al", "auto/A/Split/two.al"}));
    fs::remove_all(root);
}

TEST(NeededLibraries, BaseSystemLibrariesStayBehind) {
    // The C library and its parts, the loader, libz, the GCC and C++ runtimes and libperl stay
    // behind; other libraries are carried.
    const std::pair<std::string, bool> cases[] = {
        {"libc.so.6", true},          {"libm.so.6", true},        {"ld-linux-x86-64.so.2", true},
        {"libpthread.so.0", true},    {"libcrypt.so.1", true},    {"libz.so.1", true},
        {"libgcc_s.so.1", true},      {"libstdc++.so.6", true},   {"libperl.so.5.36", true},
        {"libyaml-0.so.2", false},    {"libxml2.so.2", false},    {"libcurl.so.4", false},
    };
    for (const auto& [soname, base] : cases) EXPECT_EQ(is_base_library(soname), base) << soname;
}

TEST(NeededLibraries, ReadsTheDynamicSection) {
    // The C library needs only the dynamic loader; a Perl source is no ELF file at all.
    EXPECT_EQ(needed_names("/lib/x86_64-linux-gnu/libc.so.6"), std::vector<std::string>{"ld-linux-x86-64.so.2"});
    EXPECT_EQ(needed_names("/usr/share/perl/5.36/Text/Wrap.pm"), std::nullopt);
    const std::string yaml = "/usr/lib/x86_64-linux-gnu/perl5/5.36/auto/YAML/XS/LibYAML/LibYAML.so";
    // Only needed libraries that are not base ones are carried, each with the path where it was
    // found.
    const std::vector<NeededLibrary> carried = libraries_to_carry(yaml);
    ASSERT_EQ(carried.size(), 1u);
    EXPECT_EQ(carried[0].soname, "libyaml-0.so.2");
    EXPECT_TRUE(std::filesystem::is_regular_file(carried[0].path)) << carried[0].path;
}

// The set-up code the packer writes leaves out the sections a bundle has no use for, keeps
// setup.pl's line numbers (so error messages point at the right line) and still compiles.
TEST(SetupText, SectionsFollowTheBundleAndLinesStayPut) {
    // Counts the newlines before "\n__END__\n", the part perl compiles at once.
    const auto lines_before_end = [](std::string_view code) {
        return std::count(code.begin(), code.begin() + static_cast<std::ptrdiff_t>(code.find("\n__END__\n")),
                          '\n');
    };
    SetupSettings none;
    SetupSettings pod = none;
    pod.pod_usage = true;
    SetupSettings share = none;
    share.tree_in_inc = true;
    SetupSettings script_data = none;
    // Each settings object turns on one section, so a marker can be tied to it.
    script_data.script_data = SetupSettings::ScriptData{"main", "hello.pl", 42, true};

    struct Case {
        const char* name;
        const SetupSettings* settings;
        const char* marker;  // code that belongs to this section only
    };
    // Each marker occurs in its section only, so it shows whether the section was kept.
    const Case cases[] = {
        {"pod_usage", &pod, "\npod_usage_text wrap_pod_usage_source"},
        {"tree_in_inc", &share, "push @INC, tree_path()"},
        {"script_data", &script_data, "INIT {"},
    };
    // The code of setup.pl follows the bundle's settings, after its #line directive.
    const auto code_of = [](const std::string& text) {
        // Skips past the #line directive, so only setup.pl's own code is measured, not the text
        // put before it.
        const std::string_view marker = "#line 1 \"ferrule-setup\"\n";
        return std::string_view(text).substr(text.find(marker) + marker.size());
    };
    const std::string bare = setup_text(none);
    const std::string_view bare_code = code_of(bare);
    // With no sections the code still has the template's line count, so a section left out must
    // still take up its lines.
    EXPECT_EQ(lines_before_end(bare_code), lines_before_end(text::setup_code));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string with = setup_text(*c.settings);
        const std::string_view code = code_of(with);
        EXPECT_EQ(lines_before_end(code), lines_before_end(text::setup_code));
        // The marker must be present with the section and absent from the bare text, and perl -c
        // then compiles the result without running it.
        EXPECT_NE(code.substr(0, code.find("\n__END__\n")).find(c.marker), std::string_view::npos);
        EXPECT_EQ(bare_code.substr(0, bare_code.find("\n__END__\n")).find(c.marker), std::string_view::npos);
        const ProcessResult r = run_process({TARGET_PERL, "-c", "-"}, {}, {.program = {}, .input = with, .cwd = {}});
        EXPECT_EQ(r.exit_status, 0) << r.err;
    }
    // Each section after __END__, compiled on first use, compiles too; the run-as-perl one
    // lists the directories perl puts in @INC by itself.
    SetupSettings inc = none;
    inc.builtin_inc = {"/usr/share/perl5", "/it's/quoted"};
    const std::string text = setup_text(inc);
    // The sections after __END__ begin with "\n#section "; each is cut out and compiled alone.
    std::size_t at = text.find("\n#section ");
    ASSERT_NE(at, std::string::npos);
    int sections = 0;
    while (at != std::string::npos) {
        const std::size_t next = text.find("\n#section ", at + 1);
        // Takes from just after the newline up to and including the next one: at 100 and next 150
        // give substr(101, 50), characters 101 to 150.
        const std::string section = text.substr(at + 1, next == std::string::npos ? std::string::npos : next - at);
        SCOPED_TRACE(section.substr(0, section.find('\n')));
        // The package line gives each section the package it is compiled in when first used.
        const ProcessResult r = run_process({TARGET_PERL, "-c", "-"}, {},
                                            {.program = {}, .input = "package Ferrule::Setup;\n" + section, .cwd = {}});
        EXPECT_EQ(r.exit_status, 0) << r.err;
        ++sections;
        at = next;
    }
    // At least five such sections are expected, so a split that finds too few fails.
    EXPECT_GE(sections, 5);
    // The apostrophe is escaped and each element followed by ", ", as the list text is written.
    EXPECT_NE(text.find("my @builtin_inc = ('/usr/share/perl5', '/it\\'s/quoted', );\n"), std::string::npos);
}

// With --native-inc the set-up code installs the runtime's @INC hook, and the Perl hook
// (section inc) is only the runtime hook's fall-back, inc_in_perl; without, the Perl hook is
// Ferrule::Bundle::INC. Either way the code before __END__ keeps its line count and
// compiles.
TEST(SetupText, NativeIncLeavesThePerlHookAsFallBack) {
    // Keeps only the code before "\n__END__\n", the part compiled at start-up.
    const auto before_end = [](const std::string& text) {
        return text.substr(0, text.find("\n__END__\n"));
    };
    SetupSettings perl;
    perl.with_data = {"Data/Mod.pm"};
    perl.in_tree = {"Tree/Mod.pm"};
    SetupSettings native = perl;
    native.native_inc = true;
    const std::string perl_code = before_end(setup_text(perl));
    // Without --native-inc the Perl hook is Ferrule::Bundle::INC, and no fall-back or native call
    // appears.
    EXPECT_NE(perl_code.find("\nFerrule::Bundle::INC serve inc\n"), std::string::npos);
    EXPECT_EQ(perl_code.find("inc_in_perl"), std::string::npos);
    EXPECT_EQ(perl_code.find("_native_inc"), std::string::npos);
    const std::string text = setup_text(native);
    const std::string code = before_end(text);
    // With --native-inc the Perl hook becomes inc_in_perl, the runtime hook is installed with
    // %in_tree, and that hash is filled from in_tree.
    EXPECT_EQ(code.find("Ferrule::Bundle::INC serve"), std::string::npos);
    EXPECT_NE(code.find("\ninc_in_perl serve inc\n"), std::string::npos);
    EXPECT_NE(code.find("\nFerrule::_native_inc(\\%in_tree);\n"), std::string::npos);
    EXPECT_NE(code.find("%Ferrule::Setup::in_tree = ('Tree/Mod.pm' => 1, );\n"), std::string::npos);
    // Both variants must have the same number of lines, so line numbers in error messages agree.
    EXPECT_EQ(std::count(code.begin(), code.end(), '\n'),
              std::count(perl_code.begin(), perl_code.end(), '\n'));
    const ProcessResult r =
        run_process({TARGET_PERL, "-c", "-"}, {}, {.program = {}, .input = text, .cwd = {}});
    EXPECT_EQ(r.exit_status, 0) << r.err;
}

}  // namespace
}  // namespace ferrule::pack

// The graph behind -X and `ferrule why`: which names a pattern takes, the chain to a root,
// what dropping a module leaves, and the entry's text read back.
TEST(DependencyGraph, PatternsNameModulesAsMDoes) {
    // A plain name matches only itself, a path form its module, ::* one level below, ::** any
    // depth below; neither matches the prefix itself, and the prefix must end at "::".
    const std::tuple<std::string_view, std::string_view, bool> cases[] = {
        {"Foo", "Foo", true},
        {"Foo", "Foo::Bar", false},
        {"Foo/Bar.pm", "Foo::Bar", true},
        {"Foo::*", "Foo::Bar", true},
        {"Foo::*", "Foo::Bar::Baz", false},
        {"Foo::*", "Foo", false},
        {"Foo::**", "Foo::Bar::Baz", true},
        {"Foo::**", "Foo", false},
        {"Foo::**", "FooBar::X", false},
    };
    for (const auto& [pattern, name, expected] : cases) {
        EXPECT_EQ(ferrule::pack::module_matches(pattern, name), expected) << pattern << " " << name;
    }
}

TEST(DependencyGraph, ExcludingKeepsWhatTheRootsStillReach) {
    // add(parent, entry, how): an empty parent marks a root, here the script and a -M module.
    ferrule::pack::DependencyGraph graph;
    graph.add("", "app.pl", "the script");
    graph.add("app.pl", "Foo.pm", "compile trace");
    graph.add("app.pl", "Baz.pm", "compile trace");
    graph.add("Foo.pm", "Priv.pm", "compile trace");
    graph.add("Priv.pm", "Deep.pm", "static scan");
    graph.add("Foo.pm", "Shared.pm", "compile trace");
    graph.add("Baz.pm", "Shared.pm", "static scan");
    graph.add("Priv.pm", "auto/Priv/Priv.so", "shared object");
    graph.add("", "Extra.pm", "-M");
    graph.add("Extra.pm", "Deep.pm", "compile trace");
    const std::set<std::string> entries{"Foo.pm",   "Baz.pm",    "Priv.pm",
                                        "Deep.pm",  "Shared.pm", "auto/Priv/Priv.so",
                                        "Extra.pm", "Unknown.pm"};
    // Foo matches Foo.pm; Nope::* matches nothing and is reported back as unmatched.
    const ferrule::pack::Exclusion ex =
        ferrule::pack::exclude_modules(graph, entries, {"Foo", "Nope::*"});
    // Priv.pm and its .so are reached only through Foo, so they go; Deep and Shared have other
    // paths from a root, and Unknown.pm, absent from the graph, is not dropped.
    EXPECT_EQ(ex.dropped, (std::set<std::string>{"Foo.pm", "Priv.pm", "auto/Priv/Priv.so"}));
    EXPECT_EQ(ex.excluded, (std::map<std::string, std::string>{{"Foo.pm", "Foo"}}));
    EXPECT_EQ(ex.unmatched, (std::vector<std::string>{"Nope::*"}));
    // One reason per kept child of a dropped entry, naming the other parent and how it required
    // the child.
    EXPECT_EQ(ex.reasons, (std::vector<std::string>{
                              "-X Foo: kept Deep, also required by Extra (compile trace)",
                              "-X Foo: kept Shared, also required by Baz (static scan)"}));

    using Step = ferrule::pack::DependencyGraph::Step;
    // The chain runs from the entry up to a root, one step per edge: Priv.so, Priv, Foo, then
    // app.pl with an empty parent.
    const auto chain = graph.chain("auto/Priv/Priv.so");
    ASSERT_EQ(chain.size(), 4u);
    EXPECT_EQ(chain[0].parent, "Priv.pm");
    EXPECT_EQ(chain[1].parent, "Foo.pm");
    EXPECT_EQ(chain[2].parent, "app.pl");
    EXPECT_EQ(chain[3].entry, "app.pl");
    EXPECT_EQ(chain[3].parent, "");
    // The shortest way up: Deep through the -M root, not through the script.
    const std::vector<Step> deep = graph.chain("Deep.pm");
    ASSERT_EQ(deep.size(), 2u);
    EXPECT_EQ(deep[1].how, "-M");
    // An entry the graph has never seen has no chain.
    EXPECT_TRUE(graph.chain("Unknown.pm").empty());

    graph.excluded = ex.excluded;
    // text() and parse() round-trip both the edges and the excluded map.
    const auto read = ferrule::pack::DependencyGraph::parse(graph.text());
    ASSERT_TRUE(read);
    EXPECT_EQ(read->parents(), graph.parents());
    EXPECT_EQ(read->excluded, graph.excluded);
    // parse returns an empty result for a malformed line rather than throwing.
    EXPECT_FALSE(ferrule::pack::DependencyGraph::parse("E\tFoo.pm\t\t-M\n"));
    // Kept entries only: edges to what went go too.
    const ferrule::pack::DependencyGraph kept = graph.only({"app.pl", "Baz.pm", "Shared.pm"});
    EXPECT_EQ(kept.parents().at("Shared.pm").size(), 1u);
    EXPECT_FALSE(kept.has_parents("Foo.pm"));
}
