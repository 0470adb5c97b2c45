// Writing the output picture so that a failed write never costs what was at
// the destination: a regular file (or nothing) there is replaced only by a
// complete new file, through a temporary file of the host's own beside it;
// a device or a pipe is written in place and never removed.
#pragma once

#include <cstddef>
#include <string>

// Checks, before any work, that the output can go to `path`: it is not a
// folder, and a file can be created in its folder. False with `error` set.
bool check_output_path(const std::string& path, std::string& error);

// Writes `size` bytes to `path`. On failure `error` says why, whatever was at
// `path` is as it was, and no file of the host's is left behind.
bool write_output_file(const std::string& path, const void* data, size_t size, std::string& error);
