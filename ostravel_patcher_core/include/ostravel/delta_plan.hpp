// The delta plan: how the new version of a file is put together from the chunks of
// the old file at hand and byte ranges fetched from the server. The new file's chunk
// index comes from the server; the local file's chunks come from a Chunker run over
// it with the same parameters.
//
// Pure computation. Any thread.
#pragma once

#include "ostravel/chunking.hpp"
#include "ostravel/error.hpp"

#include <cstdint>
#include <vector>

namespace ostravel {

// A run of the new file's bytes and where they come from.
struct DeltaPiece {
  enum class Source : std::uint8_t {
    Local,  // copied from the local file at `local_offset`
    Remote, // fetched: bytes `offset` to `offset + length - 1` of the new file
  };
  Source source = Source::Remote;
  std::uint64_t offset = 0; // in the new file
  std::uint64_t length = 0;
  std::uint64_t local_offset = 0; // Local only

  friend bool operator==(const DeltaPiece&, const DeltaPiece&) = default;
};

struct DeltaPlan {
  // In the new file's order, each starting where the one before ends, covering it
  // whole. Neighbouring chunks of one source are one piece: remote chunks side by side
  // are one range, local ones that also lie side by side in the local file one copy.
  std::vector<DeltaPiece> pieces;
  std::uint64_t local_bytes = 0;   // copied from the local file
  std::uint64_t remote_bytes = 0;  // to fetch
  std::uint64_t remote_ranges = 0; // the Remote pieces
};

// Plans the new file `remote` from the local file's chunks `local`. A chunk of the new
// file is copied when the local file holds a chunk of the same length and digest (where
// several do, the one that continues the previous copy). Error: "the local file was
// chunked with other sizes than the index" when the parameters differ.
[[nodiscard]] Result<DeltaPlan> plan_delta(const ChunkIndex& remote, const ChunkIndex& local);

} // namespace ostravel
