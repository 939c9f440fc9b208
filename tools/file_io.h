// Whole-file input and output for the verbs and the packer: every file the tools read whole
// or write goes through here. Every failure becomes a CommandError naming the path and the
// system's reason.
#ifndef FERRULE_TOOLS_FILE_IO_H
#define FERRULE_TOOLS_FILE_IO_H

#include <sys/types.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace ferrule::cli {

// The file's bytes; a directory, or any read error, is an error.
std::string read_whole_file(const std::string& path);

// Writes `bytes` to a new file beside `path` and renames it over `path`, so that a failed
// write never leaves a half-written output behind; the result gets exactly `mode`. The new
// file has a unique name and is created exclusively (never through an existing file or
// symbolic link, whatever else is in the directory); it is written, flushed to disk, given
// its mode and renamed into place, and removed on any failure or interrupting signal. An
// existing symbolic link at `path` is replaced, not followed.
void replace_file(const std::string& path, std::span<const std::uint8_t> bytes, mode_t mode);
// The same for a file written in pieces, which the caller need not join in memory first.
void replace_file(const std::string& path, std::span<const std::span<const std::uint8_t>> pieces,
                  mode_t mode);
void replace_file(const std::string& path, std::string_view bytes, mode_t mode);

// Writes raw bytes to standard output.
void write_stdout(std::string_view bytes);
void flush_stdout();

}  // namespace ferrule::cli

#endif
