// Damaged archives, as anyone who can change a packed file could make them: each gives no
// handle, a name that is not found or an entry that cannot be unpacked, and never a crash or
// a read outside the archive (the sanitizer build catches those).
#include <functional>
#include <map>

#include "bfs_open.h"
#include "bfs_test_support.h"

namespace {

using namespace bfs_test;

// How far the reader got with the victim entry, from refusing the file outright to returning its
// contents.
enum class Outcome { no_handle, not_found, unreadable, found };

const char* describe(Outcome o) {
    switch (o) {
        case Outcome::no_handle: return "no handle";
        case Outcome::not_found: return "not found";
        case Outcome::unreadable: return "unreadable";
        case Outcome::found: return "found";
    }
    // Reached only for a value outside the enumerators.
    return "?";
}

// Both offsets count from the archive's first byte.
struct Place {
    std::size_t dir;     // directory entry
    std::size_t record;  // file record
};
using Layout = std::map<std::string, Place>;

// Maps each name to where its directory entry and file record lie, taken from a walk of the intact
// archive; the record offset is it.file minus the archive start.
Layout layout_of(const Bytes& archive) {
    Layout out;
    const auto* header = reinterpret_cast<const bfs_header*>(archive.data());
    bfs_iter it;
    for (bfs_iter_init(&it, header); bfs_iter_more(&it); bfs_iter_next(&it))
        out[entry_name(it)] = {it.offset, static_cast<std::size_t>(
                                              reinterpret_cast<const std::uint8_t*>(it.file) -
                                              archive.data())};
    return out;
}

const std::vector<bfs::WriterEntry>& base_entries() {
    // Only lib/Foo.pm is compressed, which the zlib cases below need; its contents are 403 bytes
    // long.
    static const std::vector<bfs::WriterEntry> entries = {
        {"script.pl", "print 1;\n", false, false},
        {"lib/Foo.pm", std::string(400, 'f') + "1;\n", true, false},
        {"*SETUP", "setup", false, true},
    };
    // Static, so the returned reference stays valid for every caller.
    return entries;
}

Bytes base_archive(bool hashed) {
    bfs::WriterOptions options;
    // Four buckets give the hash mask 3 that bucket_field relies on.
    options.hash_buckets = hashed ? 4 : 0;
    return bfs::write_archive(base_entries(), options);
}

// Walks, looks up and unpacks everything the reader offers, into buffers of exactly the
// reported size, so that any read or write outside them shows under the sanitizers.
void exercise(const bfs_header* archive) {
    bfs_iter it;
    std::vector<std::string> names;
    for (bfs_iter_init(&it, archive); bfs_iter_more(&it); bfs_iter_next(&it)) {
        names.push_back(entry_name(it));
        std::vector<char> out(bfs_iter_get_file_length(&it));
        bfs_iter_get_file(&it, out.data());
    }
    // The expected names are looked up too, since a damaged directory may no longer list them.
    for (const auto& e : base_entries()) names.push_back(e.name);
    for (const auto& name : names) {
        if (bfs_find_file(archive, name.data(), static_cast<int>(name.size()), &it)) {
            std::vector<char> out(bfs_iter_get_file_length(&it));
            bfs_iter_get_file(&it, out.data());
        }
    }
}

Outcome outcome_for(const bfs_header* archive, const std::string& victim) {
    // Everything is exercised first, so the sanitizers see every read even when the victim alone
    // would fail early.
    exercise(archive);
    bfs_iter it;
    if (!bfs_find_file(archive, victim.data(), static_cast<int>(victim.size()), &it))
        return Outcome::not_found;
    const auto data = unpack(it);
    if (!data) return Outcome::unreadable;
    for (const auto& e : base_entries()) {
        if (e.name == victim) {
            // A found entry must carry exactly its original contents, never merely some bytes.
            EXPECT_EQ(*data, e.data) << "a damaged archive gave wrong contents";
        }
    }
    return Outcome::found;
}

class BfsMalformed : public TempDirTest {
protected:
    Outcome open_and_judge(const Bytes& image, const std::string& victim) {
        Handle h = open_image(image);
        if (!h) return Outcome::no_handle;
        return outcome_for(h->archive, victim);
    }
    // The same for a bare image, opened by the tools' rule that accepts an archive at the
    // file's first byte: every check on the archive itself must still hold there.
    Outcome open_bare_and_judge(const Bytes& image, const std::string& victim) {
        // The image is written to a file and opened with the rule that puts the archive at byte 0.
        Handle h(bfs::open_file(write_file(image, "bare").c_str(), bfs::OpenRule::from_first_byte));
        if (!h) return Outcome::no_handle;
        return outcome_for(h->archive, victim);
    }
};

// One way of damaging a base archive, the entry it targets and the outcome expected for that
// entry.
struct ArchiveDamage {
    const char* what;
    bool hashed;
    std::string victim;
    std::function<void(Bytes&, const Layout&)> damage;
    Outcome expected;
};

std::size_t file_offset_field(const Layout& l, const std::string& name) {
    // The name length takes 2 bytes and the name follows, so the 4-byte file offset comes right
    // after.
    return l.at(name).dir + 2 + name.size();  // no padding in the base archives
}

std::size_t bucket_field(const Bytes& a, const std::string& name) {
    // Address of the name's bucket in a base archive with 4 buckets.
    return get_u32(a, 24) + 8 * (bfs::hash_name(name) & 3);
}

TEST_F(BfsMalformed, DamagedArchivesAreRefusedSafely) {
    const std::string foo = "lib/Foo.pm";
    // These cases use the header fields b_size at byte 8, b_count at 12, the directory offset at
    // 20, the align mask at 22, the hash table offset at 24 and the hash mask at 28, and the
    // record words at +0 (unpacked size) and +4 (stored size), with data from +12. The huge
    // b_count and the bucket count past the directory still find the victim, so neither count is
    // followed past the directory.
    const ArchiveDamage cases[] = {
        {"b_size below a header", false, foo, [](Bytes& a, const Layout&) { put_u32(a, 8, 31); },
         Outcome::no_handle},
        {"b_size past the bytes before the trailer", false, foo,
         [](Bytes& a, const Layout&) { put_u32(a, 8, static_cast<std::uint32_t>(a.size() + 4)); },
         Outcome::no_handle},
        {"archive cut short, trailer intact", false, foo,
         [](Bytes& a, const Layout&) { a.resize(a.size() - 16); }, Outcome::no_handle},
        {"huge b_count", false, foo, [](Bytes& a, const Layout&) { put_u32(a, 12, 0xFFFFFFFF); },
         Outcome::found},
        {"directory offset past the end", false, foo,
         [](Bytes& a, const Layout&) { put_u16(a, 20, 0xFFF0); }, Outcome::not_found},
        {"name length running past the end", false, "*SETUP",
         [](Bytes& a, const Layout& l) { put_u16(a, l.at("*SETUP").dir, 0xFFFF); },
         Outcome::not_found},
        {"align mask pushing the file offset past the end", false, foo,
         [](Bytes& a, const Layout&) { put_u16(a, 22, 0xFFFF); }, Outcome::not_found},
        {"file offset past the end", false, foo,
         [&](Bytes& a, const Layout& l) { put_u32(a, file_offset_field(l, foo), 0xFFFFFFF0); },
         Outcome::not_found},
        {"file offset at the very end", false, foo,
         [&](Bytes& a, const Layout& l) {
             // An offset equal to the archive size leaves no record at all.
             put_u32(a, file_offset_field(l, foo), static_cast<std::uint32_t>(a.size()));
         },
         Outcome::not_found},
        {"file record head running past the end", false, foo,
         [&](Bytes& a, const Layout& l) {
             // 8 bytes before the end cannot hold the 12-byte record head.
             put_u32(a, file_offset_field(l, foo), static_cast<std::uint32_t>(a.size() - 8));
         },
         Outcome::not_found},
        {"stored size of 4 GiB", false, foo,
         [&](Bytes& a, const Layout& l) { put_u32(a, l.at(foo).record + 4, 0xFFFFFFFF); },
         Outcome::not_found},
        {"stored size one byte past the end", false, "*SETUP",
         [](Bytes& a, const Layout& l) {
             const std::size_t record = l.at("*SETUP").record;
             // Exactly the bytes left after the record head, plus one.
             put_u32(a, record + 4, static_cast<std::uint32_t>(a.size() - record - 12 + 1));
         },
         Outcome::not_found},
        {"stored size of an uncompressed entry below its size", false, "script.pl",
         [](Bytes& a, const Layout& l) { put_u32(a, l.at("script.pl").record + 4, 8); },
         Outcome::unreadable},
        {"stored size of an uncompressed entry above its size", false, "script.pl",
         [](Bytes& a, const Layout& l) { put_u32(a, l.at("script.pl").record + 4, 10); },
         Outcome::unreadable},
        {"bad zlib header", false, foo,
         [&](Bytes& a, const Layout& l) { a[l.at(foo).record + 12] = 0; }, Outcome::unreadable},
        {"bad zlib checksum", false, foo,
         [&](Bytes& a, const Layout& l) {
             const std::size_t record = l.at(foo).record;
             // The last byte of the zlib stream is part of its Adler-32 trailer.
             a[record + 12 + get_u32(a, record + 4) - 1] ^= 0x55;
         },
         Outcome::unreadable},
        {"inflates to more than its size", false, foo,
         [&](Bytes& a, const Layout& l) { put_u32(a, l.at(foo).record, 402); },
         Outcome::unreadable},
        {"inflates to less than its size", false, foo,
         [&](Bytes& a, const Layout& l) { put_u32(a, l.at(foo).record, 404); },
         Outcome::unreadable},
        {"bucket pointing past the end", true, foo,
         [&](Bytes& a, const Layout&) { put_u32(a, bucket_field(a, foo), 0xFFFFFF00); },
         Outcome::not_found},
        {"non-empty bucket at offset 0", true, foo,
         [&](Bytes& a, const Layout&) { put_u32(a, bucket_field(a, foo), 0); },
         Outcome::not_found},
        {"hash table past the end", true, foo,
         [](Bytes& a, const Layout&) { put_u32(a, 24, 0xFFFFFFF8); }, Outcome::not_found},
        {"hash table straddling the end", true, foo,
         [](Bytes& a, const Layout&) { put_u32(a, 24, static_cast<std::uint32_t>(a.size() - 4)); },
         Outcome::not_found},
        {"hash mask beyond the table", true, foo,
         [](Bytes& a, const Layout&) { put_u32(a, 28, 0xFFFFFFFF); }, Outcome::not_found},
        {"bucket count running past the directory", true, foo,
         [&](Bytes& a, const Layout&) { put_u32(a, bucket_field(a, foo) + 4, 0xFFFFFFFF); },
         Outcome::found},
    };
    // With every hash bit kept, the victim's bucket must lie far beyond the small archive.
    ASSERT_GT(bfs::hash_name(foo) * 8ull, 1ull << 20);
    // Every case runs under both trailer byte orders.
    for (bool swapped : {false, true}) {
        for (const auto& c : cases) {
            // A fresh archive for each case, so the damage from one case never reaches the next.
            Bytes archive = base_archive(c.hashed);
            const Layout layout = layout_of(archive);
            ASSERT_EQ(layout.size(), 3u);
            // The victim must be found before the damage, so a later failure comes from the damage
            // alone.
            ASSERT_EQ(outcome_for(reinterpret_cast<const bfs_header*>(archive.data()), c.victim),
                      Outcome::found)
                << c.what;
            // The damage comes before the trailer is appended, so the trailer describes the
            // damaged archive's length.
            c.damage(archive, layout);
            const Bytes image =
                bfs::append_archive(stub_bytes(77), archive, bfs::TrailerKind::plain, swapped);
            const Outcome got = open_and_judge(image, c.victim);
            EXPECT_EQ(got, c.expected) << c.what << ": got " << describe(got) << ", expected "
                                       << describe(c.expected);
            const Outcome bare = open_bare_and_judge(
                bfs::append_archive({}, archive, bfs::TrailerKind::plain, swapped), c.victim);
            EXPECT_EQ(bare, c.expected) << c.what << ", bare: got " << describe(bare)
                                        << ", expected " << describe(c.expected);
        }
    }
}

// An envelope laid out by hand, so that its fields can disagree with its contents.
struct HandEnvelope {
    // Where the payload really starts.
    std::uint16_t payload_offset = 32;
    std::size_t extra_payload_bytes = 0;  // beyond the archive, may break word alignment
    std::int64_t e_size_adjust = 0;       // written e_size minus the true one
    // When set, only the header's offset field says this; the payload itself stays at
    // payload_offset.
    std::optional<std::uint16_t> written_payload_offset;
};

// Builds an envelope field by field: header, masked payload, then a 12-byte trailer.
Bytes hand_envelope(const Bytes& archive, const HandEnvelope& spec) {
    const std::size_t payload = archive.size() + spec.extra_payload_bytes;
    const std::size_t true_size = spec.payload_offset + payload;
    // e_size_adjust changes only the written size; the trailer below still gives the true size.
    const auto e_size = static_cast<std::uint32_t>(static_cast<std::int64_t>(true_size) +
                                                   spec.e_size_adjust);
    // Filling with 0x5A leaves every byte outside the fields and payload nonzero.
    Bytes out(true_size, 0x5A);
    const unsigned char magic[] = {0x7f, 0x3a, 0x5b, 0xaa};
    std::memcpy(out.data(), magic, 4);
    put_u32(out, 4, 2);
    put_u32(out, 8, e_size);
    put_u16(out, 12, spec.written_payload_offset.value_or(spec.payload_offset));
    for (std::size_t k = 0; k < payload; ++k) {
        const std::uint8_t plain = k < archive.size() ? archive[k] : 0;
        // The mask is the four bytes of the written e_size, repeated: payload byte 5 is XORed with
        // out[9]. An adjusted e_size therefore changes the mask too.
        out[spec.payload_offset + k] = plain ^ out[8 + k % 4];
    }
    const unsigned char trailer_magic[] = {0xbc, 0x55, 0x21, 0xab};
    // Trailer: magic, version 2, then the true envelope size.
    out.insert(out.end(), trailer_magic, trailer_magic + 4);
    out.resize(out.size() + 8);
    put_u32(out, true_size + 4, 2);
    put_u32(out, true_size + 8, static_cast<std::uint32_t>(true_size));
    return out;
}

// One damaged image and the outcome expected for lib/Foo.pm.
struct ImageDamage {
    const char* what;
    std::function<Bytes(const Bytes& archive)> image;  // the bytes after the launcher stub
    Outcome expected;
};

TEST_F(BfsMalformed, DamagedEnvelopesAndTrailersGiveNoHandle) {
    const ImageDamage cases[] = {
        {"well-formed hand-made envelope", [](const Bytes& a) { return hand_envelope(a, {}); },
         Outcome::found},
        {"envelope size not a multiple of 4",
         [](const Bytes& a) { return hand_envelope(a, {.extra_payload_bytes = 1, .written_payload_offset = {}}); },
         Outcome::no_handle},
        {"envelope size past its trailer",
         [](const Bytes& a) { return hand_envelope(a, {.e_size_adjust = 4, .written_payload_offset = {}}); },
         Outcome::no_handle},
        {"payload offset past the envelope end",
         [](const Bytes& a) {
             return hand_envelope(a, {.written_payload_offset = static_cast<std::uint16_t>(
                                          32 + a.size() + 4)});
         },
         Outcome::no_handle},
        {"payload offset inside the envelope header",
         [](const Bytes& a) { return hand_envelope(a, {.written_payload_offset = 8}); },
         Outcome::no_handle},
        {"wrapped archive's b_size past the payload",
         [](const Bytes& a) {
             Bytes grown = a;
             put_u32(grown, 8, static_cast<std::uint32_t>(a.size() + 4));
             return hand_envelope(grown, {});
         },
         Outcome::no_handle},
        {"payload shorter than an archive header",
         [](const Bytes& a) { return hand_envelope(Bytes(a.begin(), a.begin() + 16), {}); },
         Outcome::no_handle},
        {"payload that is not an archive",
         [](const Bytes& a) { return hand_envelope(Bytes(a.size(), 0x11), {}); },
         Outcome::no_handle},
        {"envelope shorter than its own header",
         [](const Bytes&) {
             // A 12-byte envelope, far below a 32-byte header; its payload offset field would fall
             // where the trailer begins.
             Bytes out = {0x7f, 0x3a, 0x5b, 0xaa, 2, 0, 0, 0, 12, 0, 0, 0};
             const Bytes trailer = {0xbc, 0x55, 0x21, 0xab, 2, 0, 0, 0, 12, 0, 0, 0};
             out.insert(out.end(), trailer.begin(), trailer.end());
             return out;
         },
         Outcome::no_handle},
        {"plain archive behind a trailer too short for a header",
         [](const Bytes& a) {
             // Only 16 archive bytes sit behind a plain trailer that claims exactly those 16.
             Bytes out(a.begin(), a.begin() + 16);
             const Bytes trailer = bfs::plain_trailer(16, false);
             out.insert(out.end(), trailer.begin(), trailer.end());
             return out;
         },
         Outcome::no_handle},
        {"file shorter than a trailer", [](const Bytes& a) { return Bytes(a.begin(), a.begin() + 5); },
         Outcome::no_handle},
    };
    const Bytes archive = base_archive(false);
    for (const auto& c : cases) {
        Bytes image = c.image(archive);
        // Opened first as a bare file, then below with a stub in front.
        const Outcome bare = open_bare_and_judge(image, "lib/Foo.pm");
        EXPECT_EQ(bare, c.expected) << c.what << ", bare: got " << describe(bare) << ", expected "
                                    << describe(c.expected);
        // With a stub in front, the file would no longer be shorter than a trailer.
        if (std::string(c.what) != "file shorter than a trailer") {
            const Bytes stub = stub_bytes(33);
            image.insert(image.begin(), stub.begin(), stub.end());
        }
        const Outcome got = open_and_judge(image, "lib/Foo.pm");
        EXPECT_EQ(got, c.expected) << c.what << ": got " << describe(got) << ", expected "
                                   << describe(c.expected);
    }
}

// Bare archives in memory get the same checks once their b_size is known to fit.
TEST(BfsMalformedInMemory, DirectoryEntriesStraddlingTheEndEndTheWalk) {
    const Bytes good = base_archive(false);
    const Layout layout = layout_of(good);
    // The last directory entry's start, and the end of its record: a 12-byte head and 5 bytes of
    // data.
    const std::size_t last = layout.at("*SETUP").dir;
    const std::size_t data_end = layout.at("*SETUP").record + 12 + 5;  // "setup"
    // Each cut runs from one byte into the last directory entry to one byte before its data ends.
    for (std::size_t cut = last + 1; cut < data_end; ++cut) {
        Bytes archive(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(cut));
        // b_size matches the cut exactly, so only the walk's own bounds checks stand in the way.
        put_u32(archive, 8, static_cast<std::uint32_t>(cut));
        const auto* header = reinterpret_cast<const bfs_header*>(archive.data());
        exercise(header);
        // The cut entry must never be found, whether its directory entry or its data is missing.
        EXPECT_EQ(bfs_find_file(header, "*SETUP", 6, nullptr), 0) << "cut at " << cut;
    }
}

}  // namespace
