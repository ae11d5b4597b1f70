// Fuzz target for the ZIP reader: opens the input as an archive in memory and
// streams every entry into a sink that throws the bytes away.
#include "ostravel/zip/zip_reader.hpp"

#include <cstddef>
#include <cstdint>
#include <span>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto reader = ostravel::zip::Reader::open_memory(std::span(data, size));
  if (!reader)
    return 0;
  // Decompression bombs are bounded by the recorded sizes; this cap only keeps
  // each run short.
  std::uint64_t total = 0;
  const ostravel::zip::Sink sink =
      [&](std::span<const std::uint8_t> bytes) -> ostravel::Result<void> {
    total += bytes.size();
    if (total > (64U << 20))
      return ostravel::fail("enough");
    return {};
  };
  for (;;) {
    auto next = reader->next_entry();
    if (!next)
      break;
    const std::optional<ostravel::zip::Entry>& entry = *next;
    if (!entry)
      break;
    (void)ostravel::zip::enclosed_name(entry->name);
    if (!reader->check_entry(*entry))
      continue;
    (void)reader->extract(*entry, sink);
  }
  return 0;
}
