// Fuzz target: the manifest reader on arbitrary bytes, compared with the same
// rules driven by nlohmann::json's parser; every record it accepts is written
// again and must read back equal.
#include "format/manifest_reference.hpp"
#include "ostravel/manifest.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view document(reinterpret_cast<const char*>(data), size);
  const auto manifest = ostravel::parse_manifest(document);
  // Every refusal says why.
  if (!manifest && manifest.error().message().empty())
    std::abort();
  // No JSON text holds a raw NUL byte. nlohmann::json takes one where a token may
  // start for the end of the input, so the comparison below reads only the text
  // before it.
  const auto nul = document.find('\0');
  if (manifest && nul != document.npos)
    std::abort();
  const auto ours =
      nul == document.npos ? manifest : ostravel::parse_manifest(document.substr(0, nul));
  // Both readers accept the same documents and read them into the same records;
  // only the depth limit is ours alone.
  const auto reference = ostravel::parse_manifest_with_nlohmann(document);
  if (ours.has_value() != reference.has_value() &&
      !(!ours && ours.error().message().ends_with(": nesting deeper than 1024 levels")))
    std::abort();
  if (ours && reference && *ours != *reference)
    std::abort();
  if (manifest) {
    for (const auto& file : manifest->files)
      (void)ostravel::is_zip_extract(file);
    // What the writer makes of a record reads back as the same record.
    const auto written = ostravel::parse_manifest(ostravel::manifest_text(*manifest));
    if (!written || *written != *manifest)
      std::abort();
  }
  return 0;
}
