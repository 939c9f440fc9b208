// The same program packed in every form the archive format allows runs the same way: byte
// order, compressed and scrambled contents, scrambled names, hash table, padding, envelope.
#include "e2e_support.h"

namespace e2e {
namespace {

// One row per archive form; `name` becomes the instance's test name.
struct FormCase {
    const char *name;
    bool swap;
    bool compress;
    bool scramble;
    bool scramble_names;
    uint32_t hash_buckets;
    uint16_t align_mask;
    bfs::TrailerKind kind;
    // Used only with an envelope trailer; a plain trailer follows swap_byte_order.
    bool swapped_envelope;
};

class ArchiveForms : public PackagedProgram, public ::testing::WithParamInterface<FormCase> {};

TEST_P(ArchiveForms, RunTheSameProgram) {
    const FormCase &form = GetParam();
    bfs::WriterOptions options;
    options.swap_byte_order = form.swap;
    options.scramble_names = form.scramble_names;
    options.hash_buckets = form.hash_buckets;
    options.align_mask = form.align_mask;
    // The blob is 5000 bytes of 0x01 plus 0x00 and 0xff, so its length is 5002 and its %32C* byte
    // sum is 5000 + 0 + 255 = 5255. The product record's major version is 7.
    std::vector<bfs::WriterEntry> entries = app_entries(
        "use Greeting; my $b = INC('blob');\n"
        "print Greeting::hello(@ARGV), ' ', length($b), ' ', unpack('%32C*', $b), ' ',"
        " $Ferrule::version{major}, ' ', Ferrule::_clean(), \"\\n\";",
        {{"Greeting.pm", "package Greeting; sub hello { \"hello, @_\" } 1;"},
         {"blob", std::string(5000, '\x01') + std::string("\0\xff", 2)},
         {"*", product_record({"", 7, 0, 0, 0, "", "", ""}, form.swap)},
         {"*CLEAN", ""}});
    // Every entry takes the row's flags, including the set-up code, the script and the product
    // record.
    for (auto &entry : entries) {
        entry.compress = form.compress;
        entry.scramble = form.scramble;
    }
    const Result result = run_program(
        package("app", entries, options, form.kind, form.swapped_envelope), {"world"});
    // Every form must give the same line and exit status, whatever the layout.
    EXPECT_EQ(result.out, "hello, world 5002 5255 7 1\n") << result.err;
    EXPECT_EQ(result.status, 0) << result.err;
}

using bfs::TrailerKind;
// The lambda names each instance after its row's `name` field.
INSTANTIATE_TEST_SUITE_P(
    Cases, ArchiveForms,
    ::testing::Values(
        FormCase{"plain", false, false, false, false, 0, 0, TrailerKind::plain, false},
        FormCase{"swapped", true, false, false, false, 0, 0, TrailerKind::plain, false},
        FormCase{"compressed_and_scrambled", false, true, true, false, 0, 0, TrailerKind::plain,
                 false},
        FormCase{"swapped_hashed_scrambled_names", true, true, true, true, 8, 3,
                 TrailerKind::plain, false},
        FormCase{"enveloped", false, true, false, false, 4, 7, TrailerKind::envelope, false},
        FormCase{"enveloped_swapped", true, false, true, true, 0, 0, TrailerKind::envelope, true},
        FormCase{"swapped_archive_native_envelope", true, false, false, false, 2, 0,
                 TrailerKind::envelope, false}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace e2e
