// Fuzz target: the signature file reader on arbitrary bytes, with the promises it
// makes: one of its two messages on failure, and on success a signature whose own
// file text is the input without the white space around it (base64 has one form).
#include "ostravel/signature.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

[[noreturn]] void broken() {
  std::abort();
}

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  if (const auto bytes = ostravel::decode_base64(text);
      bytes && ostravel::encode_base64(*bytes) != text)
    broken();

  const auto signature = ostravel::read_signature_file(text);
  if (!signature) {
    const std::string& message = signature.error().message();
    if (message != "Manifest signature is missing" && message != "Manifest signature is invalid")
      broken();
    return 0;
  }
  std::string_view line = text;
  while (!line.empty() && is_space(line.front()))
    line.remove_prefix(1);
  while (!line.empty() && is_space(line.back()))
    line.remove_suffix(1);
  if (ostravel::signature_file_text(*signature) != std::string(line) + "\n")
    broken();

  // A well-formed signature goes on to the verification, which a fresh key never passes.
  static const std::array<std::string, 1> keys{
      ostravel::SigningKey::generate()->public_key_base64()};
  if (ostravel::verify_manifest_signature("{}", text, keys))
    broken();
  return 0;
}
