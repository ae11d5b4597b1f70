// Opening files by path: the one call of the publishing tool that differs per
// platform (narrow paths on POSIX, wide paths on Windows).
#pragma once

#include <cstdio>
#include <filesystem>

namespace ostravel::publish::os {

// Opens `path` for binary reading, or creates/truncates it for binary writing.
// Returns nullptr with errno set on failure.
[[nodiscard]] std::FILE* open_file(const std::filesystem::path& path, bool for_writing);

// Creates `path` for binary writing, readable and writable by its owner only (a
// private key); fails when it exists. Returns nullptr with errno set on failure.
[[nodiscard]] std::FILE* create_private_file(const std::filesystem::path& path);

} // namespace ostravel::publish::os
