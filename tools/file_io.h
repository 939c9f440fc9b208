// Whole-file input and output for the verbs. Every failure becomes a CommandError naming the
// path and the system's reason.
#ifndef FERRULE_TOOLS_FILE_IO_H
#define FERRULE_TOOLS_FILE_IO_H

#include <sys/types.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace ferrule::cli {

std::string read_whole_file(const std::string& path);

// Writes `bytes` to a new file beside `path` and renames it over `path`, so that a failed
// write never leaves a half-written output behind; the result gets exactly `mode`.
void replace_file(const std::string& path, std::span<const std::uint8_t> bytes, mode_t mode);

// Writes raw bytes to standard output.
void write_stdout(std::string_view bytes);
void flush_stdout();

}  // namespace ferrule::cli

#endif
