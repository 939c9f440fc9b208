// The archive's checksums: CRC32C itself (both ways of computing it), the table the writer
// adds, and what the checks say about intact, unchecksummed and damaged archives.
#include <random>

#include "bfs_checksum.h"
#include "bfs_test_support.h"

namespace {

using namespace bfs_test;

const bfs_header* header_of(const Bytes& archive) {
    return reinterpret_cast<const bfs_header*>(archive.data());
}

TEST(Crc32c, KnownValues) {
    struct Case {
        std::string data;
        std::uint32_t crc;
    };
    const Case cases[] = {
        {"", 0u},
        {"123456789", 0xE3069283u},
        {std::string(32, '\0'), 0x8A9136AAu},
        {std::string(32, '\xff'), 0x62A8AB43u},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(bfs::crc32c(0, c.data.data(), c.data.size()), c.crc) << c.data.size();
        EXPECT_EQ(bfs::crc32c_portable(0, c.data.data(), c.data.size()), c.crc) << c.data.size();
    }
}

TEST(Crc32c, InstructionAndTableAgreeAtEveryLengthAlignmentAndSplit) {
    std::mt19937 random(7);
    Bytes buffer(300);
    for (auto& b : buffer) b = static_cast<std::uint8_t>(random());
    for (std::size_t start = 0; start < 8; ++start) {
        for (std::size_t length = 0; start + length <= 200; ++length) {
            const std::uint8_t* p = buffer.data() + start;
            const std::uint32_t whole = bfs::crc32c_portable(0, p, length);
            ASSERT_EQ(bfs::crc32c(0, p, length), whole) << start << "+" << length;
            const std::size_t split = length / 3;
            ASSERT_EQ(bfs::crc32c(bfs::crc32c(0, p, split), p + split, length - split), whole);
        }
    }
}

std::vector<bfs::WriterEntry> sample_entries() {
    return {{"script.pl", "print 1;\n"},
            {"lib/Foo.pm", std::string(3000, 'f'), true, false},
            {"*SETUP", "setup code", false, true},
            {"odd", "x"},
            {"", ""}};
}

// Every layout the writer makes, with checksums.
std::vector<bfs::WriterOptions> layouts() {
    std::vector<bfs::WriterOptions> all;
    for (bool swap : {false, true})
        for (std::uint32_t buckets : {0u, 1u, 8u})
            for (bool scramble : {false, true})
                for (std::uint16_t align : {std::uint16_t{0}, std::uint16_t{3}})
                    all.push_back({.swap_byte_order = swap, .hash_buckets = buckets,
                                   .scramble_names = scramble, .align_mask = align,
                                   .checksums = true});
    return all;
}

TEST(BfsChecksums, EveryLayoutChecksIntactAndReadsBackUnchanged) {
    for (const bfs::WriterOptions& options : layouts()) {
        bfs::WriterOptions plain = options;
        plain.checksums = false;
        const Bytes archive = bfs::write_archive(sample_entries(), options);
        const Bytes old = bfs::write_archive(sample_entries(), plain);
        const std::string what = "swap " + std::to_string(options.swap_byte_order) + " buckets " +
                                 std::to_string(options.hash_buckets) + " align " +
                                 std::to_string(options.align_mask);
        EXPECT_EQ(bfs::check_archive(header_of(archive), static_cast<std::uint32_t>(archive.size())),
                  bfs::Integrity::intact)
            << what;
        EXPECT_EQ(bfs::check_archive(header_of(old), static_cast<std::uint32_t>(old.size())),
                  bfs::Integrity::unchecked)
            << what;
        // The same entries plus the table, which holds the archive's last bytes.
        auto entries = walk(header_of(archive));
        std::erase_if(entries, [](const auto& e) { return e.first == bfs::checksum_entry_name; });
        auto old_entries = walk(header_of(old));
        std::sort(entries.begin(), entries.end());
        std::sort(old_entries.begin(), old_entries.end());
        EXPECT_EQ(entries, old_entries) << what;
        bfs_iter it;
        for (bfs_iter_init(&it, header_of(archive)); bfs_iter_more(&it); bfs_iter_next(&it))
            EXPECT_EQ(bfs::check_entry(it), bfs::Integrity::intact) << what << " " << entry_name(it);
        for (bfs_iter_init(&it, header_of(old)); bfs_iter_more(&it); bfs_iter_next(&it))
            EXPECT_EQ(bfs::check_entry(it), bfs::Integrity::unchecked) << what;
        ASSERT_TRUE(bfs_find_file(header_of(archive), "*CRC32C", 7, &it));
        const auto* record = reinterpret_cast<const std::uint8_t*>(it.file);
        EXPECT_EQ(record + 12 + bfs_iter_get_file_length(&it), archive.data() + archive.size())
            << what;
    }
}

// Every single flipped byte is either caught (by the directory check, or by the check of an
// entry the reader reaches) or changes no entry the reader returns: the padding after a record,
// or the table's closing magic, without which the archive reads as one without checksums.
TEST(BfsChecksums, EveryFlippedByteIsCaughtOrHarmless) {
    for (const bfs::WriterOptions& options :
         {bfs::WriterOptions{.checksums = true},
          bfs::WriterOptions{.swap_byte_order = true, .hash_buckets = 4, .scramble_names = true,
                             .align_mask = 3, .checksums = true}}) {
        const Bytes archive = bfs::write_archive(sample_entries(), options);
        const auto entries_of = [](const bfs_header* h) {
            auto all = walk(h);
            std::erase_if(all, [](const auto& e) { return e.first == bfs::checksum_entry_name; });
            return all;
        };
        const auto intact = entries_of(header_of(archive));
        std::size_t caught = 0;
        for (std::size_t at = 0; at < archive.size(); ++at) {
            Bytes damaged = archive;
            damaged[at] ^= 0x01;
            const bfs_header* h = header_of(damaged);
            bool detected = !bfs_ok(h) ||
                            bfs::check_archive(h, static_cast<std::uint32_t>(damaged.size())) ==
                                bfs::Integrity::damaged;
            if (!detected) {
                bfs_iter it;
                for (bfs_iter_init(&it, h); bfs_iter_more(&it); bfs_iter_next(&it))
                    detected = detected || bfs::check_entry(it) == bfs::Integrity::damaged;
            }
            if (detected) {
                ++caught;
                continue;
            }
            EXPECT_EQ(entries_of(h), intact) << "byte " << at << " of " << archive.size();
        }
        // Only the padding after each record (at most 3 bytes) and the magic go unchecked.
        EXPECT_GE(caught, archive.size() - 3 * sample_entries().size() - 4);
    }
}

TEST(BfsChecksums, DamagedTableFieldsAreReportedNotFollowed) {
    const Bytes archive = bfs::write_archive(sample_entries(), {.checksums = true});
    const std::size_t footer = archive.size() - bfs::checksum_footer_size;
    struct Case {
        const char* what;
        std::size_t offset;
        std::uint32_t value;
        bool entry_check_sees_it;  // false: only the table's own checksum shows it
    };
    const Case cases[] = {
        {"count beyond the archive", footer, 0x10000000u, true},
        {"count one more", footer, get_u32(archive, footer) + 1, false},
        {"covered length 0", footer + 4, 0, true},
        {"covered length beyond the archive", footer + 4, 0xFFFFFFF0u, true},
    };
    for (const Case& c : cases) {
        Bytes damaged = archive;
        put_u32(damaged, c.offset, c.value);
        EXPECT_EQ(bfs::check_archive(header_of(damaged), static_cast<std::uint32_t>(damaged.size())),
                  bfs::Integrity::damaged)
            << c.what;
        // The entry check trusts a table check_archive has checked, but reads only inside
        // the archive whatever the table says (the sanitizer build watches).
        bfs_iter it;
        ASSERT_TRUE(bfs_find_file(header_of(damaged), "script.pl", 9, &it));
        const bfs::Integrity entry = bfs::check_entry(it);
        if (c.entry_check_sees_it) {
            EXPECT_EQ(entry, bfs::Integrity::damaged) << c.what;
        }
    }
    // A b_size cut short no longer ends at the table: the archive's length is what counts.
    Bytes shorter = archive;
    put_u32(shorter, 8, static_cast<std::uint32_t>(archive.size() - 4));
    EXPECT_EQ(bfs::check_archive(header_of(shorter), static_cast<std::uint32_t>(shorter.size())),
              bfs::Integrity::damaged);
}

TEST(BfsChecksums, TheTableNameIsTheWritersOwn) {
    EXPECT_THROW(bfs::write_archive(std::vector<bfs::WriterEntry>{{"*CRC32C", "x"}},
                                    {.checksums = true}),
                 std::invalid_argument);
    EXPECT_NO_THROW(bfs::write_archive(std::vector<bfs::WriterEntry>{{"*CRC32C", "x"}}, {}));
}

}  // namespace
