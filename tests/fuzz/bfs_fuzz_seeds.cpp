// Writes the fuzzer's seed corpus: small packed files in every layout the writer makes.
// Usage: bfs_fuzz_seeds DIRECTORY
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "bfs_writer.h"

// Exits with status 2 and a usage line unless exactly one argument, the output directory, is
// given.
int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s DIRECTORY\n", argv[0]);
        return 2;
    }
    // The entries' two boolean fields appear in all four combinations, alongside a name made of
    // non-ASCII bytes and an empty name with empty content.
    const std::vector<bfs::WriterEntry> entries = {
        {"script.pl", "print qq(hi\\n);\n", false, false},
        {"lib/Foo.pm", "package Foo; 1;\npackage Foo; 1;\n", true, false},
        {"*SETUP", "setup", false, true},
        {"\xff\x80", "zz", true, true},
        {"", "", false, false},
    };
    // A six-byte stub starting with the ELF magic, which append_archive places in front of each
    // archive.
    const std::vector<std::uint8_t> stub = {0x7f, 'E', 'L', 'F', 0, 1};
    struct Seed {
        const char* name;
        bfs::WriterOptions options;
        bfs::TrailerKind trailer;
        bool swapped_trailer;
    };
    // Eight layouts; swapped_trailer is set exactly where swap_byte_order is, so trailer and
    // archive always share one byte order.
    const Seed seeds[] = {
        {"plain", {}, bfs::TrailerKind::plain, false},
        {"hashed-scrambled", {.hash_buckets = 4, .scramble_names = true}, bfs::TrailerKind::plain,
         false},
        {"swapped-aligned",
         {.swap_byte_order = true, .hash_buckets = 2, .align_mask = 3},
         bfs::TrailerKind::plain, true},
        {"envelope", {.hash_buckets = 1}, bfs::TrailerKind::envelope, false},
        {"envelope-swapped", {.swap_byte_order = true}, bfs::TrailerKind::envelope, true},
        // With the checksum table that the launcher verifies.
        {"checksums", {.checksums = true}, bfs::TrailerKind::plain, false},
        {"checksums-hashed-swapped",
         {.swap_byte_order = true, .hash_buckets = 4, .align_mask = 1, .checksums = true},
         bfs::TrailerKind::plain, true},
        {"checksums-envelope", {.hash_buckets = 2, .checksums = true}, bfs::TrailerKind::envelope,
         false},
    };
    for (const Seed& s : seeds) {
        // Each archive is built once and saved twice: after the stub with its trailer, and bare.
        const auto archive = bfs::write_archive(entries, s.options);
        const auto image = bfs::append_archive(stub, archive, s.trailer, s.swapped_trailer);
        std::ofstream out(std::string(argv[1]) + "/" + s.name, std::ios::binary);
        out.write(reinterpret_cast<const char*>(image.data()),
                  static_cast<std::streamsize>(image.size()));
        // The bare archive too, for the in-memory path.
        std::ofstream bare(std::string(argv[1]) + "/" + s.name + "-bare", std::ios::binary);
        bare.write(reinterpret_cast<const char*>(archive.data()),
                   static_cast<std::streamsize>(archive.size()));
        // Both streams are checked only after both writes, so a failure returns 1 and leaves the
        // files already written in place.
        if (!out || !bare) return 1;
    }
    return 0;
}
