#include "ostravel/sha256.hpp"

#include "base/text.hpp"

#include <array>
#include <new>
#include <openssl/evp.h>

namespace ostravel {
namespace {

// The algorithm, looked up once for the process. A context set up with EVP_sha256()
// looks it up again each time, under OpenSSL's global locks: with every core hashing
// files, the threads of a repair check queued there. Null when the lookup failed; it
// is never freed, so it stays valid while the process lives.
const EVP_MD* sha256_algorithm() noexcept {
  static EVP_MD* const algorithm = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return algorithm;
}

} // namespace

Sha256::Sha256() : m_context(EVP_MD_CTX_new()) {
  const EVP_MD* algorithm = sha256_algorithm();
  if (m_context == nullptr || algorithm == nullptr ||
      EVP_DigestInit_ex(m_context, algorithm, nullptr) != 1) {
    EVP_MD_CTX_free(m_context);
    throw std::bad_alloc();
  }
}

Sha256::~Sha256() {
  EVP_MD_CTX_free(m_context);
}

void Sha256::update(std::span<const std::byte> data) noexcept {
  // Cannot fail for a context that was set up (OpenSSL only checks its arguments).
  (void)EVP_DigestUpdate(m_context, data.data(), data.size());
}

std::string Sha256::finish() {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  (void)EVP_DigestFinal_ex(m_context, digest.data(), &length);
  constexpr std::string_view kHex = "0123456789abcdef";
  std::string hex;
  hex.reserve(std::size_t{length} * 2);
  for (unsigned int i = 0; i < length; ++i) {
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 0x0F];
  }
  return hex;
}

std::array<std::byte, 32> Sha256::finish_and_restart() noexcept {
  std::array<std::byte, 32> digest{};
  unsigned int length = 0;
  // Neither can fail for a context that was set up with this algorithm.
  (void)EVP_DigestFinal_ex(m_context, reinterpret_cast<unsigned char*>(digest.data()), &length);
  (void)EVP_DigestInit_ex(m_context, sha256_algorithm(), nullptr);
  return digest;
}

bool digest_matches(std::string_view digest, std::string_view expected) noexcept {
  return text::iequals_ascii(digest, expected);
}

} // namespace ostravel
