#pragma once
// Keeping count of what happened to standard output, so that a value meant for a script (a device ID,
// a list of files) is never lost without the exit status saying so.
//
// A broken pipe is no failure: the reader chose to stop reading (`kestrune find x | head -1`). Any
// other failed write or flush of standard output (a full disk, a closed descriptor) fails the command
// with "writing to standard output: <the error>".

#include <cstdio>
#include <optional>
#include <string>

namespace cli {

// Gives each of the standard descriptors 0, 1 and 2 that the process was started without a
// placeholder that cannot be written (/dev/null opened for reading), so that no file the program
// opens later takes its number, and a write to a closed standard output fails with EBADF. Call it
// first, before anything opens a file.
void claim_standard_descriptors();

// Records the result of a write of `size` bytes of which `written` went out to `stream`, with errno
// as the write left it; only standard output is kept track of, and only its first failure.
void note_write(std::FILE* stream, std::size_t written, std::size_t size);

// Flushes standard output and returns the error of the first failed write or flush since the start,
// as "writing to standard output: <strerror>", or nothing when all went out or the pipe was broken.
std::optional<std::string> finish_standard_output();

}  // namespace cli
