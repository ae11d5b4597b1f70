// The records of an update plan: what a check found to do, entry by entry. A leaf: the
// check writes them, the events carry them, the run follows them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ostravel {

// The reason of a plain file of the right size whose recorded digest (the state file,
// freshness.hpp) differs from the manifest's: a normal check knows it without reading.
inline constexpr std::string_view kContentChanged = "content changed";

// The reason of a plain file whose content is right but that should be executable
// and is not: the run sets its mode without downloading it when the content is right.
inline constexpr std::string_view kModeChanged = "mode changed";

// One planned entry.
struct FileUpdate {
  std::string path;
  std::string display_name;
  std::uint64_t size = 0;
  std::string reason;
  bool needs_update = true;
  bool is_package = false;

  friend bool operator==(const FileUpdate&, const FileUpdate&) = default;
};

// The result of a check.
struct UpdateCheck {
  std::string version;
  std::string channel;
  std::vector<FileUpdate> updates;
  std::uint64_t file_count = 0;
  std::uint64_t update_count = 0;
  std::uint64_t update_bytes = 0;
};

} // namespace ostravel
