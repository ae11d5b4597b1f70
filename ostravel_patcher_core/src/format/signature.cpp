/*
 * Signs manifest text with Ed25519 through OpenSSL and checks such signatures, which travel as a
 * line of base64 in a file of their own. Verification reads the signature file first, then tries
 * the configured public keys in turn until one accepts the manifest's exact bytes. The signing
 * side holds a private key that is generated or loaded from PEM, and yields the signature and the
 * public key in the forms the verifying side parses. OpenSSL objects are held by owning pointers,
 * and the functions that call into key operations empty the thread's OpenSSL error queue or report
 * failure by their result.
 */
#include "ostravel/signature.hpp"

#include <algorithm>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

namespace ostravel {
namespace {

// A character's position is its 6-bit value, so the order must stay the inverse of base64_value.
constexpr std::string_view kBase64Alphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Gives -1 for anything outside the alphabet, "=" and line breaks included, which makes
// decode_base64 refuse padding anywhere but at the end.
int base64_value(char c) noexcept {
  if (c >= 'A' && c <= 'Z')
    return c - 'A';
  if (c >= 'a' && c <= 'z')
    return c - 'a' + 26;
  if (c >= '0' && c <= '9')
    return c - '0' + 52;
  if (c == '+')
    return 62;
  if (c == '/')
    return 63;
  return -1;
}

struct PkeyFree {
  void operator()(EVP_PKEY* key) const noexcept { EVP_PKEY_free(key); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* context) const noexcept { EVP_MD_CTX_free(context); }
};
struct BioFree {
  void operator()(BIO* bio) const noexcept { BIO_free(bio); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;
using BioPtr = std::unique_ptr<BIO, BioFree>;

const unsigned char* bytes_of(std::string_view text) noexcept {
  return reinterpret_cast<const unsigned char*>(text.data());
}

bool verifies(const Ed25519PublicKey& public_key, std::string_view message,
              const Ed25519Signature& signature) {
  const PkeyPtr key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(), public_key.size()));
  const MdCtxPtr context(EVP_MD_CTX_new());
  // The digest argument stays null because Ed25519 does its own hashing and takes the message in
  // one call. OpenSSL can also report errors as negative numbers, so only a result of exactly 1
  // counts as verified.
  const bool ok = key && context &&
                  EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
                  EVP_DigestVerify(context.get(), signature.data(), signature.size(),
                                   bytes_of(message), message.size()) == 1;
  ERR_clear_error(); // a failed verification leaves its complaint behind
  return ok;
}

// A signature file or key without the ASCII white space around it (a line break).
std::string_view trim_ascii(std::string_view text) noexcept {
  constexpr std::string_view kSpace = " \t\r\n";
  const auto first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos)
    return {};
  return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

} // namespace

// One error for a signature that is oversized, malformed or matches no key; only an empty file is
// told apart.
Error invalid_signature_error() {
  return Error(ErrorKind::not_genuine, "Manifest signature is invalid");
}

std::string signature_url(std::string_view manifest_url) {
  std::string url(manifest_url);
  // The suffix goes before a query or fragment, so it extends the path: in "m.json?v=2" it lands
  // right after "m.json". With neither present, find_first_of gives npos and min turns that into
  // the end of the string.
  url.insert(std::min(url.find_first_of("?#"), url.size()), kSignatureSuffix);
  return url;
}

std::string encode_base64(std::span<const std::uint8_t> bytes) {
  std::string text;
  text.reserve((bytes.size() + 2) / 3 * 4);
  // Three bytes become four characters, with "=" for missing bytes. The single byte 0x4D makes the
  // group 0x4D0000, whose top two 6-bit values are 19 and 16: "TQ==".
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    const std::size_t left = bytes.size() - i;
    const std::uint32_t group = (std::uint32_t{bytes[i]} << 16) |
                                (left > 1 ? std::uint32_t{bytes[i + 1]} << 8 : 0) |
                                (left > 2 ? std::uint32_t{bytes[i + 2]} : 0);
    text += kBase64Alphabet[(group >> 18) & 63];
    text += kBase64Alphabet[(group >> 12) & 63];
    text += left > 1 ? kBase64Alphabet[(group >> 6) & 63] : '=';
    text += left > 2 ? kBase64Alphabet[group & 63] : '=';
  }
  return text;
}

// Strict decoding: the length must be a multiple of four, and inner white space is refused, so
// callers trim first. Empty text decodes to no bytes, not to a failure. "TQ==" gives 0x4D, while
// "TR==" makes the group 0x4D1000 and is refused for its leftover bits, so each byte sequence has
// just one accepted spelling.
std::optional<std::vector<std::uint8_t>> decode_base64(std::string_view text) {
  if (text.size() % 4 != 0)
    return std::nullopt;
  std::size_t padding = 0;
  if (text.ends_with("=="))
    padding = 2;
  else if (text.ends_with('='))
    padding = 1;
  std::vector<std::uint8_t> bytes;
  bytes.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    std::uint32_t group = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      // With two padding characters this holds for positions 2 and 3 of the last group; with none
      // it never holds.
      const bool pad = last && k >= 4 - padding;
      const int value = pad ? 0 : base64_value(text[i + k]);
      if (value < 0)
        return std::nullopt;
      group = (group << 6) | static_cast<std::uint32_t>(value);
    }
    const std::size_t count = last ? 3 - padding : 3;
    // Canonical form only: the bits that padding leaves over must be zero.
    if ((count == 1 && (group & 0xFFFF) != 0) || (count == 2 && (group & 0xFF) != 0))
      return std::nullopt;
    for (std::size_t k = 0; k < count; ++k)
      bytes.push_back(static_cast<std::uint8_t>(group >> (16 - 8 * k)));
  }
  return bytes;
}

std::optional<Ed25519PublicKey> parse_public_key(std::string_view text) {
  const auto bytes = decode_base64(trim_ascii(text));
  Ed25519PublicKey key{};
  if (!bytes || bytes->size() != key.size())
    return std::nullopt;
  std::ranges::copy(*bytes, key.begin());
  return key;
}

Result<Ed25519Signature> read_signature_file(std::string_view text) {
  // The limit applies before trimming, so surrounding white space counts towards it and nothing
  // oversized is decoded.
  if (text.size() > kSignatureFileLimit)
    return fail(invalid_signature_error());
  const std::string_view line = trim_ascii(text);
  if (line.empty())
    return fail(Error(ErrorKind::not_genuine, "Manifest signature is missing"));
  const auto bytes = decode_base64(line);
  Ed25519Signature signature{};
  if (!bytes || bytes->size() != signature.size())
    return fail(invalid_signature_error());
  std::ranges::copy(*bytes, signature.begin());
  return signature;
}

std::string signature_file_text(const Ed25519Signature& signature) {
  return encode_base64(signature) + "\n";
}

Result<void> verify_manifest_signature(std::string_view manifest, std::string_view signature_file,
                                       std::span<const std::string> public_keys) {
  OSTRAVEL_TRY_ASSIGN(const auto signature, read_signature_file(signature_file));
  // One matching key is enough, which lets several be accepted side by side. A key that does not
  // parse is skipped, and an empty list ends in the invalid signature error.
  for (const std::string& text : public_keys)
    if (const auto key = parse_public_key(text); key && verifies(*key, manifest, signature))
      return {};
  return fail(invalid_signature_error());
}

// --- SigningKey -----------------------------------------------------------------------------

struct SigningKey::Key {
  PkeyPtr pkey;
};

SigningKey::SigningKey(std::unique_ptr<Key> key) noexcept : m_key(std::move(key)) {}
// The moves and the destructor are defaulted here, where Key is complete, as unique_ptr needs that
// to delete it. A moved-from SigningKey holds no key, so pem, sign and public_key_base64 must not
// be called on it.
SigningKey::SigningKey(SigningKey&&) noexcept = default;
SigningKey& SigningKey::operator=(SigningKey&&) noexcept = default;
SigningKey::~SigningKey() = default;

Result<SigningKey> SigningKey::generate() {
  PkeyPtr pkey(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  // Cleared on success and failure alike, so that no stale entry is taken for the error of a later
  // OpenSSL call on this thread.
  ERR_clear_error();
  if (!pkey)
    return fail("Cannot generate a signing key");
  return SigningKey(std::make_unique<Key>(Key{std::move(pkey)}));
}

Result<SigningKey> SigningKey::from_pem(std::string_view pem) {
  const BioPtr source(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  PkeyPtr pkey(source ? PEM_read_bio_PrivateKey(source.get(), nullptr, nullptr, nullptr) : nullptr);
  ERR_clear_error();
  // The PEM reader accepts other key types too, such as RSA, so the type is checked before the key
  // is wrapped.
  if (!pkey || EVP_PKEY_get_id(pkey.get()) != EVP_PKEY_ED25519)
    return fail("Not an Ed25519 private key in PEM");
  return SigningKey(std::make_unique<Key>(Key{std::move(pkey)}));
}

Result<std::string> SigningKey::pem() const {
  const BioPtr sink(BIO_new(BIO_s_mem()));
  char* data = nullptr;
  const bool ok = sink && PEM_write_bio_PrivateKey(sink.get(), m_key->pkey.get(), nullptr, nullptr,
                                                   0, nullptr, nullptr) == 1;
  // data points into the sink's own buffer, so the text is copied into a string before the sink is
  // freed on return.
  const long length = ok ? BIO_get_mem_data(sink.get(), &data) : 0;
  ERR_clear_error();
  if (length <= 0)
    return fail("Cannot write the signing key");
  return std::string(data, static_cast<std::size_t>(length));
}

std::string SigningKey::public_key_base64() const {
  Ed25519PublicKey key{};
  // Passed in as the room available and set by OpenSSL to the bytes written. A failed call or
  // another length gives an empty string.
  std::size_t length = key.size();
  if (EVP_PKEY_get_raw_public_key(m_key->pkey.get(), key.data(), &length) != 1 ||
      length != key.size())
    return {};
  return encode_base64(key);
}

Result<Ed25519Signature> SigningKey::sign(std::string_view message) const {
  Ed25519Signature signature{};
  std::size_t length = signature.size();
  const MdCtxPtr context(EVP_MD_CTX_new());
  const bool ok =
      context &&
      EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, m_key->pkey.get()) == 1 &&
      EVP_DigestSign(context.get(), signature.data(), &length, bytes_of(message), message.size()) ==
          1 &&
      length == signature.size();
  ERR_clear_error();
  if (!ok)
    return fail("Cannot sign the manifest");
  return signature;
}

} // namespace ostravel
