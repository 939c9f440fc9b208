// The archive writer: refused inputs, layout guarantees and reproducible output.
#include <functional>
#include <stdexcept>

#include "bfs_test_support.h"

namespace {

using namespace bfs_test;

// Each case breaks one rule, so the std::invalid_argument can be traced to that rule. The bucket
// counts 3 and 6 are not powers of two. The name of 65536 bytes is one byte longer than the 65535
// accepted below. The repeated name "a" is refused even when another entry sits between the two.
// 0x80000000 buckets at 8 bytes a slot would need 16 GiB.
TEST(BfsWriter, RefusesInputsTheFormatCannotHold) {
    struct Case {
        const char* what;
        std::vector<bfs::WriterEntry> entries;
        bfs::WriterOptions options;
    };
    // A single valid entry shared by most cases, so only the options differ between them.
    const std::vector<bfs::WriterEntry> one = {{"a", "1"}};
    const Case cases[] = {
        {"bucket count 3", one, {.hash_buckets = 3}},
        {"bucket count 6", one, {.hash_buckets = 6}},
        {"align mask 5", one, {.align_mask = 5}},
        {"align mask 0x8000", one, {.align_mask = 0x8000}},
        {"compression level 0", one, {.compress_level = 0}},
        {"compression level 10", one, {.compress_level = 10}},
        {"name of 65536 bytes", {{std::string(65536, 'n'), ""}}, {}},
        {"two entries of one name", {{"a", "1"}, {"b", "2"}, {"a", "3"}}, {}},
        {"hash table of 16 GiB", one, {.hash_buckets = 0x80000000u}},
    };
    // The case's text is streamed after the check, so a failure names which input was accepted.
    for (const auto& c : cases)
        EXPECT_THROW(bfs::write_archive(c.entries, c.options), std::invalid_argument) << c.what;
}

TEST(BfsWriter, AcceptsTheLargestNameAndEmptyArchives) {
    const std::string name(65535, 'n');
    const Bytes archive = bfs::write_archive(std::vector<bfs::WriterEntry>{{name, "x"}}, {});
    // Finding the 65535-byte name and unpacking "x" shows that the whole name was stored and is
    // matched.
    EXPECT_EQ(find_and_unpack(reinterpret_cast<const bfs_header*>(archive.data()), name), "x");
    // An empty archive is accepted with no buckets, one bucket or eight.
    for (std::uint32_t buckets : {0u, 1u, 8u}) {
        const Bytes empty = bfs::write_archive({}, {.hash_buckets = buckets});
        const auto* header = reinterpret_cast<const bfs_header*>(empty.data());
        EXPECT_TRUE(walk(header).empty());
        // Any lookup in an empty archive must give 0, whatever the table size.
        EXPECT_EQ(bfs_find_file(header, "a", 1, nullptr), 0);
    }
}

// Entry k is "lib/M<k>.pm" holding k*7 copies of a letter that cycles through a to z. The third
// field is set on every third entry and the fourth on every second. For example, k = 27 gives
// "lib/M27.pm" with 189 'b' bytes, the third field true and the fourth false. Entry 0 is empty.
std::vector<bfs::WriterEntry> numbered_entries(int count) {
    std::vector<bfs::WriterEntry> entries;
    for (int k = 0; k < count; ++k)
        entries.push_back({"lib/M" + std::to_string(k) + ".pm", std::string(k * 7, 'a' + k % 26),
                           k % 3 == 0, k % 2 == 0});
    return entries;
}

TEST(BfsWriter, HashedBucketsCoverTheDirectoryInContiguousRuns) {
    const auto entries = numbered_entries(100);
    for (std::uint32_t buckets : {1u, 2u, 16u, 256u}) {
        for (bool swapped : {false, true}) {
            const Bytes archive = bfs::write_archive(
                entries, {.swap_byte_order = swapped, .hash_buckets = buckets, .align_mask = 7});
            const auto* header = reinterpret_cast<const bfs_header*>(archive.data());
            // The header word at offset 28 must hold buckets - 1, the mask used below; for
            // example, 16 buckets give 15.
            ASSERT_EQ(header_u32(header, 28), buckets - 1);
            const std::uint32_t table = header_u32(header, 24);
            std::uint32_t covered = 0;
            for (std::uint32_t b = 0; b < buckets; ++b) {
                // Slot b sits at table + 8*b and holds its run's start offset and then the run's
                // count, read in the archive's byte order.
                const std::uint32_t count = get_u32(archive, table + 8 * b + 4, swapped);
                // An empty bucket has no run to walk, so no iterator is set up for it.
                if (count == 0) continue;
                bfs_iter it;
                bfs_iter_init_at_offset(&it, header, get_u32(archive, table + 8 * b, swapped),
                                        count);
                for (std::uint32_t k = 0; k < count; ++k, bfs_iter_next(&it)) {
                    // Asserting inside the loop stops the walk before the iterator goes past a run
                    // shorter than its count.
                    ASSERT_TRUE(bfs_iter_more(&it));
                    // With 2 buckets, for example, a name whose hash is odd must sit in bucket 1.
                    EXPECT_EQ(bfs::hash_name(entry_name(it)) & (buckets - 1), b);
                }
                covered += count;
            }
            // The runs' counts must add up to all 100 entries.
            EXPECT_EQ(covered, entries.size()) << buckets << " buckets";
        }
    }
}

// For 0 to 17 entries and each mask, the length must be a multiple of 4, and the header word at
// offset 8 must repeat it.
TEST(BfsWriter, SizeIsAWholeNumberOfWordsAndRecordedInTheHeader) {
    for (int count : {0, 1, 2, 3, 5, 17}) {
        for (std::uint16_t mask : {0, 1, 3}) {
            const Bytes archive = bfs::write_archive(numbered_entries(count), {.align_mask = mask});
            EXPECT_EQ(archive.size() % 4, 0u);
            EXPECT_EQ(get_u32(archive, 8), archive.size());
        }
    }
}

TEST(BfsWriter, SameInputGivesTheSameBytes) {
    const auto entries = numbered_entries(30);
    const bfs::WriterOptions options = {.hash_buckets = 8, .scramble_names = true, .align_mask = 3};
    // Scrambled names and padding included, two writes from the same input must match byte for
    // byte.
    EXPECT_EQ(bfs::write_archive(entries, options), bfs::write_archive(entries, options));
    const Bytes archive = bfs::write_archive(entries, options);
    EXPECT_EQ(bfs::append_archive(stub_bytes(10), archive, bfs::TrailerKind::plain),
              bfs::append_archive(stub_bytes(10), archive, bfs::TrailerKind::plain));
}

// The writer that empties its entries as it stores them writes the same bytes, for stored,
// compressed and scrambled entries, with checksums (which cover the stored forms after they
// are freed) and without.
TEST(BfsWriter, DrainingWriterWritesTheSameBytesAndEmptiesTheEntries) {
    // Each entry grows by 3000 + 100*k bytes of its own letter, and k % 3 chooses stored,
    // compressed or scrambled. For example, entry 4 gains 3400 'e' bytes and is compressed.
    std::vector<bfs::WriterEntry> entries = numbered_entries(12);
    for (std::size_t k = 0; k < entries.size(); ++k) {
        entries[k].data += std::string(3000 + 100 * k, static_cast<char>('a' + k));
        entries[k].compress = k % 3 == 1;
        entries[k].scramble = k % 3 == 2;
    }
    const bfs::WriterOptions cases[] = {
        {},
        {.hash_buckets = 8, .scramble_names = true, .align_mask = 3, .checksums = true},
    };
    for (const bfs::WriterOptions& options : cases) {
        // The drained writer gets a copy, so `entries` stays whole for the reference
        // write_archive.
        std::vector<bfs::WriterEntry> drained = entries;
        EXPECT_EQ(bfs::write_archive_draining(drained, options),
                  bfs::write_archive(entries, options))
            << "checksums " << options.checksums;
        // Draining empties each entry's data but keeps the vector's length, its order and the
        // names.
        ASSERT_EQ(drained.size(), entries.size());
        for (std::size_t k = 0; k < drained.size(); ++k) {
            EXPECT_EQ(drained[k].name, entries[k].name);
            EXPECT_TRUE(drained[k].data.empty()) << drained[k].name;
        }
    }
}

TEST(BfsWriter, PlainTrailerNamesTheArchiveSize) {
    for (bool swapped : {false, true}) {
        // 0x01020304 has four different bytes, so a wrong byte order cannot pass the size check.
        const Bytes trailer = bfs::plain_trailer(0x01020304, swapped);
        ASSERT_EQ(trailer.size(), 12u);
        EXPECT_EQ(std::memcmp(trailer.data(), MAGIC, 4), 0);
        EXPECT_EQ(get_u32(trailer, 4, swapped), 2u);
        EXPECT_EQ(get_u32(trailer, 8, swapped), 0x01020304u);
    }
}

}  // namespace
