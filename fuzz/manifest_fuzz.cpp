// Fuzz target: the manifest reader on arbitrary bytes.
#include "ostravel/manifest.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view document(reinterpret_cast<const char*>(data), size);
  const auto manifest = ostravel::parse_manifest(document);
  // Every accepted manifest is well-formed JSON without a byte-order mark.
  if (manifest && (document.starts_with("\xEF\xBB\xBF") || !nlohmann::json::accept(document)))
    std::abort();
  // Every refusal says why.
  if (!manifest && manifest.error().message().empty())
    std::abort();
  if (manifest)
    for (const auto& file : manifest->files)
      (void)ostravel::is_zip_extract(file);
  return 0;
}
