// Writing the output picture so that a failed write never costs what was at
// the destination, and a finished one changes nothing of the file there but
// its content: a regular file (or nothing) there is replaced by a complete
// new file of the host's own beside it, where that keeps all the file is;
// otherwise the file is written in place, once there is room for the whole
// picture. A link there is followed; a device or a pipe is written directly.
#pragma once

#include <cstddef>
#include <string>

// Checks, before any work, that the output can go to `path`: it is not a
// folder, not a file made read-only, and a file there can be written or one
// created. False with `error` set.
bool check_output_path(const std::string& path, std::string& error);

// Writes `size` bytes to `path`. On failure `error` says why, whatever was at
// `path` is as it was, and no file of the host's is left behind.
bool write_output_file(const std::string& path, const void* data, size_t size, std::string& error);
