// Helpers for the archive tests: a per-test temporary directory (also exported as TMPDIR),
// files written from byte images, and owning wrappers around the C interface.
#ifndef FERRULE_TESTS_BFS_TEST_SUPPORT_H
#define FERRULE_TESTS_BFS_TEST_SUPPORT_H

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "bfs.h"
#include "bfs_writer.h"

namespace bfs_test {

using Bytes = std::vector<std::uint8_t>;

struct HandleRelease {
    void operator()(bfs_handle* h) const { bfs_release(h); }
};
using Handle = std::unique_ptr<bfs_handle, HandleRelease>;

// A fresh directory per test, removed afterwards; TMPDIR points at it meanwhile.
class TempDirTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    // Writes `bytes` to a new file in the test's directory and returns its path.
    std::string write_file(std::span<const std::uint8_t> bytes, const std::string& name = "packed");
    // Writes `bytes` to a file and opens it.
    Handle open_image(std::span<const std::uint8_t> bytes);

    std::filesystem::path dir_;

private:
    std::optional<std::string> saved_tmpdir_;
};

// A header field, read in the archive's own byte order.
std::uint32_t header_u32(const bfs_header* archive, std::size_t offset);

// Unpacks the iterator's entry, or nothing when the reader refuses it.
std::optional<std::string> unpack(const bfs_iter& it);

std::string entry_name(const bfs_iter& it);

// Looks `name` up and unpacks it.
std::optional<std::string> find_and_unpack(const bfs_header* archive, std::string_view name);

// Every (name, contents) in directory order; an unreadable entry's contents are "<unreadable>".
std::vector<std::pair<std::string, std::string>> walk(const bfs_header* archive);

// Launcher-like bytes of the given length.
Bytes stub_bytes(std::size_t length, std::uint32_t seed = 1);

// A small archive of three entries with the given options.
Bytes small_archive(const bfs::WriterOptions& options = {});

// 32-bit store in the given byte order at `offset` of `bytes`.
void put_u32(Bytes& bytes, std::size_t offset, std::uint32_t value, bool swapped = false);
void put_u16(Bytes& bytes, std::size_t offset, std::uint16_t value, bool swapped = false);
std::uint32_t get_u32(const Bytes& bytes, std::size_t offset, bool swapped = false);

}  // namespace bfs_test

#endif
