// Ferrule::_check: compiling code in a nested interpreter on the same archives (the script
// goes on whatever the result), and wrapping an archive image in its envelope in place.
#include "e2e_support.h"

#include "bfs.h"

namespace e2e {
namespace {

// Every test here also has a plain shared bundle "plain1" holding entry P1.
class CompileCheck : public PackagedProgram {
protected:
    void SetUp() override {
        PackagedProgram::SetUp();
        shared_bundle("plain1", {{"P1", "p1"}});
    }
};

// The nested interpreter sees the outer archive's data.txt and takes 'checker' as its $0. Its _use
// of plain1 must not reach the outer script, and a syntax error there gives a nonzero result. Both
// wrong argument counts die with the usage text, and the script keeps running.
TEST_F(CompileCheck, NestedInterpreterSeesTheSameArchivesAndTheScriptGoesOn) {
    const Result result = run_script(
        std::string(err_helper) +
            "$| = 1;\n"
            "my $good = Ferrule::_check('ignored', 'checker',"
            " 'BEGIN { print \"nested: \", INC(\"data.txt\"), \" $0\\n\"; Ferrule::_use(\"plain1\", 1) }"
            " my $y = 2;');\n"
            "print \"good=$good $0\\n\";\n"
            "print defined INC('P1') ? \"leaked\\n\" : \"own shared list\\n\";\n"
            "my $bad = Ferrule::_check('ignored', 'checker', 'my $y = ;');\n"
            "print 'bad=', $bad ? 'nonzero' : 'zero', \"\\n\";\n"
            "eval { Ferrule::_check('a', 'b') }; print err($@);\n"
            "eval { Ferrule::_check() }; print err($@);\n"
            "print \"still running\\n\";\n",
        {}, {{"data.txt", "D"}});
    // The outer $0 is still the program path after the nested run, and the good check returns 0.
    EXPECT_EQ(result.out,
              "nested: D checker\ngood=0 " + (dir / "app").string() +
                  "\nown shared list\nbad=nonzero\n"
              "Usage: _check(FILE, SCRIPT, CHECK)\nUsage: _check(FILE, SCRIPT, CHECK)\n"
              "still running\n");
    EXPECT_EQ(result.status, 0);
    // The nested compile reports on stderr, both the successful check and the syntax error.
    EXPECT_NE(result.err.find("-e syntax OK"), std::string::npos) << result.err;
    EXPECT_NE(result.err.find("syntax error at -e line"), std::string::npos) << result.err;
}

TEST_F(CompileCheck, OneArgumentFormEnvelopesTheImageInPlace) {
    const std::vector<bfs::WriterEntry> inner{{"inner.txt", "inside the envelope"},
                                              {"more", std::string(1000, 'm'), true}};
    const std::vector<uint8_t> archive = bfs::write_archive(inner, {});
    write_file(dir / "image", std::string(archive.begin(), archive.end()));
    const Result result = run_script(
        std::string(err_helper) +
            "sub slurp { open my $fh, '<:raw', shift or die; local $/; <$fh> }\n"
            "my $image = slurp('image'); my $size = length $image;\n"
            "my @r = Ferrule::_check($image);\n"
            "print scalar(@r), ' ', length($image) - $size, \"\\n\";\n"
            "open my $out, '>:raw', 'wrapped' or die; print $out 'stub', $image; close $out;\n"
            "my $n = Ferrule::_use('wrapped', 0); print INC($n, 'inner.txt'), \"\\n\";\n"
            "my $u = \"\\x{100}\"; eval { Ferrule::_check($u) }; print err($@);\n"
            "my $short = substr(slurp('image'), 0, 40); eval { Ferrule::_check($short) }; print err($@);\n"
            "eval { Ferrule::_check('not an archive') }; print err($@);\n"
            "my $ro = slurp('image'); Internals::SvREADONLY($ro, 1);\n"
            "eval { Ferrule::_check($ro) }; print err($@);\n",
        {}, {{"*", product_record({}, false)}});
    ASSERT_EQ(result.status, 0) << result.err;
    const size_t first_line = result.out.find('\n');
    // The first output line is "<list length> <growth>", where growth is the number of bytes
    // _check added to $image.
    const int growth = std::stoi(result.out.substr(2, first_line - 2));
    EXPECT_EQ(result.out.substr(0, 2), "0 ");
    // The growth must be between 44 and 168 bytes and a multiple of 4.
    EXPECT_TRUE(growth >= 32 + 12 && growth <= 156 + 12 && growth % 4 == 0) << growth;
    // A wide-character string, a 40-byte prefix, non-archive text and a read-only value are each
    // refused with their own message.
    EXPECT_EQ(result.out.substr(first_line + 1),
              "inside the envelope\nPanic: unicode bfs\nPanic: can't validate bfs\n"
              "Panic: can't validate bfs\nModification of a read-only value attempted\n");

    // The enveloped image reads back as the very same archive.
    bfs_handle *handle = bfs_locate_in_file((dir / "wrapped").c_str());
    ASSERT_NE(handle, nullptr);
    const auto *bytes = reinterpret_cast<const uint8_t *>(handle->archive);
    EXPECT_EQ(std::vector<uint8_t>(bytes, bytes + archive.size()), archive);
    bfs_release(handle);
}

// Without a "*" product record in the bundle, the one-argument form is refused with the same usage
// message as a wrong argument count.
TEST_F(CompileCheck, OneArgumentFormNeedsAProductRecord) {
    const Result result = run_script(
        std::string(err_helper) +
        "my $image = 'x' x 64; eval { Ferrule::_check($image) }; print err($@);");
    EXPECT_EQ(result.out, "Usage: _check(FILE, SCRIPT, CHECK)\n") << result.err;
}

}  // namespace
}  // namespace e2e
