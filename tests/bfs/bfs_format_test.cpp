// The archive format as the reader sees it: name hash, directory padding, byte order, buckets.
#include <algorithm>
#include <map>

#include "bfs_test_support.h"

namespace {

using namespace bfs_test;

// A name with the hash the reader must compute for it.
struct HashCase {
    std::string name;
    std::uint32_t hash;
};

TEST(BfsFormat, NameHashTakesBytesAsSigned) {
    const HashCase cases[] = {
        {"abc", 112371},
        {"", 0},
        {"\xff", 0x07FFFFFE},   // an unsigned byte would give 262
        {"\x80", 0x07FFFF7C},   // -128
        {"a", 100},             // 97 + (97 >> 5)
    };
    // Comparing against fixed numbers catches any change to the hash, which would break lookups in
    // archives already written.
    for (const auto& c : cases) EXPECT_EQ(bfs::hash_name(c.name), c.hash) << "name " << c.name;
}

// Directory offset of the bucket the writer filed under `bucket`, with its count.
std::pair<std::uint32_t, std::uint32_t> bucket(const Bytes& archive, std::uint32_t index) {
    // The hash table's offset is the header word at byte 24, and each bucket is 8 bytes: a
    // directory offset, then a count. Bucket 6 is read at table + 48.
    const std::uint32_t at = get_u32(archive, 24) + 8 * index;
    return {get_u32(archive, at), get_u32(archive, at + 4)};
}

TEST(BfsFormat, NamesLandInTheBucketOfTheirSignedHash) {
    bfs::WriterOptions options;
    // With 256 buckets the mask is 0xFF, so "" (hash 0) lands in bucket 0 and "\xff" (0x07FFFFFE)
    // in bucket 0xFE.
    options.hash_buckets = 256;
    const std::vector<bfs::WriterEntry> entries = {{"", "empty name"}, {"\xff", "high byte"}};
    const Bytes archive = bfs::write_archive(entries, options);
    const auto* header = reinterpret_cast<const bfs_header*>(archive.data());

    struct { std::uint32_t bucket; const char* name; } expected[] = {{0, ""}, {0xFE, "\xff"}};
    for (const auto& e : expected) {
        const auto [dir_offset, count] = bucket(archive, e.bucket);
        ASSERT_EQ(count, 1u) << "bucket " << e.bucket;
        bfs_iter it;
        // The iterator then visits only the count entries that start at the bucket's directory
        // offset.
        bfs_iter_init_at_offset(&it, header, dir_offset, count);
        EXPECT_EQ(entry_name(it), e.name);
    }
    // An unsigned reading of 0xff would hash to 262, and 262 & 0xFF gives bucket 6.
    EXPECT_EQ(bucket(archive, 6).second, 0u) << "0xff hashed as an unsigned byte";
    EXPECT_EQ(find_and_unpack(header, "\xff"), "high byte");
    EXPECT_EQ(find_and_unpack(header, ""), "empty name");
}

struct PaddingCase {
    std::uint16_t mask;
    std::vector<std::uint32_t> p_for_n;  // p for name lengths 0, 1, 2, ...
};

TEST(BfsFormat, DirectoryEntriesArePaddedFromTheirOwnStart) {
    // p is the 2-byte name length plus the name, rounded up to a multiple of mask + 1. With mask
    // 3, n = 3 gives 5, rounded to 8; with mask 0xFFFF even n = 0 takes 65536.
    const PaddingCase cases[] = {
        {0, {2, 3, 4, 5, 6, 7, 8, 9, 10, 11}},
        {3, {4, 4, 4, 8, 8, 8, 8, 12, 12, 12}},
        {7, {8, 8, 8, 8, 8, 8, 8, 16, 16, 16}},
        {0xFFFF, {65536, 65536}},
    };
    for (const auto& c : cases) {
        for (std::uint32_t n = 0; n < c.p_for_n.size(); ++n) {
            // A one-byte first entry shifts the second off any alignment of the archive start.
            const std::vector<bfs::WriterEntry> entries = {{"x", "first"},
                                                           {std::string(n, 'n'), "second"}};
            bfs::WriterOptions options;
            options.align_mask = c.mask;
            const Bytes archive = bfs::write_archive(entries, options);
            const auto* header = reinterpret_cast<const bfs_header*>(archive.data());
            bfs_iter it;
            bfs_iter_init(&it, header);
            // Skips the one-byte first entry, so the second one is the one measured.
            bfs_iter_next(&it);
            ASSERT_TRUE(bfs_iter_more(&it)) << "mask " << c.mask << " n " << n;
            // The entry's length is p plus its 4-byte file offset.
            EXPECT_EQ(it.entry_length, c.p_for_n[n] + 4) << "mask " << c.mask << " n " << n;
            EXPECT_EQ(unpack(it), "second") << "mask " << c.mask << " n " << n;
        }
    }
}

TEST(BfsFormat, SwappedByteOrderReadsLikeNative) {
    const std::vector<bfs::WriterEntry> entries = {
        {"a.pl", "one", true, true}, {"b/c.pm", "two two", false, true}, {"", ""},
        {"d", std::string(1000, 'd'), true, false}};
    for (std::uint32_t buckets : {0u, 8u}) {
        for (bool scramble : {false, true}) {
            bfs::WriterOptions options;
            options.hash_buckets = buckets;
            options.scramble_names = scramble;
            options.align_mask = 3;
            const Bytes native = bfs::write_archive(entries, options);
            options.swap_byte_order = true;
            const Bytes swapped = bfs::write_archive(entries, options);
            // The version word at byte 4 marks the swapped order.
            ASSERT_EQ(get_u32(swapped, 4), BFS_VERSION_SWAPPED);
            // The bytes really differ, so the equal walks below are not trivially equal.
            ASSERT_NE(native, swapped);
            const auto* n = reinterpret_cast<const bfs_header*>(native.data());
            const auto* s = reinterpret_cast<const bfs_header*>(swapped.data());
            EXPECT_EQ(walk(n), walk(s)) << "buckets " << buckets << " scramble " << scramble;
            for (const auto& e : entries) EXPECT_EQ(find_and_unpack(s, e.name), e.data);
            // A name that is missing must still come back as not found in the swapped layout.
            EXPECT_FALSE(find_and_unpack(s, "absent"));
        }
    }
}

TEST(BfsFormat, EmptyBucketMeansAbsentWhateverItsOffset) {
    bfs::WriterOptions options;
    options.hash_buckets = 1024;
    Bytes archive = bfs::write_archive(std::vector<bfs::WriterEntry>{{"present", "x"}}, options);
    // With 1024 buckets a name's bucket is its hash masked with 1023.
    const std::uint32_t empty = bfs::hash_name("absent") & 1023;
    ASSERT_NE(empty, bfs::hash_name("present") & 1023);
    ASSERT_EQ(bucket(archive, empty).second, 0u);
    // Among the offsets are 0 and one far past the end; a count of 0 must stop the reader from
    // following any of them.
    for (std::uint32_t garbage : {0u, 32u, 0xFFFFFFF0u}) {
        // Overwrites the first word of the empty bucket, its directory offset, and leaves the
        // count at 0.
        put_u32(archive, get_u32(archive, 24) + 8 * empty, garbage);
        const auto* header = reinterpret_cast<const bfs_header*>(archive.data());
        // Without an iterator the lookup only reports whether the name was found.
        EXPECT_EQ(bfs_find_file(header, "absent", 6, nullptr), 0) << garbage;
        EXPECT_EQ(bfs_find_file(header, "present", 7, nullptr), 1) << garbage;
    }
}

TEST(BfsFormat, HashedDirectoryStillListsEveryEntry) {
    std::vector<bfs::WriterEntry> entries;
    // 50 entries over 16 buckets, so every bucket holds several names.
    for (int k = 0; k < 50; ++k) entries.push_back({"name" + std::to_string(k), std::to_string(k)});
    bfs::WriterOptions options;
    options.hash_buckets = 16;
    const Bytes archive = bfs::write_archive(entries, options);
    auto listed = walk(reinterpret_cast<const bfs_header*>(archive.data()));
    std::vector<std::pair<std::string, std::string>> expected;
    for (const auto& e : entries) expected.emplace_back(e.name, e.data);
    // Walk order follows the buckets, not the order of writing, so both lists are sorted before
    // comparing.
    std::sort(listed.begin(), listed.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(listed, expected);
}

}  // namespace
