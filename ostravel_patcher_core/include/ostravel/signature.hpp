// Manifest signatures: Ed25519 over the exact bytes of a manifest.
//
// A signed update site serves "<manifest URL>.sig" beside the manifest: the 64-byte
// Ed25519 signature of the manifest's bytes, in base64 (RFC 4648, padded) on one
// line. A launcher built with public keys accepts a manifest only when one of them
// verifies it (`fetch_manifest`). Keys are written as base64 of their 32 raw bytes.
// Everything here is a pure function of its arguments (OpenSSL underneath); any thread.
#pragma once

#include "ostravel/error.hpp"

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ostravel {

// Appended to the manifest's file name (and its URL's path) to name its signature.
inline constexpr std::string_view kSignatureSuffix = ".sig";
// The longest signature file read; a longer one is invalid.
inline constexpr std::size_t kSignatureFileLimit = 1024;

using Ed25519Signature = std::array<std::uint8_t, 64>;
using Ed25519PublicKey = std::array<std::uint8_t, 32>;

// The URL of the signature of the manifest at `manifest_url`: `kSignatureSuffix` put on
// its path, before a query or fragment, which stay ("https://h/manifest.json?channel=beta"
// gives "https://h/manifest.json.sig?channel=beta").
[[nodiscard]] std::string signature_url(std::string_view manifest_url);

// Base64 with padding, no line breaks.
[[nodiscard]] std::string encode_base64(std::span<const std::uint8_t> bytes);
// The bytes of canonical padded base64 (no white space, no stray bits), or nothing.
[[nodiscard]] std::optional<std::vector<std::uint8_t>> decode_base64(std::string_view text);

// A public key from its base64 text (ASCII white space around it allowed), or nothing.
[[nodiscard]] std::optional<Ed25519PublicKey> parse_public_key(std::string_view text);

// "Manifest signature is invalid" (kind `ErrorKind::not_genuine`): what a signature file
// that is no signature, or one longer than `kSignatureFileLimit`, gives.
[[nodiscard]] Error invalid_signature_error();

// Reads a signature file: base64 of 64 bytes, ASCII white space around it allowed
// (a trailing line break). Errors: "Manifest signature is missing" (empty or only white
// space), "Manifest signature is invalid" (anything else that is not such a line).
[[nodiscard]] Result<Ed25519Signature> read_signature_file(std::string_view text);
// The signature file for `signature`: its base64 and a line break.
[[nodiscard]] std::string signature_file_text(const Ed25519Signature& signature);

// Succeeds when one of `public_keys` (base64 texts; malformed ones never match)
// verifies the signature file `signature_file` over `manifest`. Errors: those of
// `read_signature_file`, or "Manifest signature is invalid" when no key matches.
[[nodiscard]] Result<void> verify_manifest_signature(std::string_view manifest,
                                                     std::string_view signature_file,
                                                     std::span<const std::string> public_keys);

// An Ed25519 private key, for publishing. Move-only.
class SigningKey {
public:
  // A new random key. Error: "Cannot generate a signing key".
  [[nodiscard]] static Result<SigningKey> generate();
  // The key in a PEM text (PKCS #8, unencrypted, as `openssl genpkey -algorithm
  // ed25519` writes it). Error: "Not an Ed25519 private key in PEM".
  [[nodiscard]] static Result<SigningKey> from_pem(std::string_view pem);

  SigningKey(SigningKey&&) noexcept;
  SigningKey& operator=(SigningKey&&) noexcept;
  ~SigningKey();

  // The PEM text of the private key (PKCS #8, unencrypted). Error: "Cannot write the signing key".
  [[nodiscard]] Result<std::string> pem() const;
  // The public half as base64 of its 32 raw bytes.
  [[nodiscard]] std::string public_key_base64() const;
  // The signature of `message`. Error: "Cannot sign the manifest".
  [[nodiscard]] Result<Ed25519Signature> sign(std::string_view message) const;

private:
  struct Key;
  explicit SigningKey(std::unique_ptr<Key> key) noexcept;
  std::unique_ptr<Key> m_key;
};

} // namespace ostravel
