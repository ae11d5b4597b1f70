#include "download/delta.hpp"

#include "base/text.hpp"
#include "download/staged_file.hpp"
#include "net/body_collector.hpp"
#include "net/client.hpp"
#include "os/file.hpp"
#include "ostravel/check.hpp"
#include "ostravel/chunk_index.hpp"
#include "ostravel/delta_plan.hpp"
#include "ostravel/paths.hpp"
#include "ostravel/sha256.hpp"

#include <algorithm>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace ostravel::download {
namespace {

namespace fs = std::filesystem;

// Files are read in pieces of this size.
constexpr std::size_t kReadSize = 1024 * 1024;
// A chunk index larger than this is refused before it is fetched: a 2 GiB file in chunks
// of 8 KiB on average has one of about 5 MiB.
constexpr std::uint64_t kMostIndexBytes = 64 * 1024 * 1024;

bool is_paused(const PauseFlag* pause) noexcept {
  return pause != nullptr && pause->is_requested();
}

// A failed fetch: a pause if one was asked for, else `what` with the fetch's reason.
Error fetch_failure(const PauseFlag* pause, const std::string& what, Error cause) {
  if (is_paused(pause))
    return paused_error();
  return Error::wrap(what, std::move(cause));
}

// The bytes of a fetch, or why there are none.
Result<std::string> take_body(net::CollectedResponse response, const PauseFlag* pause,
                              const std::string& what) {
  auto body = std::move(response.body);
  if (!body)
    return fail(fetch_failure(pause, what + " could not be fetched", std::move(body).error()));
  std::optional<std::string>& bytes = *body;
  if (!bytes)
    return fail(what + " is larger than announced");
  return std::move(*bytes);
}

Result<ChunkIndex> fetch_index(HttpClient& client, const DeltaRequest& request,
                               const PauseFlag* pause, std::uint64_t& fetched) {
  const ManifestFile& entry = request.entry;
  if (auto checked = check_manifest_path(entry.chunk_index); !checked)
    return fail(Error::wrap("the chunk index's path is refused", std::move(checked).error()));
  const std::uint64_t size = entry.chunk_index_size;
  if (size == 0 || size > kMostIndexBytes)
    return fail("the chunk index's size " + text::decimal(size) + " is out of bounds");
  const net::Interrupted interrupted = [pause] { return is_paused(pause); };
  auto response = net::fetch_body(net::transport(client), request.index_url,
                                  static_cast<std::size_t>(size), interrupted);
  if (!response)
    return fail(
        fetch_failure(pause, "the chunk index could not be fetched", std::move(response).error()));
  if (response->status != 200)
    return fail("the chunk index answered HTTP status " + std::to_string(response->status));
  OSTRAVEL_TRY_ASSIGN(const std::string bytes,
                      take_body(std::move(*response), pause, "the chunk index"));
  fetched += bytes.size();
  if (bytes.size() != size)
    return fail("the chunk index holds " + text::decimal(bytes.size()) + " bytes, not " +
                text::decimal(size));
  Sha256 digest;
  digest.update(bytes);
  if (!digest_matches(digest.finish(), entry.chunk_index_sha256))
    return fail("the chunk index's SHA-256 does not match the manifest");
  auto index = parse_chunk_index(bytes);
  if (!index)
    return fail(Error::wrap("the chunk index is broken", std::move(index).error()));
  if (index->file_size != entry.size)
    return fail("the chunk index describes " + text::decimal(index->file_size) +
                " bytes, not the entry's " + text::decimal(entry.size));
  return index;
}

// The chunks of the older copy, cut with the index's sizes.
Result<ChunkIndex> chunk_local(const fs::path& local, const ChunkParameters& parameters,
                               const PauseFlag* pause, std::span<std::byte> buffer) {
  auto file = os::FileReader::open(local);
  if (!file)
    return fail(Error::wrap("the older copy cannot be read", std::move(file).error()));
  Chunker chunker(parameters);
  while (true) {
    if (is_paused(pause))
      return fail(paused_error());
    auto count = file->read(buffer);
    if (!count)
      return fail(Error::wrap("the older copy cannot be read", std::move(count).error()));
    if (*count == 0)
      break;
    chunker.update(buffer.first(*count));
  }
  return chunker.finish();
}

// Reads the older copy front to back, opened again when a copy goes back in it.
class LocalCopy {
public:
  LocalCopy(fs::path path, std::span<std::byte> buffer)
      : m_path(std::move(path)), m_buffer(buffer) {}

  // Appends bytes `offset` to `offset + length - 1` of the older copy to `out`.
  [[nodiscard]] Result<void> copy(std::uint64_t offset, std::uint64_t length, os::FileWriter& out) {
    if (!m_file || offset < m_position) {
      OSTRAVEL_TRY_ASSIGN(auto file, os::FileReader::open(m_path));
      m_file.emplace(std::move(file));
      m_position = 0;
    }
    while (m_position < offset) // skipped, not copied
      OSTRAVEL_TRY(read(offset - m_position, nullptr));
    while (length != 0) {
      OSTRAVEL_TRY_ASSIGN(const std::size_t count, read(length, &out));
      length -= count;
    }
    return {};
  }

private:
  Result<std::size_t> read(std::uint64_t most, os::FileWriter* out) {
    if (!m_file)
      return fail("the older copy is not open");
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(most, m_buffer.size()));
    OSTRAVEL_TRY_ASSIGN(const std::size_t count, m_file->read(m_buffer.first(want)));
    if (count == 0)
      return fail("the older copy became shorter");
    m_position += count;
    if (out != nullptr)
      OSTRAVEL_TRY(out->write(std::span<const std::byte>(m_buffer.first(count))));
    return count;
  }

  fs::path m_path;
  std::span<std::byte> m_buffer;
  std::optional<os::FileReader> m_file;
  std::uint64_t m_position = 0;
};

// The new file being put together, from `resume_at` on.
struct Assembly {
  HttpClient& client;
  const DeltaRequest& request;
  const ChunkIndex& index;
  std::vector<std::uint64_t> starts; // each chunk's offset, and the file's size last
  os::FileWriter& out;
  LocalCopy& local;
  const PauseFlag* pause;
  const DeltaProgress& progress;
  DeltaResult result{};
  std::uint64_t to_fetch = 0;

  void report() const {
    if (progress)
      progress(result.fetched_bytes, to_fetch);
  }

  [[nodiscard]] Result<void> piece(const DeltaPiece& piece, std::uint64_t from);
  [[nodiscard]] Result<void> fetch(std::uint64_t first, std::uint64_t end);
  [[nodiscard]] Result<void> prove_chunks(std::uint64_t first, std::string_view bytes) const;
};

// The chunk that holds byte `offset`.
std::size_t chunk_at(const std::vector<std::uint64_t>& starts, std::uint64_t offset) {
  return static_cast<std::size_t>(std::ranges::upper_bound(starts, offset) - starts.begin()) - 1;
}

Result<void> Assembly::piece(const DeltaPiece& piece, std::uint64_t from) {
  const std::uint64_t end = piece.offset + piece.length;
  if (piece.source == DeltaPiece::Source::Local) {
    const std::uint64_t skip = from - piece.offset;
    OSTRAVEL_TRY(local.copy(piece.local_offset + skip, end - from, out));
    result.reused_bytes += end - from;
    return {};
  }
  // Side by side, remote chunks travel together, up to kMostRangeBytes a request.
  while (from < end) {
    if (is_paused(pause))
      return fail(paused_error());
    std::size_t next = chunk_at(starts, from) + 1;
    while (starts[next] < end && starts[next + 1] - from <= kMostRangeBytes)
      ++next;
    OSTRAVEL_TRY(fetch(from, starts[next]));
    from = starts[next];
  }
  return {};
}

// Fetches bytes `first` to `end - 1`, proves every whole chunk in them and writes them.
Result<void> Assembly::fetch(std::uint64_t first, std::uint64_t end) {
  const std::string range = text::decimal(first) + "-" + text::decimal(end - 1);
  const net::Interrupted interrupted = [this] { return is_paused(pause); };
  auto response = net::fetch_range(net::transport(client), request.file_url, first, end - 1,
                                   static_cast<std::size_t>(end - first), interrupted);
  if (!response)
    return fail(fetch_failure(pause, "bytes " + range + " could not be fetched",
                              std::move(response).error()));
  const std::string expected = "bytes " + range + "/" + text::decimal(request.entry.size);
  if (response->status != 206 || response->content_range != expected)
    return fail("the server ignored the Range request for bytes " + range + " (HTTP status " +
                std::to_string(response->status) + ")");
  OSTRAVEL_TRY_ASSIGN(const std::string bytes,
                      take_body(std::move(*response), pause, "bytes " + range));
  result.fetched_bytes += bytes.size();
  report(); // what travelled counts, whether or not it is right
  if (bytes.size() != end - first)
    return fail("bytes " + range + " came " + text::decimal(bytes.size()) + " bytes long");
  OSTRAVEL_TRY(prove_chunks(first, bytes));
  return out.write(std::string_view(bytes));
}

Result<void> Assembly::prove_chunks(std::uint64_t first, std::string_view bytes) const {
  const std::uint64_t end = first + bytes.size();
  // A chunk begun by an earlier run (a resume within it) is proved with the whole file.
  for (std::size_t chunk = chunk_at(starts, first); starts[chunk] < end; ++chunk) {
    if (starts[chunk] < first)
      continue;
    const auto at = static_cast<std::size_t>(starts[chunk] - first);
    const auto bytes_of = std::as_bytes(std::span(bytes.data() + at, index.chunks[chunk].length));
    if (chunk_digest(bytes_of) != index.chunks[chunk].digest)
      return fail("chunk " + text::decimal(chunk) + " does not match the index");
  }
  return {};
}

// Writes the new content after the `present` bytes staged, as `plan` says.
Result<DeltaResult> assemble(Assembly& assembly, const DeltaPlan& plan, std::uint64_t present) {
  for (const DeltaPiece& piece : plan.pieces) {
    if (piece.offset + piece.length <= present)
      continue;
    if (is_paused(assembly.pause))
      return fail(paused_error());
    OSTRAVEL_TRY(assembly.piece(piece, std::max(piece.offset, present)));
  }
  OSTRAVEL_TRY(assembly.out.close());
  return assembly.result;
}

// The whole staged file, proved as a download is; a wrong one is deleted.
Result<void> prove_staged(const DeltaRequest& request) {
  const std::uint64_t length = staged_length(request.staged);
  if (length != request.entry.size) {
    remove_staged(request.staged);
    return fail("the file put together holds " + text::decimal(length) + " bytes, not " +
                text::decimal(request.entry.size));
  }
  OSTRAVEL_TRY_ASSIGN(const std::string digest, sha256_file(request.staged));
  if (!digest_matches(digest, request.entry.sha256)) {
    remove_staged(request.staged);
    return fail("the file put together does not match the manifest's SHA-256");
  }
  return {};
}

} // namespace

Result<DeltaResult> delta_download(HttpClient& client, const DeltaRequest& request,
                                   const PauseFlag* pause, const DeltaProgress& progress) {
  std::uint64_t present = staged_length(request.staged);
  if (present > request.entry.size) {
    remove_staged(request.staged);
    present = 0;
  }
  DeltaResult result;
  if (present != 0 && present == request.entry.size) {
    OSTRAVEL_TRY(prove_staged(request)); // staged whole by an earlier run
    return result;
  }
  OSTRAVEL_TRY_ASSIGN(const ChunkIndex index,
                      fetch_index(client, request, pause, result.fetched_bytes));
  const auto buffer = std::make_unique<std::byte[]>(kReadSize);
  const std::span<std::byte> block(buffer.get(), kReadSize);
  OSTRAVEL_TRY_ASSIGN(const ChunkIndex local,
                      chunk_local(request.local, index.parameters, pause, block));
  OSTRAVEL_TRY_ASSIGN(const DeltaPlan plan, plan_delta(index, local));
  std::vector<std::uint64_t> starts{0};
  starts.reserve(index.chunks.size() + 1);
  for (const Chunk& chunk : index.chunks)
    starts.push_back(starts.back() + chunk.length);
  OSTRAVEL_TRY_ASSIGN(auto out, os::open_file_without_links(request.staged, present != 0));
  LocalCopy copy(request.local, block);
  Assembly assembly{client, request, index, std::move(starts), out, copy, pause, progress, result};
  assembly.to_fetch = result.fetched_bytes;
  for (const DeltaPiece& piece : plan.pieces)
    if (piece.source == DeltaPiece::Source::Remote && piece.offset + piece.length > present)
      assembly.to_fetch += piece.offset + piece.length - std::max(piece.offset, present);
  assembly.report();
  OSTRAVEL_TRY_ASSIGN(result, assemble(assembly, plan, present));
  OSTRAVEL_TRY(prove_staged(request));
  return result;
}

} // namespace ostravel::download
