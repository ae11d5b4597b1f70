// A delta download: an entry's new content put together in its staged file from the
// chunks an older copy of it already has and byte ranges of the published file, guided by
// the entry's chunk index (docs/chunk-index.md). Used for an update and for a repair alike:
// a damaged block of the local file is one chunk that does not match, and only that one
// travels.
//
// Runs on the caller's thread and drives the client itself: no other transfer of the
// client may be running meanwhile.
#pragma once

#include "ostravel/chunking.hpp"
#include "ostravel/error.hpp"
#include "ostravel/http.hpp"
#include "ostravel/manifest.hpp"
#include "ostravel/pause.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

namespace ostravel::download {

// The new content is put together in windows of at most this many bytes of changed
// chunks (or one chunk, if longer): what the answers hold in memory before they are
// written.
inline constexpr std::uint64_t kMostRangeBytes = 4 * 1024 * 1024;

// Where a delta download's bytes came from.
struct DeltaResult {
  std::uint64_t reused_bytes = 0;  // copied from the older copy
  std::uint64_t fetched_bytes = 0; // received: the index and the ranges
};

// What a delta download needs to know of its entry.
struct DeltaRequest {
  const ManifestFile& entry;    // with `chunk_index`, its size and SHA-256
  std::string file_url;         // the published file
  std::string index_url;        // its chunk index
  std::string blocks_url;       // its block digests (`chunk_blocks`); empty: none
  std::filesystem::path local;  // the older copy (install folder)
  std::filesystem::path staged; // the entry's staged file (below the real path)
  // The older copy's chunks, if they were cut ahead (chunk_older_copy); used when cut
  // with the index's sizes, else the copy is chunked again.
  const ChunkIndex* local_chunks = nullptr;
};

// Cuts the older copy at `path` into chunks with `parameters`. Error: "the older copy
// cannot be read: <reason>", or a pause (kind `ErrorKind::paused`) once `stop` says so.
[[nodiscard]] Result<ChunkIndex> chunk_older_copy(const std::filesystem::path& path,
                                                  const ChunkParameters& parameters,
                                                  const std::function<bool()>& stop);

// Called once the delta is planned and after each range arrived, with the bytes received
// so far and all that it receives if nothing fails (the index and the ranges).
using DeltaProgress = std::function<void(std::uint64_t fetched, std::uint64_t to_fetch)>;

// Fetches the entry's chunk index (at most `chunk_index_size` bytes, its SHA-256 proved,
// its path a manifest path), chunks `local` with the index's sizes, and writes the new
// content into `staged` in order: chunks the local copy holds are copied from it. Of the
// others, with block digests, the digests of their blocks are fetched first and the
// blocks that the local copy holds where the chunk lay in it (counted from either side
// of the change) are copied too. The rest is fetched with Range requests, several ranges
// a request where the server answers so (RangeFetcher), and each chunk put together is
// proved by its digest before it is written. A staged part already there is kept: the
// new content continues after it. The whole staged file's size and SHA-256 are proved at
// the end, as for any download.
//
// Errors: a pause (kind `ErrorKind::paused`), after which the staged part stays for the
// next run; otherwise the reason this delta cannot be had (a fetch that failed wraps the
// transport's error, of kind `ErrorKind::network` when the server could not be reached or
// stopped answering: "the chunk index could not be fetched", ...; "the chunk index answered
// HTTP status 404", "the server ignored the Range request for bytes 0-8191", "chunk 3
// does not match the index", ...), after which `staged` holds only proved bytes of the new
// content (a correct prefix, or nothing), so that a whole-file download may resume it.
[[nodiscard]] Result<DeltaResult> delta_download(HttpClient& client, const DeltaRequest& request,
                                                 const PauseFlag* pause,
                                                 const DeltaProgress& progress = {});

} // namespace ostravel::download
