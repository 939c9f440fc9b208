// Property: whatever the writer is given, with any combination of its options, the reader
// gives back from the packed file exactly the entries that went in.
#include <map>
#include <random>
#include <set>

#include "bfs_test_support.h"

namespace {

using namespace bfs_test;

// Fixture with a fresh temporary directory per test.
class BfsRoundTrip : public TempDirTest {};

// Compressible output draws only from an 11-character alphabet; otherwise every byte value from 0
// to 255 can occur.
std::string random_bytes(std::mt19937& random, std::size_t length, bool compressible) {
    std::string out(length, '\0');
    for (auto& c : out)
        c = static_cast<char>(compressible ? "perl \n;{}$@"[random() % 11] : random() & 0xFF);
    return out;
}

std::vector<bfs::WriterEntry> random_entries(std::mt19937& random) {
    std::vector<bfs::WriterEntry> entries;
    std::set<std::string> names;
    // Between 0 and 39 entries, with names of 0 to 23 bytes. The empty name can appear, but at
    // most once.
    const int count = static_cast<int>(random() % 40);
    while (static_cast<int>(entries.size()) < count) {
        std::string name = random_bytes(random, random() % 24, random() % 2 == 0);
        // Duplicate names are skipped, so each name maps to one entry and the map comparison below
        // stays exact.
        if (!names.insert(name).second) continue;
        // About a quarter of entries are empty; the rest have 0 to 5999 bytes.
        const std::size_t length = random() % 4 == 0 ? 0 : random() % 6000;
        entries.push_back({name, random_bytes(random, length, random() % 2 == 0),
                           random() % 2 == 0, random() % 2 == 0});
    }
    return entries;
}

TEST_F(BfsRoundTrip, EveryWriterOptionCombinationReadsBack) {
    std::mt19937 random(20261212);  // fixed: failures reproduce
    int combination = 0;
    // 2 × 4 × 2 × 4 × 2 × 2 = 256 combinations, each with freshly drawn entries.
    for (bool swapped : {false, true})
    for (std::uint32_t buckets : {0u, 1u, 4u, 64u})
    for (bool scramble_names : {false, true})
    for (std::uint16_t align_mask : {0, 3, 7, 0xFFFF})
    for (auto trailer : {bfs::TrailerKind::plain, bfs::TrailerKind::envelope})
    for (bool trailer_swapped : {false, true}) {
        const std::string label = "combination " + std::to_string(combination++);
        const auto entries = random_entries(random);
        // `combination` was already incremented for the label. Combination 0 therefore uses level
        // 2, and the levels cycle through 2 to 9 and then 1.
        const bfs::WriterOptions options = {.swap_byte_order = swapped,
                                            .hash_buckets = buckets,
                                            .scramble_names = scramble_names,
                                            .align_mask = align_mask,
                                            .compress_level = 1 + combination % 9};
        const Bytes archive = bfs::write_archive(entries, options);
        // Launcher lengths of 1 to 9000 bytes, seeded by the combination so that stubs differ from
        // one combination to the next.
        const Bytes stub = stub_bytes(1 + random() % 9000, combination);
        Handle h = open_image(bfs::append_archive(stub, archive, trailer, trailer_swapped));
        ASSERT_TRUE(h) << label;
        ASSERT_EQ(std::memcmp(h->archive, archive.data(), archive.size()), 0) << label;

        std::map<std::string, std::string> expected;
        for (const auto& e : entries) expected[e.name] = e.data;
        const auto listed = walk(h->archive);
        const std::map<std::string, std::string> read_back(listed.begin(), listed.end());
        EXPECT_EQ(read_back, expected) << label;
        // The map would hide an entry listed twice, so the listed count is checked separately.
        EXPECT_EQ(listed.size(), entries.size()) << label;
        for (const auto& e : entries) {
            bfs_iter it;
            ASSERT_EQ(bfs_find_file(h->archive, e.name.data(), static_cast<int>(e.name.size()),
                                    &it), 1) << label;
            EXPECT_EQ(bfs_iter_get_file_length(&it), e.data.size()) << label;
            EXPECT_EQ(unpack(it), e.data) << label;
            // Appending one byte to a stored name must miss, unless that longer name was itself
            // generated.
            const std::string longer = e.name + "x";
            if (!expected.count(longer)) {
                EXPECT_EQ(bfs_find_file(h->archive, longer.data(),
                                        static_cast<int>(longer.size()), nullptr), 0) << label;
            }
        }
    }
}

}  // namespace
