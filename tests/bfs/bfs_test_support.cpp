/*
 * Test helpers: a per-test temporary directory, helpers that write images and open them, and
 * wrappers around the reader's iterator. There are also fixed inputs (launcher bytes and a small
 * archive) and byte-order-aware 32- and 16-bit accessors. SetUp creates the directory and points
 * TMPDIR at it; TearDown restores TMPDIR and removes the directory. write_file and open_image
 * therefore depend on SetUp having run. walk and find_and_unpack build on unpack and entry_name,
 * which call the C iterator functions.
 */
#include "bfs_test_support.h"

#include <cstdlib>
#include <fstream>
#include <random>

namespace bfs_test {

void TempDirTest::SetUp() {
    // The previous TMPDIR is saved so TearDown can restore it exactly, or unset it if it was
    // absent.
    if (const char* old = std::getenv("TMPDIR")) saved_tmpdir_ = old;
    const std::filesystem::path parent =
        saved_tmpdir_ ? std::filesystem::path(*saved_tmpdir_) : std::filesystem::temp_directory_path();
    std::string pattern = (parent / "bfs-test-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in place, which is why the string's own buffer is passed.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr) << "cannot create a temporary directory";
    dir_ = pattern;
    ::setenv("TMPDIR", dir_.c_str(), 1);
}

void TempDirTest::TearDown() {
    if (saved_tmpdir_)
        ::setenv("TMPDIR", saved_tmpdir_->c_str(), 1);
    else
        ::unsetenv("TMPDIR");
    std::error_code ignored;
    // dir_ stays empty when mkdtemp failed. remove_all's errors are ignored so cleanup cannot fail
    // a test.
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
}

std::string TempDirTest::write_file(std::span<const std::uint8_t> bytes, const std::string& name) {
    const std::string path = (dir_ / name).string();
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    out.close();
    // A failed write is reported without stopping the test, and the path is still returned.
    EXPECT_TRUE(out) << "cannot write " << path;
    return path;
}

Handle TempDirTest::open_image(std::span<const std::uint8_t> bytes) {
    // Uses the default file name, so each call overwrites the previous image.
    return Handle(bfs_locate_in_file(write_file(bytes).c_str()));
}

std::uint32_t header_u32(const bfs_header* archive, std::size_t offset) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(archive);
    std::uint32_t version;
    std::memcpy(&version, bytes + 4, 4);
    std::uint32_t value;
    std::memcpy(&value, bytes + offset, 4);
    // The version field at offset 4 shows whether the archive was written in the opposite byte
    // order; if so, the field is byte-swapped before it is returned.
    return version == BFS_VERSION_SWAPPED ? __builtin_bswap32(value) : value;
}

std::optional<std::string> unpack(const bfs_iter& it) {
    // One byte more than asked, as the runtime allocates, so an empty entry has a buffer.
    std::string out(bfs_iter_get_file_length(&it) + 1, '\0');
    // The reader returns the destination on success; any other result means it refused the entry.
    if (bfs_iter_get_file(&it, out.data()) != out.data()) return std::nullopt;
    // Drops the extra byte added for the empty case.
    out.pop_back();
    return out;
}

std::string entry_name(const bfs_iter& it) {
    std::string name(bfs_iter_get_name_length(&it), '\0');
    // The name is copied at its exact length, with no terminating NUL.
    EXPECT_EQ(bfs_iter_get_name(&it, name.data()), name.data());
    return name;
}

std::optional<std::string> find_and_unpack(const bfs_header* archive, std::string_view name) {
    bfs_iter it;
    if (!bfs_find_file(archive, name.data(), static_cast<int>(name.size()), &it)) return std::nullopt;
    return unpack(it);
}

std::vector<std::pair<std::string, std::string>> walk(const bfs_header* archive) {
    std::vector<std::pair<std::string, std::string>> out;
    bfs_iter it;
    for (bfs_iter_init(&it, archive); bfs_iter_more(&it); bfs_iter_next(&it))
        out.emplace_back(entry_name(it), unpack(it).value_or("<unreadable>"));
    return out;
}

Bytes stub_bytes(std::size_t length, std::uint32_t seed) {
    std::mt19937 random(seed);
    Bytes out(length);
    // The same seed always gives the same bytes, so failures reproduce.
    for (auto& b : out) b = static_cast<std::uint8_t>(random());
    return out;
}

Bytes small_archive(const bfs::WriterOptions& options) {
    // One entry stored plain, one compressed (303 bytes), and one scrambled: three storage forms
    // for the tests to read back.
    const std::vector<bfs::WriterEntry> entries = {
        {"script.pl", "print qq(hello\\n);\n", false, false},
        {"lib/Foo.pm", std::string(300, 'f') + "1;\n", true, false},
        {"*SETUP", "setup code", false, true},
    };
    return bfs::write_archive(entries, options);
}

void put_u32(Bytes& bytes, std::size_t offset, std::uint32_t value, bool swapped) {
    if (swapped) value = __builtin_bswap32(value);
    // memcpy writes at any offset without alignment requirements.
    std::memcpy(bytes.data() + offset, &value, 4);
}

void put_u16(Bytes& bytes, std::size_t offset, std::uint16_t value, bool swapped) {
    if (swapped) value = __builtin_bswap16(value);
    std::memcpy(bytes.data() + offset, &value, 2);
}

std::uint32_t get_u32(const Bytes& bytes, std::size_t offset, bool swapped) {
    std::uint32_t value;
    std::memcpy(&value, bytes.data() + offset, 4);
    return swapped ? __builtin_bswap32(value) : value;
}

}  // namespace bfs_test
