// The tools' opener, bfs::open_file: the launcher's rule (an archive behind at least one
// byte of launcher, as bfs_locate_in_file) and the rule that also reads a bare archive
// starting at the file's first byte, over one implementation.
#include <unistd.h>

#include "bfs_open.h"
#include "bfs_test_support.h"

namespace {

using namespace bfs_test;
using bfs::OpenRule;

// Fixture with a fresh temporary directory per test, inherited from TempDirTest.
class BfsOpen : public TempDirTest {
protected:
    // Wraps the raw result in the owning Handle, so every successful open is released when the
    // Handle leaves scope, even after a failed assertion. A null result becomes an empty Handle
    // that tests as false.
    Handle open_with(const std::string& path, OpenRule rule) {
        return Handle(bfs::open_file(path.c_str(), rule));
    }
};

// Each case packs the same small archive behind `stub` launcher bytes. The first-byte rule must
// open every image. The launcher rule, through open_file and through bfs_locate_in_file, must
// refuse exactly the images with no launcher bytes.
TEST_F(BfsOpen, BareArchivesOpenOnlyUnderTheFirstByteRule) {
    struct Case {
        const char* what;
        // Count of launcher bytes before the archive; 0 puts the archive at file offset 0.
        std::size_t stub;
        bfs::TrailerKind kind;
        bool swapped;  // archive, envelope and trailer in the opposite byte order
    };
    // With 4096-byte pages, the 4097-byte launcher places the archive past the first page, at 4097
    // % 4096 = 1 byte into its page.
    const Case cases[] = {
        {"bare plain", 0, bfs::TrailerKind::plain, false},
        {"bare plain, swapped", 0, bfs::TrailerKind::plain, true},
        {"bare envelope", 0, bfs::TrailerKind::envelope, false},
        {"bare envelope, swapped", 0, bfs::TrailerKind::envelope, true},
        {"one launcher byte, plain", 1, bfs::TrailerKind::plain, false},
        {"launcher, envelope, swapped", 4097, bfs::TrailerKind::envelope, true},
    };
    for (const auto& c : cases) {
        bfs::WriterOptions options;
        options.swap_byte_order = c.swapped;
        // Two buckets, so the lookups below go through a hashed directory rather than a bucketless
        // one.
        options.hash_buckets = 2;
        const Bytes archive = small_archive(options);
        const std::string path = write_file(
            bfs::append_archive(stub_bytes(c.stub), archive, c.kind, c.swapped), "image");
        const bool bare = c.stub == 0;
        const bool enveloped = c.kind == bfs::TrailerKind::envelope;

        Handle accepting = open_with(path, OpenRule::from_first_byte);
        ASSERT_TRUE(accepting) << c.what;
        EXPECT_EQ(accepting->refcount, 1) << c.what;
        // The expectation is that an enveloped archive is held as a copy owned by the handle,
        // while a plain one is not copied.
        EXPECT_EQ(accepting->owns_copy, enveloped ? 1 : 0) << c.what;
        EXPECT_STREQ(accepting->path, path.c_str()) << c.what;
        // Whatever the layout, the handle's archive pointer must show the writer's bytes
        // unchanged.
        EXPECT_EQ(std::memcmp(accepting->archive, archive.data(), archive.size()), 0) << c.what;
        EXPECT_EQ(walk(accepting->archive), walk(reinterpret_cast<const bfs_header*>(archive.data())))
            << c.what;
        // "*SETUP" is written scrambled, so this also checks unscrambling through a handle from
        // this rule.
        EXPECT_EQ(find_and_unpack(accepting->archive, "*SETUP"), "setup code") << c.what;
        if (!enveloped) {  // a plain archive is read in place, at the file's first byte if bare
            const auto* mapped = static_cast<const std::uint8_t*>(accepting->map_base);
            // The mapping starts at the page boundary below the archive. A bare archive therefore
            // sits at map_base itself, and one launcher byte puts it at map_base + 1.
            EXPECT_EQ(reinterpret_cast<const std::uint8_t*>(accepting->archive),
                      mapped + c.stub % static_cast<std::size_t>(::getpagesize()))
                << c.what;
        }

        // The launcher's rule, through both of its doors, refuses exactly the bare files.
        Handle launcher = open_with(path, OpenRule::after_launcher);
        // The C entry point, which must keep the launcher rule.
        Handle exported(bfs_locate_in_file(path.c_str()));
        EXPECT_EQ(launcher == nullptr, bare) << c.what;
        EXPECT_EQ(exported == nullptr, bare) << c.what;
    }
}

// Damaged or truncated images and bad paths are refused under both rules. Accepting bare archives
// must not loosen any other check.
TEST_F(BfsOpen, FirstByteRuleStillRefusesWhatIsNotAnArchive) {
    const Bytes archive = small_archive();
    const Bytes bare = bfs::append_archive({}, archive, bfs::TrailerKind::plain);
    // The trailer is the last 12 bytes: magic at +0, version at +4, size at +8. In a bare image
    // the archive fills offsets 0 to the trailer position, so the stored size equals that
    // position.
    const auto trailer_position = static_cast<std::uint32_t>(bare.size() - 12);
    Bytes size_past_position = bare;
    // A size one more than the trailer position would place the archive's start one byte before
    // the file.
    put_u32(size_past_position, trailer_position + 8, trailer_position + 1);
    Bytes size_huge = bare;
    put_u32(size_huge, trailer_position + 8, 0xFFFFFFF0u);
    Bytes no_magic = bare;
    // Flipping one bit of the trailer's first byte breaks its magic while leaving its size valid.
    no_magic[trailer_position] ^= 1;
    Bytes bad_version = bare;
    put_u32(bad_version, trailer_position + 4, 3);
    Bytes header_damaged = bare;
    // The trailer stays intact but the archive's own header no longer passes the header check.
    header_damaged[0] ^= 1;
    Bytes cut_short = bare;  // the archive loses its last bytes, the trailer still claims them
    // Removes the four bytes just before the trailer.
    cut_short.erase(cut_short.end() - 16, cut_short.end() - 12);
    // Rewrites the size to the new trailer position, so the archive still starts at offset 0 but
    // is four bytes shorter than its header describes.
    put_u32(cut_short, cut_short.size() - 4, static_cast<std::uint32_t>(cut_short.size() - 12));
    Bytes envelope_too_big = bfs::append_archive({}, archive, bfs::TrailerKind::envelope);
    put_u32(envelope_too_big, 8, get_u32(envelope_too_big, 8) + 4);  // e_size past its trailer
    const struct {
        const char* what;
        Bytes image;
    } cases[] = {
        {"empty file", {}},
        {"11 bytes", Bytes(bare.end() - 11, bare.end())},
        {"a trailer alone, t_size 0", bfs::plain_trailer(0, false)},
        {"a trailer alone, t_size 12", bfs::plain_trailer(12, false)},
        {"12 bytes of zeros", Bytes(12, 0)},
        {"t_size one past the trailer position", size_past_position},
        {"t_size far past the trailer position", size_huge},
        {"trailer magic damaged", no_magic},
        {"trailer version 3", bad_version},
        {"header magic damaged", header_damaged},
        {"archive cut short behind its trailer", cut_short},
        {"envelope size past its trailer", envelope_too_big},
    };
    for (const auto& c : cases) {
        const std::string path = write_file(c.image, "damaged");
        // Every damaged image must be refused under either rule.
        for (OpenRule rule : {OpenRule::from_first_byte, OpenRule::after_launcher})
            EXPECT_FALSE(open_with(path, rule)) << c.what;
    }
    for (OpenRule rule : {OpenRule::from_first_byte, OpenRule::after_launcher}) {
        EXPECT_FALSE(open_with((dir_ / "missing").string(), rule));
        EXPECT_FALSE(open_with(dir_.string(), rule));  // a directory
        // A null path returns null rather than failing.
        EXPECT_EQ(bfs::open_file(nullptr, rule), nullptr);
    }
}

// A bare enveloped archive opens only under the first-byte rule. Its handle must count references
// the same way as the launcher's handles.
TEST_F(BfsOpen, HandlesFromEitherRuleCountReferencesAlike) {
    const std::string path =
        write_file(bfs::append_archive({}, small_archive(), bfs::TrailerKind::envelope), "bare");
    // A raw pointer rather than Handle, because the test releases by hand and reads the count
    // between releases.
    bfs_handle* h = bfs::open_file(path.c_str(), OpenRule::from_first_byte);
    ASSERT_NE(h, nullptr);
    // bfs_addref returns the same handle, with its count raised from 1 to 2.
    EXPECT_EQ(bfs_addref(h), h);
    EXPECT_EQ(h->refcount, 2);
    bfs_release(h);
    EXPECT_EQ(h->refcount, 1);
    // After dropping back to one reference, the archive is still readable.
    EXPECT_EQ(find_and_unpack(h->archive, "*SETUP"), "setup code");
    bfs_release(h);  // the last reference: unmapped and freed (the sanitizer build checks)
}

}  // namespace
