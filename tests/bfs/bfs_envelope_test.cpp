// The masked envelope and the executable's own path.
#include <unistd.h>

#include <filesystem>

#include "bfs_test_support.h"

namespace {

using namespace bfs_test;

// Fixture that only inherits TempDirTest's setup, for the tests here that open images.
class BfsEnvelope : public TempDirTest {};

// Deleter that lets unique_ptr hand the envelope back to bfs_free_envelope, also when an ASSERT
// leaves the test early.
struct EnvelopeOwner {
    void operator()(void* e) const { bfs_free_envelope(e); }
};

TEST_F(BfsEnvelope, WrapsAndOpensBackByteForByte) {
    for (bool swapped_archive : {false, true}) {
        bfs::WriterOptions options;
        options.swap_byte_order = swapped_archive;
        options.hash_buckets = 2;
        // A whole number of words means the envelope needs no padding, so the size arithmetic
        // below holds exactly.
        const Bytes archive = small_archive(options);
        ASSERT_EQ(archive.size() % 4, 0u);
        const std::size_t z = archive.size();

        std::size_t size = 0;
        std::unique_ptr<void, EnvelopeOwner> envelope(
            bfs_wrap_in_envelope(reinterpret_cast<const bfs_header*>(archive.data()), &size));
        ASSERT_TRUE(envelope);
        const Bytes bytes(static_cast<std::uint8_t*>(envelope.get()),
                          static_cast<std::uint8_t*>(envelope.get()) + size);
        // The envelope's size field at byte 8 covers header plus payload, so subtracting the
        // archive length leaves the payload offset; with z = 100 and o = 32, l is 132 and the
        // whole envelope with its 12-byte trailer is 144 bytes.
        const std::uint32_t l = get_u32(bytes, 8);
        const std::uint32_t o = l - static_cast<std::uint32_t>(z);
        EXPECT_EQ(size, z + o + 12);
        EXPECT_EQ(o % 4, 0u);
        EXPECT_GE(o, 32u);
        EXPECT_LE(o, 156u);
        // The payload offset is also stored as a little-endian 16-bit field at byte 12.
        EXPECT_EQ(bytes[12] | bytes[13] << 8, static_cast<int>(o));
        const Bytes head_magic = {0x7f, 0x3a, 0x5b, 0xaa};
        const Bytes tail_magic = {0xbc, 0x55, 0x21, 0xab};
        EXPECT_EQ(Bytes(bytes.begin(), bytes.begin() + 4), head_magic);
        EXPECT_EQ(Bytes(bytes.end() - 12, bytes.end() - 8), tail_magic);
        // The trailer's version word and the header's are both 2, and the trailer repeats the
        // envelope length, in both archive byte orders.
        EXPECT_EQ(get_u32(bytes, size - 8), 2u);
        EXPECT_EQ(get_u32(bytes, size - 4), l);
        EXPECT_EQ(get_u32(bytes, 4), 2u);
        // None of the archive's bytes appear as they are (its magic, for one).
        EXPECT_NE(std::memcmp(bytes.data() + o, archive.data(), 4), 0);

        // The odd 999-byte stub puts the envelope at an unaligned file offset.
        Bytes image = stub_bytes(999);
        image.insert(image.end(), bytes.begin(), bytes.end());
        Handle h = open_image(image);
        ASSERT_TRUE(h) << "swapped archive " << swapped_archive;
        // The file holds masked bytes, yet h->archive matches the plain archive, so the handle
        // points at a copy it owns.
        EXPECT_EQ(h->owns_copy, 1);
        EXPECT_EQ(std::memcmp(h->archive, archive.data(), z), 0);
        EXPECT_EQ(find_and_unpack(h->archive, "*SETUP"), "setup code");
    }
}

TEST_F(BfsEnvelope, WriterEnvelopesOpenInEitherByteOrder) {
    const Bytes archive = small_archive();
    for (bool swapped : {false, true}) {
        const Bytes image =
            bfs::append_archive(stub_bytes(5000), archive, bfs::TrailerKind::envelope, swapped);
        // The trailer's version word records the byte order the writer was asked for.
        EXPECT_EQ(get_u32(image, image.size() - 8), swapped ? BFS_VERSION_SWAPPED : BFS_VERSION);
        Handle h = open_image(image);
        ASSERT_TRUE(h) << "swapped " << swapped;
        EXPECT_EQ(std::memcmp(h->archive, archive.data(), archive.size()), 0);
        EXPECT_EQ(walk(h->archive), walk(reinterpret_cast<const bfs_header*>(archive.data())));
    }
}

TEST_F(BfsEnvelope, ArchiveOfUnevenSizeIsPaddedToWholeWords) {
    Bytes archive = small_archive();
    archive.resize(archive.size() - 2);  // the last entry's padding, not its data
    // b_size is rewritten to the shortened length, so the archive stays consistent while ending 2
    // bytes short of a word.
    put_u32(archive, 8, static_cast<std::uint32_t>(archive.size()));
    std::size_t size = 0;
    std::unique_ptr<void, EnvelopeOwner> envelope(
        bfs_wrap_in_envelope(reinterpret_cast<const bfs_header*>(archive.data()), &size));
    ASSERT_TRUE(envelope);
    // Without its 12-byte trailer the envelope is still whole words, so padding was added after
    // the archive.
    EXPECT_EQ((size - 12) % 4, 0u);
    Bytes image = stub_bytes(10);
    image.insert(image.end(), static_cast<std::uint8_t*>(envelope.get()),
                 static_cast<std::uint8_t*>(envelope.get()) + size);
    Handle h = open_image(image);
    ASSERT_TRUE(h);
    // Only the archive's own bytes are compared; the padding behind them is not.
    EXPECT_EQ(std::memcmp(h->archive, archive.data(), archive.size()), 0);
    EXPECT_EQ(find_and_unpack(h->archive, "*SETUP"), "setup code");
}

TEST(BfsEnvelopeLimits, ArchiveTooLargeForAnEnvelopeGivesNull) {
    // Only the header is read before the size is known not to fit e_size's 32 bits.
    Bytes header = small_archive();
    // The 32-byte header claims a b_size of 0xFFFFFFF0, so header, payload and trailer together
    // cannot fit 32 bits.
    header.resize(32);
    put_u32(header, 8, 0xFFFFFFF0u);
    std::size_t size = 0;
    EXPECT_EQ(bfs_wrap_in_envelope(reinterpret_cast<const bfs_header*>(header.data()), &size),
              nullptr);
    EXPECT_GT(size, 0xFFFFFFFFu);  // the size is still reported, as before an allocation
    bfs_free_envelope(nullptr);    // freeing nothing is harmless
}

TEST(BfsExePath, ReturnsThePathWhenItFitsAndNullWhenItMightBeCut) {
    // The reference path is read straight from /proc/self/exe.
    const std::string real = std::filesystem::read_symlink("/proc/self/exe").string();
    ASSERT_FALSE(real.empty());
    struct Case {
        std::size_t buffer;
        bool fits;
    };
    // A buffer one longer than the path fits it with its NUL; a buffer of exactly its length could
    // hold a cut path, so it counts as not fitting, like every smaller one.
    const Case cases[] = {{real.size() + 1, true}, {real.size(), false}, {real.size() - 1, false},
                          {4096, true}, {1, false}, {0, false}};
    for (const auto& c : cases) {
        std::vector<char> buffer(c.buffer + 1, '#');  // one guard byte
        // The result is checked against /proc/self/exe whatever the first argument says.
        char* got = bfs_find_exe_file("ignored", buffer.data(), c.buffer);
        if (c.fits) {
            ASSERT_EQ(got, buffer.data()) << "buffer " << c.buffer;
            EXPECT_EQ(std::string(got), real);
        } else {
            EXPECT_EQ(got, nullptr) << "buffer " << c.buffer;
        }
        EXPECT_EQ(buffer[c.buffer], '#') << "wrote past a buffer of " << c.buffer;
    }
}

}  // namespace
