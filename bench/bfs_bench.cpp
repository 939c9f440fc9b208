// Archive library benchmarks: opening small and huge packed files, looking names up with and
// without a hash table, and unpacking stored and compressed entries.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bfs.h"
#include "bfs_writer.h"

namespace {

// Packed files live in one temporary directory for the whole run.
class Scratch {
public:
    // mkdtemp fills in the XXXXXX in place in the string's buffer. TMPDIR is used when set,
    // otherwise /tmp; without a directory no benchmark can run, so it aborts.
    Scratch() {
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp ? tmp : "/tmp") + "/bfs-bench-XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr) std::abort();
        dir_ = pattern;
    }
    // The error_code overload reports failure instead of throwing, so a failed cleanup cannot
    // throw out of the destructor.
    ~Scratch() {
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }
    std::string path(const std::string& name) const { return (dir_ / name).string(); }

private:
    std::filesystem::path dir_;
};

// A function-local static: the directory is made on first use and removed at program exit.
Scratch& scratch() {
    static Scratch s;
    return s;
}

// Stores in this machine's byte order, so the hand-built archive is native-order.
void put_u32(unsigned char* p, std::uint32_t v) { std::memcpy(p, &v, 4); }
void put_u16(unsigned char* p, std::uint16_t v) { std::memcpy(p, &v, 2); }

// Writes at an absolute offset; a short or failed write aborts.
void must_pwrite(int fd, const void* data, std::size_t size, off_t at) {
    if (::pwrite(fd, data, size, at) != static_cast<ssize_t>(size)) std::abort();
}

// A launcher stub, then an archive of exactly `archive_size` bytes holding one stored entry
// "big" that fills it, then the trailer. The entry's data are a hole in a sparse file.
std::string sparse_packed_file(const std::string& name, std::uint32_t archive_size) {
    constexpr std::uint32_t stub = 4096 + 123;  // not a page multiple
    // 32 + 2 + 3 + 4 is 41, rounded up to 44.
    constexpr std::uint32_t record = 44;        // header 32 + entry 2 + "big" 3 + offset 4, aligned
    // The header and directory, then the 12-byte record head at offset 44; every field not set
    // below stays zero.
    unsigned char head[record + 12] = {};
    std::memcpy(head, MAGIC, 4);
    put_u32(head + 4, BFS_VERSION);
    put_u32(head + 8, archive_size);
    put_u32(head + 12, 1);
    // Directory offset 32, right after the header.
    put_u16(head + 20, 32);
    put_u16(head + 32, 3);
    std::memcpy(head + 34, "big", 3);
    // The record offset field directly follows the name at 32 + 2 + 3, with no alignment padding.
    put_u32(head + 37, record);
    // Plain and stored size both fill the rest: for a 1024-byte archive, 1024 - 44 - 12 = 968. The
    // flags word stays zero, so the entry is stored as is.
    put_u32(head + record, archive_size - record - 12);
    put_u32(head + record + 4, archive_size - record - 12);
    unsigned char trailer[12];
    std::memcpy(trailer, MAGIC, 4);
    put_u32(trailer + 4, BFS_VERSION);
    put_u32(trailer + 8, archive_size);

    const std::string path = scratch().path(name);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) std::abort();
    // Only the head and trailer are written, so the stub bytes before them are never written
    // either.
    must_pwrite(fd, head, sizeof head, stub);
    // Everything between the head and the trailer is left unwritten, so the 1 GiB case can stay
    // sparse on disk.
    must_pwrite(fd, trailer, sizeof trailer, off_t{stub} + archive_size);
    ::close(fd);
    return path;
}

// Times locating the archive in the file and looking up its one name, at 1 KiB and at 1 GiB, to
// show whether opening cost grows with archive size.
void BM_Open(benchmark::State& state) {
    const auto size = static_cast<std::uint32_t>(state.range(0));
    const std::string path = sparse_packed_file("open-" + std::to_string(size), size);
    for (auto _ : state) {
        bfs_handle* h = bfs_locate_in_file(path.c_str());
        if (h == nullptr) {
            state.SkipWithError("cannot open the packed file");
            return;
        }
        benchmark::DoNotOptimize(bfs_find_file(h->archive, "big", 3, nullptr));
        bfs_release(h);
    }
}
BENCHMARK(BM_Open)->Arg(1024)->Arg(1 << 30)->Unit(benchmark::kMicrosecond);

// Names differ only by index; each entry's contents are "1;\n".
std::vector<bfs::WriterEntry> module_entries(int count) {
    std::vector<bfs::WriterEntry> entries;
    for (int k = 0; k < count; ++k)
        entries.push_back({"lib/Some/Module/Name" + std::to_string(k) + ".pm", "1;\n"});
    return entries;
}

void BM_Lookup10000(benchmark::State& state) {
    const auto entries = module_entries(10000);
    // Only hash_buckets is set; an argument of 0 means no hash table, the others keep their
    // defaults.
    const auto archive =
        bfs::write_archive(entries, {.hash_buckets = static_cast<std::uint32_t>(state.range(0))});
    // The archive is used straight from memory, in native byte order since swapping is off.
    const auto* header = reinterpret_cast<const bfs_header*>(archive.data());
    for (auto _ : state) {
        int found = 0;
        for (const auto& e : entries)
            found += bfs_find_file(header, e.name.data(), static_cast<int>(e.name.size()), nullptr);
        // Every name was written, so any miss is reported as an error.
        if (found != 10000) state.SkipWithError("a name was not found");
        benchmark::DoNotOptimize(found);
    }
    state.SetItemsProcessed(state.iterations() * 10000);
    state.SetLabel(state.range(0) ? std::to_string(state.range(0)) + " buckets" : "no hash table");
}
BENCHMARK(BM_Lookup10000)->Arg(0)->Arg(16384)->Unit(benchmark::kMillisecond);

// Text shaped like Perl source: compresses about as well as modules do.
std::string perl_like_text(std::size_t size) {
    // Five fixed snippets, chosen at random.
    static const char* const lines[] = {
        "sub new {\n    my ($class, %args) = @_;\n    return bless {%args}, $class;\n}\n",
        "foreach my $item (@list) { $count{$item}++ if defined $item; }\n",
        "# Returns the value of the named option, or the default.\n",
        "use strict;\nuse warnings;\n",
        "    die \"cannot open $file: $!\" unless open my $fh, '<', $file;\n"};
    // A fixed seed gives the same text every run, and so the same archive.
    std::mt19937 random(7);
    std::string out;
    while (out.size() < size) {
        out += lines[random() % 5];
        // Identifiers and numbers vary, as in real modules (about 4:1 under zlib).
        out += "my $v" + std::to_string(random() % 100000) + " = " +
               std::to_string(random()) + ";\n";
    }
    // Trims the last appended lines to the exact size.
    out.resize(size);
    return out;
}

void BM_Unpack(benchmark::State& state) {
    const bool compressed = state.range(0) != 0;
    // A 16 MiB entry.
    const std::string data = perl_like_text(16u << 20);
    const auto archive = bfs::write_archive(
        std::vector<bfs::WriterEntry>{{"big.pm", data, compressed, false}}, {});
    const auto* header = reinterpret_cast<const bfs_header*>(archive.data());
    bfs_iter it;
    // The lookup runs once outside the timed loop; the same iterator is unpacked on every
    // iteration.
    if (!bfs_find_file(header, "big.pm", 6, &it)) std::abort();
    std::vector<char> out(bfs_iter_get_file_length(&it));
    for (auto _ : state) {
        // Only unpacking is timed: a plain copy for argument 0, zlib inflation for argument 1.
        if (bfs_iter_get_file(&it, out.data()) == nullptr) state.SkipWithError("unpack failed");
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(data.size()));
    // The archive size is shifted right by 10 to give KiB, showing the compressed size.
    state.SetLabel(compressed ? "compressed, " + std::to_string(archive.size() >> 10) +
                                    " KiB stored"
                              : "stored");
}
BENCHMARK(BM_Unpack)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
