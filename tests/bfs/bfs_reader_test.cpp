// The archive reader over real files: opening, mapping, lookup, iteration, unpacking and
// reference counting.
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "bfs_test_support.h"

namespace {

using namespace bfs_test;

// Fixture with a fresh temporary directory per test; images are opened through bfs_locate_in_file,
// the launcher rule.
class BfsReader : public TempDirTest {};

// Puts a launcher of `stub_length` bytes (100 by default) before the archive, followed by a plain
// trailer, which is the layout bfs_locate_in_file accepts.
Bytes packed(const Bytes& archive, std::size_t stub_length = 100, bool swapped = false) {
    return bfs::append_archive(stub_bytes(stub_length), archive, bfs::TrailerKind::plain, swapped);
}

// Only images ending in a trailer whose magic, version and size are all valid open. An accepted
// handle shows the archive bytes unchanged, one reference and no private copy.
TEST_F(BfsReader, OpensOnlyFilesEndingInAUsableTrailer) {
    const Bytes archive = small_archive();
    const Bytes good = packed(archive);
    struct Case {
        const char* what;
        Bytes image;
        bool opens;
    };
    Bytes no_magic = good;
    // The first trailer byte is part of its magic.
    no_magic[no_magic.size() - 12] ^= 1;
    Bytes bad_version = good;
    // The trailer's version field sits 8 bytes from the end.
    put_u32(bad_version, bad_version.size() - 8, 3);
    Bytes size_at_position = good;  // archive would start at file offset 0
    // Size equal to the trailer position: with the 100-byte stub, the archive would claim to start
    // at offset 0, which this rule refuses.
    put_u32(size_at_position, size_at_position.size() - 4,
            static_cast<std::uint32_t>(good.size() - 12));
    Bytes size_past_position = good;
    // A size far larger than the whole file.
    put_u32(size_past_position, size_past_position.size() - 4, 0xFFFFFFF0u);
    // The last case is the bare archive that only the first-byte rule of bfs::open_file accepts.
    const Case cases[] = {
        {"well-formed", good, true},
        {"one byte of launcher", packed(archive, 1), true},
        {"swapped trailer", packed(archive, 100, true), true},
        {"empty file", {}, false},
        {"11 bytes", Bytes(good.end() - 11, good.end()), false},
        {"12 bytes of zeros", Bytes(12, 0), false},
        {"trailer magic damaged", no_magic, false},
        {"trailer version 3", bad_version, false},
        {"t_size equal to the trailer position", size_at_position, false},
        {"t_size past the trailer position", size_past_position, false},
        {"archive alone, no launcher bytes", bfs::append_archive({}, archive,
                                                                  bfs::TrailerKind::plain), false},
    };
    for (const auto& c : cases) {
        Handle h = open_image(c.image);
        EXPECT_EQ(h != nullptr, c.opens) << c.what;
        if (h) {
            EXPECT_EQ(std::memcmp(h->archive, archive.data(), archive.size()), 0) << c.what;
            EXPECT_EQ(h->refcount, 1);
            // Every accepted image here has a plain trailer, so no handle holds a copy.
            EXPECT_EQ(h->owns_copy, 0);
        }
    }
}

// Paths that are null, absent, a directory, or a FIFO each give null instead of a handle.
TEST_F(BfsReader, NullOrMissingPathGivesNoHandle) {
    EXPECT_EQ(bfs_locate_in_file(nullptr), nullptr);
    EXPECT_EQ(bfs_locate_in_file((dir_ / "missing").c_str()), nullptr);
    EXPECT_EQ(bfs_locate_in_file(dir_.c_str()), nullptr);  // a directory
    const std::string fifo = (dir_ / "fifo").string();
    // A FIFO with no writer: an ordinary blocking open for reading would hang here, so the test
    // only finishes if the reader does not wait on it.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_EQ(bfs_locate_in_file(fifo.c_str()), nullptr);  // returns instead of waiting
}

// The mapping begins on the page boundary below the archive, so the archive lies `stub % page`
// bytes into it.
TEST_F(BfsReader, MapsFromThePageBoundaryBelowTheArchive) {
    const Bytes archive = small_archive();
    const auto page = static_cast<std::size_t>(::getpagesize());
    // Stubs straddle page boundaries. With 4096-byte pages, 4095 puts the archive in the last byte
    // of a page, 4096 at a page start, and 3 * 4096 + 17 at offset 17.
    for (std::size_t stub : {std::size_t{1}, page - 1, page, page + 1, 3 * page + 17}) {
        Handle h = open_image(packed(archive, stub));
        ASSERT_TRUE(h) << "stub " << stub;
        const auto base = reinterpret_cast<std::uintptr_t>(h->map_base);
        EXPECT_EQ(base % page, 0u) << "stub " << stub;
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(h->archive), base + stub % page) << stub;
        EXPECT_EQ(h->map_length % page, 0u);
        // The mapping is whole pages and reaches at least through the archive and its 12-byte
        // trailer.
        EXPECT_GE(h->map_length, stub % page + archive.size() + 12);
        EXPECT_EQ(find_and_unpack(h->archive, "script.pl"), "print qq(hello\\n);\n") << stub;
    }
}

// With a null iterator, bfs_find_file only returns 1 or 0. The test runs both with no buckets and
// with four.
TEST_F(BfsReader, FindWithoutResultIteratorOnlyReportsPresence) {
    for (std::uint32_t buckets : {0u, 4u}) {
        bfs::WriterOptions options;
        options.hash_buckets = buckets;
        Handle h = open_image(packed(small_archive(options)));
        ASSERT_TRUE(h);
        EXPECT_EQ(bfs_find_file(h->archive, "lib/Foo.pm", 10, nullptr), 1);
        // One byte longer than a stored name: a prefix match must not count.
        EXPECT_EQ(bfs_find_file(h->archive, "lib/Foo.pmx", 11, nullptr), 0);
    }
}

TEST_F(BfsReader, NamesMatchOnlyExactly) {
    // 70000 exceeds the 65535-byte maximum; a lookup that cut the length to that maximum would
    // wrongly match the stored 65535-'a' name.
    const std::string long_name(70000, 'a');
    const std::string max_name(65535, 'm');
    const std::vector<bfs::WriterEntry> entries = {
        {"lib/Foo.pm", "foo"}, {std::string(65535, 'a'), "longest"}, {max_name, "max"},
        {"caf\xc3\xa9/\x80\xff\xb6", "high bytes"}, {"", "empty"}};
    struct Case {
        std::string name;
        bool found;
    };
    const Case cases[] = {
        {"lib/Foo.pm", true},          {"lib/Foo.p", false},
        {"lib/Foo.pm ", false},        {"lib/foo.pm", false},
        {"LIB/FOO.PM", false},         {std::string("lib/Foo.pm\0", 11), false},
        {max_name, true},              {long_name, false},  // its first 65535 bytes are a name
        {"caf\xc3\xa9/\x80\xff\xb6", true}, {"caf\xc3\xa9/\x80\xfe\xb6", false},
        {"", true},
    };
    // Four layouts: with no buckets and with two, each with names stored plain and scrambled by
    // the writer.
    for (std::uint32_t buckets : {0u, 2u}) {
        for (bool scramble : {false, true}) {
            bfs::WriterOptions options;
            options.hash_buckets = buckets;
            options.scramble_names = scramble;
            Handle h = open_image(packed(bfs::write_archive(entries, options)));
            ASSERT_TRUE(h);
            for (const auto& c : cases) {
                bfs_iter it{};
                const int found = bfs_find_file(h->archive, c.name.data(),
                                                static_cast<int>(c.name.size()), &it);
                EXPECT_EQ(found, c.found ? 1 : 0)
                    << c.name.substr(0, 20) << " (" << c.name.size() << " bytes) buckets "
                    << buckets << " scramble " << scramble;
                if (found) {
                    // Reading the name back through the iterator confirms it points at the
                    // matching entry, not merely at some entry.
                    EXPECT_EQ(entry_name(it), c.name);
                }
            }
            // A negative length finds nothing, even for a name that exists.
            EXPECT_EQ(bfs_find_file(h->archive, "lib/Foo.pm", -1, nullptr), 0);
        }
    }
}

TEST_F(BfsReader, ExhaustedIteratorStaysExhausted) {
    Handle h = open_image(packed(small_archive()));
    ASSERT_TRUE(h);
    bfs_iter it;
    bfs_iter_init(&it, h->archive);
    int seen = 0;
    // small_archive holds three entries.
    for (; bfs_iter_more(&it); bfs_iter_next(&it)) ++seen;
    EXPECT_EQ(seen, 3);
    // Three more steps past the end all leave the iterator exhausted. Lengths read 0, the file
    // pointer is null, and even the empty name does not compare equal.
    for (int step = 0; step < 3; ++step) {
        EXPECT_EQ(bfs_iter_more(&it), 0);
        EXPECT_EQ(bfs_iter_get_file_length(&it), 0u);
        EXPECT_EQ(bfs_iter_get_name_length(&it), 0u);
        EXPECT_EQ(it.file, nullptr);
        EXPECT_EQ(it.entry_length, 0u);
        EXPECT_EQ(bfs_iter_name_eq(&it, "", 0), 0);
        bfs_iter_next(&it);
    }
}

// After a hashed lookup, the iterator continues only through entries of the found name's bucket,
// not the whole directory.
TEST_F(BfsReader, FoundIteratorOfAHashedArchiveWalksOnlyTheRestOfItsBucket) {
    std::vector<bfs::WriterEntry> entries;
    for (int k = 0; k < 40; ++k) entries.push_back({"m" + std::to_string(k), ""});
    bfs::WriterOptions options;
    options.hash_buckets = 4;
    Handle h = open_image(packed(bfs::write_archive(entries, options)));
    ASSERT_TRUE(h);
    bfs_iter it;
    ASSERT_EQ(bfs_find_file(h->archive, "m7", 2, &it), 1);
    // Four buckets, so the bucket is the hash's low two bits, hash & 3.
    const std::uint32_t bucket = bfs::hash_name("m7") & 3;
    for (; bfs_iter_more(&it); bfs_iter_next(&it))
        EXPECT_EQ(bfs::hash_name(entry_name(it)) & 3, bucket);
    // The iterator's end is below the 40 directory entries, so the walk stopped short of the full
    // directory.
    EXPECT_LT(it.end, 40u);
}

// Round-trips one text through each storage form. The text includes bytes 0x01, 0xb6 and 0xff and
// 5000 repeated bytes that compress well. It also includes empty data, stored plain and stored
// compressed and scrambled.
TEST_F(BfsReader, UnpacksEveryStorageForm) {
    const std::string text = "use strict;\n" + std::string(5000, 'x') + "\x01\xb6\xff";
    struct Case {
        const char* what;
        std::string data;
        bool compress;
        bool scramble;
    };
    const Case cases[] = {
        {"stored", text, false, false},       {"compressed", text, true, false},
        {"scrambled", text, false, true},     {"compressed and scrambled", text, true, true},
        {"empty stored", "", false, false},   {"empty compressed", "", true, true},
    };
    std::vector<bfs::WriterEntry> entries;
    // Each case's label is used as the entry name, with its compress and scramble flags.
    for (const auto& c : cases) entries.push_back({c.what, c.data, c.compress, c.scramble});
    Handle h = open_image(packed(bfs::write_archive(entries, {})));
    ASSERT_TRUE(h);
    for (const auto& c : cases) {
        bfs_iter it;
        ASSERT_EQ(bfs_find_file(h->archive, c.what, static_cast<int>(std::strlen(c.what)), &it), 1);
        EXPECT_EQ(bfs_iter_get_file_length(&it), c.data.size()) << c.what;
        EXPECT_EQ(unpack(it), c.data) << c.what;
    }
}

TEST_F(BfsReader, EmptyEntryUnpacksIntoAnyDestination) {
    Handle h = open_image(packed(bfs::write_archive(std::vector<bfs::WriterEntry>{{"e", ""}}, {})));
    ASSERT_TRUE(h);
    bfs_iter it;
    ASSERT_EQ(bfs_find_file(h->archive, "e", 1, &it), 1);
    char sentinel = 'k';
    // An empty entry returns the destination unchanged and writes nothing, so even a single char
    // is enough space.
    EXPECT_EQ(bfs_iter_get_file(&it, &sentinel), &sentinel);
    EXPECT_EQ(sentinel, 'k');
}

// The test works on the archive bytes in memory, with no file. It overwrites the entry's first
// 32-bit field, which it treats as the unpacked length. Any claimed length other than the real
// 1000 must make unpacking fail.
TEST_F(BfsReader, CompressedEntryOfTheWrongLengthIsUnreadable) {
    Bytes archive = bfs::write_archive(
        std::vector<bfs::WriterEntry>{{"c", std::string(1000, 'c'), true, false}}, {});
    bfs_iter it;
    ASSERT_EQ(bfs_find_file(reinterpret_cast<const bfs_header*>(archive.data()), "c", 1, &it), 1);
    // Byte offset of the found entry's record within the archive.
    const std::size_t record = reinterpret_cast<const std::uint8_t*>(it.file) - archive.data();
    for (std::uint32_t claimed : {999u, 1001u, 0u}) {
        put_u32(archive, record, claimed);
        bfs_iter damaged;
        // The lookup is repeated after each overwrite so the iterator reads the altered record.
        ASSERT_EQ(bfs_find_file(reinterpret_cast<const bfs_header*>(archive.data()), "c", 1,
                                &damaged), 1);
        // One byte more than claimed, so the claimed length 0 still has a buffer.
        std::string out(claimed + 1, '\0');
        EXPECT_EQ(bfs_iter_get_file(&damaged, out.data()), nullptr) << "claimed " << claimed;
    }
}

// Reports whether `path` appears in the process's memory map listing, meaning the file is
// currently mapped.
bool mapped(const std::string& path) {
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line))
        if (line.find(path) != std::string::npos) return true;
    return false;
}

TEST_F(BfsReader, LastReleaseUnmapsTheFile) {
    bfs_release(nullptr);  // does nothing
    const std::string path = write_file(packed(small_archive()));
    bfs_handle* h = bfs_locate_in_file(path.c_str());
    ASSERT_NE(h, nullptr);
    EXPECT_STREQ(h->path, path.c_str());
    // The handle keeps its own copy of the path, not the caller's pointer.
    EXPECT_NE(h->path, path.c_str());
    EXPECT_TRUE(mapped(path));
    EXPECT_EQ(bfs_addref(h), h);
    EXPECT_EQ(h->refcount, 2);
    bfs_release(h);
    EXPECT_EQ(h->refcount, 1);
    // One reference still remains, so the file stays mapped.
    EXPECT_TRUE(mapped(path));
    bfs_release(h);
    EXPECT_FALSE(mapped(path));
}

// bfs_ok accepts a header in native or swapped byte order. It refuses a header with its first byte
// cleared, one with version 3 at offset 4, and null.
TEST_F(BfsReader, OkAcceptsBothByteOrdersOnly) {
    const Bytes native = small_archive();
    bfs::WriterOptions swapped_options;
    swapped_options.swap_byte_order = true;
    const Bytes swapped = small_archive(swapped_options);
    Bytes bad = native;
    bad[0] = 0;
    Bytes version3 = native;
    put_u32(version3, 4, 3);
    EXPECT_EQ(bfs_ok(reinterpret_cast<const bfs_header*>(native.data())), 1);
    EXPECT_EQ(bfs_ok(reinterpret_cast<const bfs_header*>(swapped.data())), 1);
    EXPECT_EQ(bfs_ok(reinterpret_cast<const bfs_header*>(bad.data())), 0);
    EXPECT_EQ(bfs_ok(reinterpret_cast<const bfs_header*>(version3.data())), 0);
    EXPECT_EQ(bfs_ok(nullptr), 0);
}

using BfsReaderDeathTest = BfsReader;

TEST_F(BfsReaderDeathTest, ProgrammingErrorsStopWithTheCondition) {
    // The "threadsafe" style runs each death statement in a freshly started copy of the test
    // binary.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const Bytes archive = small_archive();
    const auto* header = reinterpret_cast<const bfs_header*>(archive.data());
    // Thirty-two zero bytes do not pass bfs_ok.
    const Bytes not_archive(32, 0);
    // The expected output is the failed condition's text: bfs_find_file requires a valid archive
    // and a non-null name.
    EXPECT_DEATH(bfs_find_file(header, nullptr, 0, nullptr), "bfs_ok\\(bfs\\) && name");
    EXPECT_DEATH(bfs_find_file(reinterpret_cast<const bfs_header*>(not_archive.data()), "x", 1,
                               nullptr),
                 "bfs_ok\\(bfs\\) && name");
    bfs_iter it;
    bfs_iter_init(&it, header);
    while (bfs_iter_more(&it)) bfs_iter_next(&it);
    char buffer[8];
    // Once exhausted, the iterator has no file, and unpacking from it stops on that condition.
    EXPECT_DEATH(bfs_iter_get_file(&it, buffer), "i->file");
}

}  // namespace
