// The packer's command line as a pp user meets it: data files (-a), the traced run (-x and
// its options), pack-time checks (--no-compile, the output's directory) and default options
// from FERRULE_PACK_OPTS. Each case packs a program and runs it, or checks the one line a
// refused command line gives.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <functional>

#include "pack_test_support.h"

namespace {

// Counts newline characters, so a text without a final newline counts one short: "a\nb\n" gives 2,
// "a" gives 0. The checks use it to demand a message of exactly one line.
std::size_t lines_in(const std::string& text) { return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')); }

// Adds to PackTest a way to run the packer binary itself, with a set environment and standard
// input, in the test directory.
class PackCliTest : public PackTest {
protected:
    // `ferrule ARGS` in dir_, with the environment and standard input given.
    ProcessResult ferrule_with(std::vector<std::string> args, Environment environment = {},
                               const std::string& input = {}) {
        // The binary goes first so that args becomes the whole argv.
        args.insert(args.begin(), FERRULE_BIN);
        // The defaults go in front of the caller's entries. The FERRULE_PACK_OPTS cases rely on a
        // caller's value reaching the packer over the default given here. XDG_CACHE_HOME points
        // inside dir_, which is where the cache tests look for the scan cache
        // (cache/ferrule/scan). A name with a leading '-' is the form the cache cases use for an
        // absent variable (their "no TMPDIR" case).
        environment.insert(environment.begin(), {{"TMPDIR", tmp().string()}, {"XDG_CACHE_HOME", (dir_ / "cache").string()},
                                                 {"-FERRULE_PACK_OPTS", ""}});
        // input becomes the packer's standard input, which a -x run reads in turn (the "input
        // passed" case below).
        return run_process(args, environment, {.program = {}, .input = input, .cwd = dir_.string()});
    }
};

// ---------------------------------------------------------------------------------------
// -a: the name the program reads a file by is the name `ferrule list` shows and
// `ferrule cat` takes.

constexpr std::string_view reader_script =
    "for my $name (@ARGV) {\n"
    "    my $text = Ferrule::read_file($name);\n"
    "    open my $fh, '<', Ferrule::extract_file($name) or die \"$name: $!\\n\";\n"
    "    my $copy = do { local $/; <$fh> };\n"
    "    print \"$name=$text\", ($copy eq $text ? '' : ' (extracted copy differs)'), \"\\n\";\n"
    "}\n";

// Packs reader.pl with each form of -a, then checks three views of every file: the program's own
// read, `ferrule list` and `ferrule cat`.
TEST_F(PackCliTest, DataFilesAreNamedAsTheProgramReadsThem) {
    write_file(dir_ / "reader.pl", reader_script);
    write_file(dir_ / "data/config.txt", "cfg");
    write_file(dir_ / "data/sub/deep.txt", "deep");
    write_file(dir_ / "notes.txt", "notes");
    const std::string absolute = (dir_ / "notes.txt").string();
    // files holds the name the program asks for and the contents it must get, in the order they
    // are passed to it.
    struct Case {
        std::string label;
        std::vector<std::string> options;
        std::vector<std::pair<std::string, std::string>> files;  // name, contents
    };
    // The name is worked out from the option. For example, "data/=conf" replaces the directory
    // part, so data/sub/deep.txt becomes conf/sub/deep.txt. An absolute path without a name loses
    // only its leading '/' (substr(1)). "docs/x/../notes" is stored as docs/notes.
    const std::vector<Case> cases = {
        {"file", {"-a", "data/config.txt"}, {{"data/config.txt", "cfg"}}},
        {"dot-slash", {"-a", "./data//config.txt"}, {{"data/config.txt", "cfg"}}},
        {"directory", {"-a", "data"}, {{"data/config.txt", "cfg"}, {"data/sub/deep.txt", "deep"}}},
        {"directory renamed", {"-a", "data/=conf"}, {{"conf/config.txt", "cfg"}, {"conf/sub/deep.txt", "deep"}}},
        {"file renamed", {"-a", "data/config.txt=etc/app.conf"}, {{"etc/app.conf", "cfg"}}},
        {"pp's FILE;NAME", {"-a", "data/config.txt;app.conf"}, {{"app.conf", "cfg"}}},
        {"absolute, named", {"-a", absolute + "=notes.txt"}, {{"notes.txt", "notes"}}},
        {"absolute, unnamed", {"-a", absolute}, {{absolute.substr(1), "notes"}}},
        {"name with ..", {"-a", "notes.txt=docs/x/../notes"}, {{"docs/notes", "notes"}}},
    };
    // Gives every case its own executable (reader0, reader1, ...). reader0, the plain file case,
    // is run again at the end.
    int n = 0;
    for (const Case& c : cases) {
        std::vector<std::string> args = c.options;
        args.push_back("reader.pl");
        // The -a options come before the script name, as a pp user would write them.
        const fs::path exe = pack(args, "reader" + std::to_string(n++));
        std::vector<std::string> names;
        std::string expected;
        // reader.pl prints in @ARGV order, so the expected text follows the same order. For the
        // directory case it is "data/config.txt=cfg\ndata/sub/deep.txt=deep\n".
        for (const auto& [name, contents] : c.files) {
            names.push_back(name);
            expected += name + "=" + contents + "\n";
        }
        // reader.pl appends " (extracted copy differs)" when the file from extract_file doesn't
        // match read_file. An exact match of the output therefore also checks the extracted copy.
        const ProcessResult r = run(exe, names);
        EXPECT_EQ(r.exit_status, 0) << c.label << "\n" << describe(r);
        EXPECT_EQ(r.out, expected) << c.label;

        // The listing is one name per line; its exit status is not checked here, only that each
        // name appears in it.
        const ProcessResult listed = ferrule_with({"list", exe.string()});
        for (const auto& [name, contents] : c.files) {
            // The added leading newline lets the first line match the whole-line search "\nNAME\n"
            // too, so a name only matches a complete line and not the tail of a longer one.
            EXPECT_NE(("\n" + listed.out).find("\n" + name + "\n"), std::string::npos) << c.label << ": " << name << "\n" << listed.out;
            // cat takes the same name the program used and must print exactly the contents, with
            // status 0.
            const ProcessResult cat = ferrule_with({"cat", exe.string(), name});
            EXPECT_EQ(cat.exit_status, 0) << c.label << ": " << describe(cat);
            EXPECT_EQ(cat.out, contents) << c.label;
        }
    }
    // A name it was not given is not there.
    const ProcessResult absent = run(dir_ / "reader0", {"config.txt"});
    // reader0 holds only data/config.txt. The bare "config.txt" is therefore unknown, and
    // read_file dies with the message checked next.
    EXPECT_NE(absent.exit_status, 0);
    EXPECT_NE(absent.err.find("No bundled file 'config.txt'"), std::string::npos) << describe(absent);
}

// Every refused -a must give the expected status, a single line of standard error containing the
// message, and no executable left behind.
TEST_F(PackCliTest, DataFilesThatCannotBeNamedAreRefusedInOneLine) {
    write_file(dir_ / "reader.pl", reader_script);
    write_file(dir_ / "notes.txt", "notes");
    write_file(dir_ / "other.txt", "other");
    fs::create_directories(dir_ / "empty");
    struct Case {
        std::vector<std::string> options;
        int status;
        std::string message;
    };
    // In these cases, status 2 goes with a NAME that is malformed, absolute, reserved or leaves
    // the bundle. Status 1 goes with a conflict or a file that is missing or empty.
    const std::vector<Case> cases = {
        {{"-a", "notes.txt=../notes.txt"}, 2, "leaves the bundle"},
        {{"-a", "notes.txt=a/../../notes.txt"}, 2, "leaves the bundle"},
        {{"-a", "../notes.txt"}, 2, "leaves the bundle"},
        {{"-a", "notes.txt=/etc/notes.txt"}, 2, "NAME must be relative"},
        {{"-a", "notes.txt=*SETUP"}, 2, "the bundle's own"},
        {{"-a", "=x"}, 2, "invalid data file"},
        {{"-a", "missing.txt"}, 1, "no data file missing.txt"},
        {{"-a", "empty"}, 1, "the data directory empty holds no files"},
        {{"-a", "notes.txt=reader.pl"}, 1, "the name of the script"},
        {{"-a", "notes.txt=strict.pm"}, 1, "the name of the script, a module"},
        {{"-a", "notes.txt=x", "-a", "other.txt=x"}, 1, "two data files are named x"},
    };
    // Each case packs to the same output "app", which must not exist afterwards.
    for (const Case& c : cases) {
        std::vector<std::string> args{"pack", "-o", "app"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        args.push_back("reader.pl");
        // Only the "a module" case contains "module". It puts -M strict just before reader.pl
        // (end() - 1), so strict.pm is in the bundle and the name strict.pm collides with it.
        if (c.message.find("module") != std::string::npos) args.insert(args.end() - 1, {"-M", "strict"});
        const ProcessResult r = ferrule_with(args);
        // options[1] is the value of the first -a, which is enough to tell the cases apart in
        // failure messages.
        const std::string label = c.options[1];
        EXPECT_EQ(r.exit_status, c.status) << label << "\n" << describe(r);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << label << "\n" << r.err;
        // A refusal is one line: a second line (for example a usage dump) fails this.
        EXPECT_EQ(lines_in(r.err), 1u) << label << "\n" << r.err;
        EXPECT_FALSE(fs::exists(dir_ / "app")) << label;
    }
}

// ---------------------------------------------------------------------------------------
// -x: the run shows its output, reads the packer's standard input, takes shell-quoted
// arguments, and fails the pack when it fails.

constexpr std::string_view run_script =
    "$| = 1;\n"
    "my $line = <STDIN>;\n"
    "chomp $line if defined $line;\n"
    "print 'out:', join('|', @ARGV), ' in:', $line // 'none', \"\\n\";\n"
    "print STDERR \"err line\\n\";\n"
    "if (grep $_ eq 'wrap', @ARGV) {\n"
    "    my $module = join '::', 'Text', 'Wrap';\n"
    "    eval \"require $module; 1\" or die $@;\n"
    "    print \"loaded $module\\n\";\n"
    "}\n"
    "die \"boom\\n\" if $ARGV[0] eq 'die';\n"
    "kill 'KILL', $$ if $ARGV[0] eq 'kill';\n"
    "exit $ARGV[0] if $ARGV[0] =~ /^\\d+$/;\n";

// Runs `pack -x` on run.pl with various --x options and inputs. It checks the exit status, the
// order of the lines on standard error, the --xout file, and whether the executable was written.
TEST_F(PackCliTest, TracedRunShowsItsOutputAndFailsThePackWhenItFails) {
    write_file(dir_ / "run.pl", run_script);
    struct Case {
        std::string label;
        std::vector<std::string> options;
        std::string input;
        int status;
        std::vector<std::string> in_err;   // what standard error shows, in order
        std::string not_in_err;
        std::string xout;                  // what --xout's file holds (empty: no such file)
    };
    // --xargs is split like a shell line: 'a b' becomes one argument and "c\"d" becomes c"d, hence
    // "out:a b|c\"d|wrap". not_in_err "run.pl (-x)" checks that a successful run prints no failure
    // message naming the run.
    const std::vector<Case> cases = {
        {"quoted arguments, input passed", {"--xargs='a b' \"c\\\"d\" wrap"}, "hello\n", 0,
         {"out:a b|c\"d|wrap in:hello\n", "err line\n"}, "run.pl (-x)", ""},
        {"output to a file", {"--xargs=x", "--xout", "run.log"}, "", 0, {}, "out:", "out:x in:none\nerr line\n"},
        {"non-zero exit", {"--xargs=3"}, "", 1,
         {"out:3 in:none\n", "pack: the run of run.pl (-x) exited with status 3; its output is above (--xallow-fail packs anyway)\n"}, "", ""},
        {"non-zero exit, output in file", {"--xargs=3", "--xout=run.log"}, "", 1, {"its output is in run.log"}, "out:", "out:3 in:none\nerr line\n"},
        {"die", {"--xargs=die"}, "", 1, {"boom\n", "exited with status "}, "", ""},
        {"signal", {"--xargs=kill"}, "", 1, {"was ended by signal 9 (Killed)"}, "", ""},
        {"failure accepted", {"--xargs=3 wrap", "--xallow-fail"}, "", 0, {"out:3|wrap in:none\n"}, "run.pl (-x)", ""},
        {"unclosed quote", {"--xargs='a b"}, "", 2, {"invalid --xargs ''a b': a quote is not closed"}, "out:", ""},
    };
    // A separate output name per case, so a failed case cannot leave an executable that a later
    // one would find.
    int n = 0;
    for (const Case& c : cases) {
        const std::string out = "run" + std::to_string(n++);
        std::vector<std::string> args{"pack", "-o", out, "-x"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        args.push_back("run.pl");
        // Clears a previous case's log, so a case without --xout expects read_file to give "" (the
        // Case comment's "no such file").
        fs::remove(dir_ / "run.log");
        const ProcessResult r = ferrule_with(args, {}, c.input);
        EXPECT_EQ(r.exit_status, c.status) << c.label << "\n" << describe(r);
        // Each search starts after the previous match, so the in_err texts must appear in the
        // listed order; a missing text leaves at unchanged.
        std::size_t at = 0;
        for (const std::string& text : c.in_err) {
            const std::size_t found = r.err.find(text, at);
            EXPECT_NE(found, std::string::npos) << c.label << ": " << text << "\n" << r.err;
            if (found != std::string::npos) at = found + text.size();
        }
        if (!c.not_in_err.empty()) {
            EXPECT_EQ(r.err.find(c.not_in_err), std::string::npos) << c.label << "\n" << r.err;
        }
        // run.pl's "out:" lines go to the packer's standard error (or to --xout), never to its
        // standard output.
        EXPECT_EQ(r.out.find("out:"), std::string::npos) << c.label << ": the run's output is not the packer's";
        EXPECT_EQ(read_file(dir_ / "run.log"), c.xout) << c.label;
        // The executable exists exactly when the pack succeeded.
        EXPECT_EQ(fs::exists(dir_ / out), c.status == 0) << c.label;
        // run.pl loads Text::Wrap by a name built at run time, which a static scan cannot see. The
        // packed program finds it only if the traced run recorded it. With the single argument
        // "wrap" and no input it neither dies, kills nor exits early.
        if (c.status == 0 && c.options[0].find("wrap") != std::string::npos) {
            // The module the run loaded by a computed name travels.
            const ProcessResult packed = run(dir_ / out, {"wrap"});
            EXPECT_EQ(packed.out, "out:wrap in:none\nloaded Text::Wrap\n") << c.label << "\n" << describe(packed);
        }
    }
}

// ---------------------------------------------------------------------------------------
// Pack-time checks: a script whose BEGIN blocks cannot run here, and the output's directory.

TEST_F(PackCliTest, PackTimeChecks) {
    // The BEGIN block dies unless ON_TARGET is set, so compiling the script at pack time fails.
    // The cases below pack it without compiling.
    write_file(dir_ / "target_only.pl",
               "BEGIN { die \"runs on the target only\\n\" unless $ENV{ON_TARGET} }\n"
               "use Text::Wrap qw(wrap);\n"
               "print wrap('', '', 'wrapped'), \"\\n\";\n");
    write_file(dir_ / "hello.pl", "print \"hello\\n\";\n");
    write_file(dir_ / "a_file", "");
    struct Case {
        std::string label;
        std::vector<std::string> args;  // after "pack"
        int status;
        std::string err;                // a line of standard error
        std::string exe;                // the executable to run when the pack succeeds
        std::string output;             // what it prints (with ON_TARGET=1)
    };
    // With --no-compile, the static scan still finds `use Text::Wrap`. With --no-scan as well,
    // only the -M module travels, and that is enough here. The output directories out/sub are
    // created as needed.
    const std::vector<Case> cases = {
        {"BEGIN cannot run", {"-o", "t1", "target_only.pl"}, 1, "target_only.pl does not compile: runs on the target only", "", ""},
        {"--no-compile", {"--no-compile", "-o", "t2", "target_only.pl"}, 0,
         "ferrule pack: --no-compile: target_only.pl is not compiled here; the static scan alone finds its modules (add others with -M)\n",
         "t2", "wrapped\n"},
        {"--no-compile --no-scan", {"--no-compile", "--no-scan", "-M", "Text::Wrap", "-o", "t3", "target_only.pl"}, 0,
         "with --no-scan only the -M modules travel\n", "t3", "wrapped\n"},
        {"missing output directories", {"-o", "out/sub/hello", "hello.pl"}, 0, "", "out/sub/hello", "hello\n"},
        {"output directory is a file", {"-o", "a_file/hello", "hello.pl"}, 1,
         "cannot create the directory a_file for a_file/hello: ", "", ""},
    };
    // Each case runs `ferrule pack` with its arguments in dir_.
    for (const Case& c : cases) {
        std::vector<std::string> args{"pack"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const ProcessResult r = ferrule_with(args);
        EXPECT_EQ(r.exit_status, c.status) << c.label << "\n" << describe(r);
        // c.err is a line of standard error; it is "" for the directory case, and an empty string
        // is found in any text.
        EXPECT_NE(r.err.find(c.err), std::string::npos) << c.label << "\n" << r.err;
        // A refused pack is checked for its single line only; there is nothing to run.
        if (c.status != 0) {
            EXPECT_EQ(lines_in(r.err), 1u) << c.label << "\n" << r.err;
            continue;
        }
        // ON_TARGET=1 lets the BEGIN block pass, so the packed program prints the wrapped text.
        const ProcessResult ran = run(dir_ / c.exe, {}, {{"ON_TARGET", "1"}});
        EXPECT_EQ(ran.exit_status, 0) << c.label << "\n" << describe(ran);
        EXPECT_EQ(ran.out, c.output) << c.label;
    }
}

// ---------------------------------------------------------------------------------------
// FERRULE_PACK_OPTS: default options, before the command line's.

TEST_F(PackCliTest, DefaultOptionsFromTheEnvironment) {
    // FERRULE_PACK_OPTS is split like a shell line and read before the command line: a quoted -a
    // value may hold a space, and --xargs on the command line replaces the one from the
    // environment.
    write_file(dir_ / "run.pl", run_script);
    write_file(dir_ / "reader.pl", reader_script);
    write_file(dir_ / "my notes.txt", "notes");
    struct Case {
        std::string label;
        std::string environment;
        std::vector<std::string> args;  // after "pack"
        int status;
        std::string err;                // in the packer's standard error
        std::vector<std::string> run_args;
        std::string output;             // what the executable prints
    };
    // In "command line wins", the traced run's output on the packer's standard error must show
    // from-cmd. The packed program is then run with "x" and prints "out:x in:none".
    const std::vector<Case> cases = {
        {"quoted data file", "-a 'my notes.txt=notes'", {"-o", "e1", "reader.pl"}, 0, "", {"notes"}, "notes=notes\n"},
        {"command line wins", "-x --xargs=from-env", {"--xargs=from-cmd", "-o", "e2", "run.pl"}, 0,
         "out:from-cmd in:none\n", {"x"}, "out:x in:none\n"},
        {"unclosed quote", "-a 'my notes.txt", {"-o", "e3", "reader.pl"}, 2, "FERRULE_PACK_OPTS: a quote is not closed", {}, ""},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args{"pack"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        // Overrides the empty FERRULE_PACK_OPTS default set by ferrule_with.
        const ProcessResult r = ferrule_with(args, {{"FERRULE_PACK_OPTS", c.environment}});
        EXPECT_EQ(r.exit_status, c.status) << c.label << "\n" << describe(r);
        EXPECT_NE(r.err.find(c.err), std::string::npos) << c.label << "\n" << r.err;
        // The unclosed quote case only checks the refusal message and status 2.
        if (c.status != 0) continue;
        // Every args list ends "-o NAME script", so the element two from the end is the output
        // name: "e1" for {"-o", "e1", "reader.pl"}.
        const ProcessResult ran = run(dir_ / c.args[c.args.size() - 2], c.run_args);
        EXPECT_EQ(ran.exit_status, 0) << c.label << "\n" << describe(ran);
        EXPECT_EQ(ran.out, c.output) << c.label;
    }
}

}  // namespace

// ---------------------------------------------------------------------------------------
// -M: the file form and the wildcards, for modules the program names only at run time.

TEST_F(PackCliTest, ModulePatternsAddWhatTheyMatch) {
    // loader.pl turns each module name into a file name ("::" becomes "/", plus ".pm") and prints
    // whether require found it, without dying when it is missing.
    write_file(dir_ / "loader.pl",
               "for my $module (@ARGV) {\n"
               "    (my $file = \"$module.pm\") =~ s{::}{/}g;\n"
               "    print $module, (eval { require $file; 1 } ? ' loaded' : ' missing'), \"\\n\";\n"
               "}\n");
    // Writes one small module per file: "Wild/Deep/C.pm" gives the file lib/Wild/Deep/C.pm,
    // declaring package Wild::Deep::C.
    for (const char* name : {"Wild/A.pm", "Wild/B.pm", "Wild/Deep/C.pm", "Other/D.pm"}) {
        const std::string module = std::string(name).substr(0, std::string(name).size() - 3);
        std::string package = module;
        // Replaces every '/' with "::". The search goes on from the same position, which now holds
        // ':', so it finds the next '/'.
        for (std::size_t at = 0; (at = package.find('/', at)) != std::string::npos;) package.replace(at, 1, "::");
        write_file(dir_ / "lib" / name, "package " + package + ";\n1;\n");
    }
    const std::vector<std::string> names{"Wild::A", "Wild::B", "Wild::Deep::C", "Other::D"};
    struct Case {
        std::vector<std::string> modules;
        std::string expected;
    };
    // "Wild::*" takes the modules directly under Wild (A and B, not Deep::C). "Wild::**" takes
    // every level below it. A file form and a plain name can be mixed.
    const Case cases[] = {
        {{"Wild::*"}, "Wild::A loaded\nWild::B loaded\nWild::Deep::C missing\nOther::D missing\n"},
        {{"Wild::**"}, "Wild::A loaded\nWild::B loaded\nWild::Deep::C loaded\nOther::D missing\n"},
        {{"Wild/Deep/C.pm", "Other::D"}, "Wild::A missing\nWild::B missing\nWild::Deep::C loaded\nOther::D loaded\n"},
    };
    int n = 0;
    for (const Case& c : cases) {
        // Nothing is traced that would find these modules by itself: loader.pl names them only at
        // run time, so only the -M patterns bring them in.
        std::vector<std::string> args{"pack", "--only-loaded", "-I", "lib"};
        for (const std::string& module : c.modules) args.insert(args.end(), {"-M", module});
        const std::string exe = "loader" + std::to_string(n++);
        args.insert(args.end(), {"loader.pl", "-o", exe});
        const ProcessResult packed = ferrule_with(args);
        ASSERT_EQ(packed.exit_status, 0) << c.modules[0] << "\n" << describe(packed);
        // Clears a leftover lib.moved so the rename below cannot fail.
        fs::remove_all(dir_ / "lib.moved");
        // With lib moved aside, a module can only be loaded from the bundle.
        fs::rename(dir_ / "lib", dir_ / "lib.moved");  // the modules must come from the bundle
        const ProcessResult r = run(dir_ / exe, names);
        // lib is put back before the check, so a failed expectation doesn't leave the next case
        // without its modules.
        fs::rename(dir_ / "lib.moved", dir_ / "lib");
        EXPECT_EQ(r.out, c.expected) << c.modules[0] << "\n" << describe(r);
    }

    // A pattern matching nothing, a wildcard in the middle, and a path leaving the -I directory
    // are each refused.
    const std::pair<std::string, std::string> refused[] = {
        {"Nothing::Here::*", "no module matches -M 'Nothing::Here::*' in the -I directories or @INC\n"},
        {"Wild::*::X", "invalid module name 'Wild::*::X'"},
        {"../Wild/A.pm", "invalid module name '../Wild/A.pm'"},
    };
    // Each refusal gives a non-zero status, the message, one line, and (checked after the loop) no
    // output "x".
    for (const auto& [module, message] : refused) {
        const ProcessResult r = ferrule_with({"pack", "-I", "lib", "-M", module, "loader.pl", "-o", "x"});
        EXPECT_NE(r.exit_status, 0) << module;
        EXPECT_NE(r.err.find(message), std::string::npos) << describe(r);
        EXPECT_EQ(lines_in(r.err), 1u) << describe(r);
    }
    EXPECT_FALSE(fs::exists(dir_ / "x"));
}

// ---------------------------------------------------------------------------------------
// What the packer says: everything on standard error (standard output stays clean); with -v
// each phase as it starts; without it only warnings that matter and the summary, and on a
// terminal a progress line once the pack takes over a second.

TEST_F(PackCliTest, FeedbackGoesToStandardErrorPhaseByPhase) {
    // app.pl needs Text::Wrap. maybe.pl requires one missing module inside eval and uses another
    // one directly, which fails unless --allow-missing is given.
    write_file(dir_ / "app.pl", "use Text::Wrap;\nprint wrap('', '', 'x'), qq{\\n};\n");
    write_file(dir_ / "maybe.pl", "eval { require Not::There::Anywhere; 1 };\nuse Not::Here::Either;\nprint 1;\n");
    // The summary line names the output path first.
    const std::string summary = "ferrule pack: " + (dir_ / "out").string() + ": ";

    // Without -v, the only output is the summary on standard error: one line, nothing on standard
    // output.
    const ProcessResult quiet = ferrule_with({"pack", "app.pl", "-o", (dir_ / "out").string()});
    ASSERT_EQ(quiet.exit_status, 0) << describe(quiet);
    EXPECT_EQ(quiet.out, "");
    EXPECT_TRUE(quiet.err.starts_with(summary)) << quiet.err;
    EXPECT_EQ(lines_in(quiet.err), 1u) << quiet.err;

    const ProcessResult verbose = ferrule_with({"pack", "-v", "app.pl", "-o", (dir_ / "out").string()});
    ASSERT_EQ(verbose.exit_status, 0) << describe(verbose);
    EXPECT_EQ(verbose.out, "");
    // at is set to the match itself, not past it, so each phase must start at or after the
    // previous one. The last entry is the summary.
    std::size_t at = 0;
    for (const char* phase :
         {"ferrule pack: static scan of app.pl\n", "ferrule pack: compile trace of app.pl\n",
          "ferrule pack: static scan of ", "ferrule pack: assembling ", "ferrule pack: writing ",
          "\tText/Wrap.pm\t", summary.c_str()}) {
        const std::size_t found = verbose.err.find(phase, at);
        EXPECT_NE(found, std::string::npos) << "missing or out of order: " << phase << "\n" << verbose.err;
        if (found != std::string::npos) at = found;
    }

    // The pack succeeds despite the missing module and warns about the one that `use` names.
    const ProcessResult missing = ferrule_with({"pack", "--allow-missing", "maybe.pl", "-o", (dir_ / "out").string()});
    ASSERT_EQ(missing.exit_status, 0) << describe(missing);
    EXPECT_NE(missing.err.find("warning: packed without Not::Here::Either (--allow-missing)"), std::string::npos)
        << missing.err;
    EXPECT_EQ(missing.out, "");

    // A pack slower than a second (its perl starts late): a progress line on a terminal,
    // cleared at the end; none through a pipe.
    write_file(dir_ / "slowperl", "#!/bin/sh\nsleep 0.4\nexec perl \"$@\"\n");
    // owner_all makes the wrapper executable for --perl.
    fs::permissions(dir_ / "slowperl", fs::perms::owner_all);
    // One command string, because script(1) takes the command to run as a single -c argument.
    const std::string slow = std::string(FERRULE_BIN) + " pack --perl ./slowperl app.pl -o slow";
    // script runs the command on a pseudo-terminal, so the packer sees a terminal. -q hides
    // script's own messages, -e passes on the command's exit status, and /dev/null discards the
    // typescript. What the terminal showed comes back on script's standard output.
    const ProcessResult on_terminal = run_process({"/usr/bin/script", "-qec", slow, "/dev/null"},
                                                  {{"TMPDIR", tmp().string()}, {"XDG_CACHE_HOME", (dir_ / "cache").string()}},
                                                  {.program = {}, .input = {}, .cwd = dir_.string()});
    ASSERT_EQ(on_terminal.exit_status, 0) << describe(on_terminal);
    // "\r\033[K" returns to the start of the line and erases it: the progress line redraws itself
    // in place.
    EXPECT_NE(on_terminal.out.find("\r\033[Kferrule pack: "), std::string::npos) << describe(on_terminal);
    // The summary for "slow" must follow such an erase, or the last progress text would remain
    // before it.
    EXPECT_NE(on_terminal.out.find("\r\033[Kferrule pack: slow: "), std::string::npos)
        << "the line is not cleared before the summary\n" << describe(on_terminal);
    // Through a pipe there is no progress line, so no carriage return appears at all.
    const ProcessResult piped = ferrule_with({"pack", "--perl", "./slowperl", "app.pl", "-o", "slow"});
    ASSERT_EQ(piped.exit_status, 0) << describe(piped);
    EXPECT_EQ(piped.err.find('\r'), std::string::npos) << piped.err;
}

// ---------------------------------------------------------------------------------------
// ferrule cache: the per-user cache of packed programs, found by the launcher's own rule,
// listed, and cleaned by the launcher's safety rules.

namespace {

// The first line of `id -un`: the user name the cache directory is named after (kvt-NAME).
std::string user_name_of_this_process() {
    const ProcessResult r = run_process({"id", "-un"}, {}, {});
    return r.out.substr(0, r.out.find('\n'));
}

// A process id no process has now: a child that has been waited for.
pid_t gone_pid() {
    // The child exits at once, and waitpid reaps it. Its pid then belongs to no process until the
    // system hands the number out again.
    const pid_t child = fork();
    if (child == 0) _exit(0);
    waitpid(child, nullptr, 0);
    return child;
}

// Sums the sizes of regular files under dir, not counting symbolic links to files. The iterator
// doesn't descend into linked directories by default.
std::uint64_t bytes_below(const fs::path& dir) {
    std::uint64_t total = 0;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
        if (e.is_regular_file() && !e.is_symlink()) total += e.file_size();
    }
    return total;
}

}  // namespace

// `ferrule cache path` names the directory a packed program uses under the same environment.
TEST_F(PackCliTest, CachePathIsTheDirectoryPackedProgramsUse) {
    // The program prints the cache directory it uses, to compare with `ferrule cache path`.
    write_file(dir_ / "where.pl", "print Ferrule::get_temp_dir(0), \"\\n\";\n");
    const fs::path program = pack({"where.pl"}, "where");
    fs::create_directories(dir_ / "root-a");
    fs::create_directories(dir_ / "root-b");
    // Each case is one rule of choosing the root: FERRULE_TMPDIR over TMPDIR, an empty
    // FERRULE_TMPDIR ignored, and a missing or unset TMPDIR.
    struct Case {
        const char* what;
        Environment environment;
    } cases[] = {
        {"TMPDIR", {{"TMPDIR", (dir_ / "root-a").string()}, {"-FERRULE_TMPDIR", ""}}},
        {"FERRULE_TMPDIR over TMPDIR",
         {{"TMPDIR", (dir_ / "root-a").string()}, {"FERRULE_TMPDIR", (dir_ / "root-b").string()}}},
        {"empty FERRULE_TMPDIR", {{"TMPDIR", (dir_ / "root-a").string()}, {"FERRULE_TMPDIR", ""}}},
        {"missing root", {{"TMPDIR", (dir_ / "missing").string()}, {"-FERRULE_TMPDIR", ""}}},
        {"no TMPDIR", {{"-TMPDIR", ""}, {"-FERRULE_TMPDIR", ""}}},
    };
    // Both the program and `ferrule cache path` get the same environment, and their answers must
    // match line for line.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const ProcessResult ran = run(program, {}, c.environment);
        const ProcessResult path = ferrule_with({"cache", "path"}, c.environment);
        EXPECT_EQ(path.exit_status, 0) << describe(path);
        // Whatever the root, the directory ends in kvt-USER/.
        EXPECT_TRUE(path.out.ends_with("/kvt-" + user_name_of_this_process() + "/\n")) << path.out;
        EXPECT_EQ(path.out, ran.out) << describe(ran);
    }
}

// list names what each entry is with its size and the total; clean removes it all but the
// directories of running processes, and leaves the packer's scan cache without --scan.
TEST_F(PackCliTest, CacheListAndCleanCoverWhatPackedProgramsWrote) {
    // List::Util brings a shared object (Util.so) and a module tree into the cache when the
    // program runs.
    write_file(dir_ / "xs.pl", "use List::Util;\nmy $tree = \"$INC[0]\";\nprint \"ok\\n\";\n");
    const fs::path program = pack({"xs.pl"}, "xs");
    ASSERT_EQ(run(program).out, "ok\n");
    // base is the shared cache; per-process directories sit beside it as base-PID.
    const fs::path base = tmp() / ("kvt-" + user_name_of_this_process());
    const std::string prefix = base.string() + "-";
    // Three per-process directories: one of a process that is gone, one with this test's pid
    // (running), and one whose pid is gone but whose directory is locked.
    const pid_t gone = gone_pid();
    write_file(prefix + std::to_string(gone) + "/data/x", "12345");
    const fs::path running = prefix + std::to_string(getpid());  // this test's own process
    write_file(running / "y", "1");
    const pid_t locked_pid = gone_pid();  // gone here, but its lock held (another PID namespace)
    const fs::path locked = prefix + std::to_string(locked_pid);
    write_file(locked / "z", "22");
    // The flock held on the directory is what marks it as in use, even though no process has its
    // pid.
    const int lock = open(locked.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_EQ(flock(lock, LOCK_EX), 0);

    // The launchers' note of their last sweep, which must not show up in the listing.
    write_file(base / ".swept", "");  // the launchers' note of their last sweep: not listed
    const ProcessResult list = ferrule_with({"cache", "list"});
    ASSERT_EQ(list.exit_status, 0) << describe(list);
    for (const char* what : {"  Perl library (libperl.so)\n", "  shared object Util.so\n",
                             "  module tree, ", (" (gone)\n"), " (running)\n"}) {
        EXPECT_NE(list.out.find(what), std::string::npos) << what << "\n" << list.out;
    }
    // The per-process directories lie outside base, so their files ("12345", "1", "22") are added
    // by hand. The total is right-aligned in 12 columns.
    char total[64];
    std::snprintf(total, sizeof total, "%12llu  total\n",
                  static_cast<unsigned long long>(bytes_below(base) + 5 + 1 + 2));
    EXPECT_TRUE(list.out.ends_with(total)) << total << list.out;
    // Seven lines: three digests, three per-process directories and the total.
    EXPECT_EQ(lines_in(list.out), 7u) << "three digests, three per-process directories, the total\n"
                                      << list.out;
    // The packer's scan cache is listed only with --scan.
    EXPECT_EQ(list.out.find("scan cache"), std::string::npos);
    const ProcessResult with_scan = ferrule_with({"cache", "list", "--scan"});
    EXPECT_NE(
        with_scan.out.find((dir_ / "cache/ferrule/scan").string() + "/  the packer's scan cache, "),
        std::string::npos)
        << with_scan.out;

    // clean reports what it kept on standard output, with nothing on standard error, and keeps
    // both the running and the locked directory.
    const ProcessResult clean = ferrule_with({"cache", "clean"});
    EXPECT_EQ(clean.exit_status, 0) << describe(clean);
    EXPECT_EQ(clean.err, "");
    EXPECT_NE(clean.out.find("kept " + running.string() + "/: process " + std::to_string(getpid()) +
                             " is running\n"),
              std::string::npos)
        << clean.out;
    EXPECT_NE(clean.out.find("kept " + locked.string() + "/: process " +
                             std::to_string(locked_pid) + " is running\n"),
              std::string::npos)
        << clean.out;
    // The shared cache and the gone process's directory are removed.
    EXPECT_FALSE(fs::exists(base));
    EXPECT_FALSE(fs::exists(prefix + std::to_string(gone)));
    EXPECT_EQ(read_file(running / "y"), "1");
    EXPECT_EQ(read_file(locked / "z"), "22");
    EXPECT_TRUE(fs::is_directory(dir_ / "cache/ferrule/scan"))
        << "the scan cache stays without --scan";
    // Closing the descriptor frees the lock, so the next clean may remove that directory. The
    // running one is removed by hand, since this process still exists.
    close(lock);
    fs::remove_all(running);

    // --scan also removes the scan cache.
    const ProcessResult scan = ferrule_with({"cache", "clean", "--scan"});
    EXPECT_EQ(scan.exit_status, 0) << describe(scan);
    EXPECT_FALSE(fs::exists(dir_ / "cache/ferrule/scan"));
    EXPECT_FALSE(fs::exists(locked)) << "its lock is free now";
    const ProcessResult empty = ferrule_with({"cache", "list"});
    // An empty cache lists only a zero total.
    EXPECT_EQ(empty.out, "           0  total\n");
    // The program runs as before, writing its cache again.
    EXPECT_EQ(run(program).out, "ok\n");
    EXPECT_TRUE(fs::is_directory(base));
}

// What is not safely this user's own stays: links are removed, never followed; directories
// others can write to or another user owns are not entered; another user's files stay; a
// cache directory that is itself unsafe is refused whole. Each is named, and the status is 1.
TEST_F(PackCliTest, CacheCleanKeepsTheLaunchersSafetyRules) {
    // chown to another user's id needs root.
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give files to another user";
    const fs::path base = tmp() / ("kvt-" + user_name_of_this_process());
    const fs::path decoy = dir_ / "decoy";
    // Rebuilds the same layout each time: our own directory with a file link, a directory link to
    // decoy, a directory open to all, a file owned by another user, and a directory owned by
    // another user.
    const auto plant = [&] {
        fs::remove_all(base);
        fs::remove_all(decoy);
        write_file(decoy / "keep", "k");
        write_file(base / "0123/Ours.so", "ours");
        fs::create_directory_symlink(decoy, base / "dirlink");
        fs::create_symlink(decoy / "keep", base / "0123/filelink");
        write_file(base / "open/inside", "i");
        // The mode is set after the file is written, so writing inside was not blocked.
        chmod((base / "open").c_str(), 0777);
        write_file(base / "4567/foreign.so", "f");
        chown((base / "4567/foreign.so").c_str(), 65534, 65534);
        write_file(base / "89ab/theirs", "t");
        chown((base / "89ab").c_str(), 65534, 65534);
    };
    plant();
    // Whatever can't be removed is kept and reported, and the status is 1.
    const ProcessResult clean = ferrule_with({"cache", "clean"});
    EXPECT_EQ(clean.exit_status, 1) << describe(clean);
    EXPECT_EQ(read_file(decoy / "keep"), "k") << "no link followed";
    // symlink_status looks at the link itself: it must be gone, while decoy/keep, its target's
    // file, stays.
    EXPECT_FALSE(fs::exists(fs::symlink_status(base / "dirlink")));
    EXPECT_FALSE(fs::exists(base / "0123"));
    EXPECT_EQ(read_file(base / "open/inside"), "i");
    EXPECT_EQ(read_file(base / "4567/foreign.so"), "f");
    EXPECT_EQ(read_file(base / "89ab/theirs"), "t");
    for (const char* kept :
         {"open/': writable by group or others", "4567/foreign.so': owned by another user",
          "89ab/': owned by another user"}) {
        EXPECT_NE(clean.err.find("ferrule cache: kept '" + base.string() + "/" + std::string(kept) +
                                 "\n"),
                  std::string::npos)
            << kept << "\n"
            << clean.err;
    }
    // Exactly three kept lines. The removed links and 0123 are not reported.
    EXPECT_EQ(lines_in(clean.err), 3u) << clean.err;

    // The cache directory itself: a link, open to others, another user's.
    struct Case {
        const char* what;
        std::function<void()> make;
        const char* why;
    } cases[] = {
        {"a symbolic link",
         [&] {
             fs::remove_all(base);
             fs::create_directory_symlink(decoy, base);
         },
         "a symbolic link"},
        {"writable by others", [&] { chmod(base.c_str(), 0777); }, "writable by group or others"},
        {"another user's", [&] { chown(base.c_str(), 65534, 65534); }, "owned by another user"},
    };
    // Each case plants a fresh layout and then makes base itself unsafe. clean must refuse it
    // whole, and list must refuse it with status 1.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        plant();
        c.make();
        const ProcessResult refused = ferrule_with({"cache", "clean"});
        EXPECT_EQ(refused.exit_status, 1) << describe(refused);
        EXPECT_EQ(refused.err, "ferrule cache: kept '" + base.string() + "': " + c.why + "\n");
        EXPECT_EQ(read_file(decoy / "keep"), "k");
        const ProcessResult listed = ferrule_with({"cache", "list"});
        EXPECT_EQ(listed.exit_status, 1) << describe(listed);
        EXPECT_EQ(listed.err, "ferrule: '" + base.string() + "' is " + c.why +
                                  ": packed programs do not use it\n");
        // When base is a link to decoy, the planted 0123 went with the old base, so there is
        // nothing to find.
        if (!fs::is_symlink(base)) {
            EXPECT_EQ(read_file(base / "0123/Ours.so"), "ours");
        }
    }

    // A per-process name planted as a link, by a process that is gone.
    fs::remove_all(base);
    // A per-process name for a pid that no longer exists, planted as a link to decoy. clean keeps
    // the link and doesn't follow it.
    const fs::path planted = base.string() + "-" + std::to_string(gone_pid());
    fs::create_directory_symlink(decoy, planted);
    const ProcessResult link = ferrule_with({"cache", "clean"});
    EXPECT_EQ(link.exit_status, 1) << describe(link);
    EXPECT_EQ(link.err, "ferrule cache: kept '" + planted.string() + "': a symbolic link\n");
    EXPECT_TRUE(fs::is_symlink(planted));
    EXPECT_EQ(read_file(decoy / "keep"), "k");
}

// Usage mistakes in `ferrule cache` give status 2 and one line starting "ferrule cache: ".
TEST_F(PackCliTest, CacheCommandLineErrors) {
    struct Case {
        std::vector<std::string> args;
        const char* error;
    } cases[] = {
        {{"cache"}, "missing path, list or clean"},
        {{"cache", "purge"}, "unknown action 'purge' (path, list or clean)"},
        {{"cache", "list", "clean"}, "unexpected argument 'clean'"},
        {{"cache", "path", "--scan"}, "--scan goes with list and clean"},
        {{"cache", "clean", "--force"}, "unknown option '--force'"},
    };
    for (const Case& c : cases) {
        const ProcessResult r = ferrule_with(c.args);
        EXPECT_EQ(r.exit_status, 2) << describe(r);
        EXPECT_TRUE(r.err.starts_with(std::string("ferrule cache: ") + c.error)) << r.err;
        EXPECT_EQ(lines_in(r.err), 1u) << r.err;
    }
    // --help is not an error: status 0, and the text covers --scan.
    const ProcessResult help = ferrule_with({"cache", "--help"});
    EXPECT_EQ(help.exit_status, 0);
    EXPECT_NE(help.out.find("--scan"), std::string::npos);
}
