// How a packaged program ends, as under perl: END blocks first, then the destructors of the
// objects still alive (in global destruction), and every file handle's buffered output
// reaches its file or pipe, even when the script never closed or flushed it.
#include "e2e_support.h"

namespace e2e {
namespace {

// A class whose destructor reports the phase it runs in, on standard output or, when the
// object carries one, on its own file handle.
const char *const guard_class =
    "package Guard;\n"
    "sub new { my ($class, $name, $fh) = @_; bless { name => $name, fh => $fh }, $class }\n"
    "sub DESTROY { my $self = shift; my $fh = $self->{fh} // \\*STDOUT;\n"
    "  print {$fh} \"DESTROY $self->{name} in ${^GLOBAL_PHASE}\\n\" }\n"
    "package main;\n";

struct ExitCase {
    const char *name;
    const char *script;  // follows guard_class
    const char *out;     // the whole of standard output
    int status;
    const char *file;      // a file the script writes in its directory, or null
    const char *contents;  // what that file holds after the run
};

class ProgramExit : public PackagedProgram, public ::testing::WithParamInterface<ExitCase> {};

TEST_P(ProgramExit, RunsEndBlocksAndDestructorsAndFlushesOutput) {
    const ExitCase &c = GetParam();
    const Result result = run_script(std::string(guard_class) + c.script);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.out, c.out);
    if (c.file != nullptr) {
        ASSERT_TRUE(fs::exists(dir / c.file));
        EXPECT_EQ(read_file(dir / c.file), c.contents);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ProgramExit,
    ::testing::Values(
        ExitCase{"global_object_destroyed_in_global_destruction",
                 "our $g = Guard->new('global'); print \"ran\\n\";",
                 "ran\nDESTROY global in DESTRUCT\n", 0, nullptr, nullptr},
        ExitCase{"object_in_a_reference_cycle_destroyed_at_exit",
                 "my $x = Guard->new('cycle'); $x->{self} = $x; print \"ran\\n\";",
                 "ran\nDESTROY cycle in DESTRUCT\n", 0, nullptr, nullptr},
        ExitCase{"file_scoped_lexical_destroyed_before_end_blocks",
                 "my $x = Guard->new('lexical'); END { print \"END\\n\" }",
                 "DESTROY lexical in RUN\nEND\n", 0, nullptr, nullptr},
        ExitCase{"end_blocks_before_destructors_and_their_status_kept",
                 "our $g = Guard->new('global');\n"
                 "END { print \"END 1\\n\" } END { print \"END 2\\n\"; $? = 4 }",
                 "END 2\nEND 1\nDESTROY global in DESTRUCT\n", 4, nullptr, nullptr},
        ExitCase{"exit_from_a_sub_runs_end_blocks_and_destructors",
                 "our $g = Guard->new('global'); sub leave { exit 6 } END { print \"END\\n\" }\n"
                 "leave(); print \"not reached\\n\";",
                 "END\nDESTROY global in DESTRUCT\n", 6, nullptr, nullptr},
        ExitCase{"unflushed_standard_output_without_newline",
                 "$| = 0; print 'partial';", "partial", 0, nullptr, nullptr},
        ExitCase{"global_handle_never_closed",
                 "open our $fh, '>', 'out.txt' or die; print $fh 'global data';",
                 "", 0, "out.txt", "global data"},
        ExitCase{"lexical_handle_in_a_cycle_never_closed",
                 "open my $fh, '>', 'out.txt' or die; my $c = { fh => $fh }; $c->{c} = $c;\n"
                 "print $fh 'cycle data';",
                 "", 0, "out.txt", "cycle data"},
        ExitCase{"destructor_writes_to_a_handle_still_open_in_global_destruction",
                 "open my $log, '>', 'log.txt' or die; print $log \"start\\n\";\n"
                 "our $g = Guard->new('logged', $log);",
                 "", 0, "log.txt", "start\nDESTROY logged in DESTRUCT\n"}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace e2e
