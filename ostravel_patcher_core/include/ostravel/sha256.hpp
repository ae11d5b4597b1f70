// SHA-256 (FIPS 180-4) over a byte stream: the one digest of the core and its tools.
#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>

struct evp_md_ctx_st;

namespace ostravel {

// Fed with any number of pieces, then read once. Uses OpenSSL's EVP, which takes the
// processor's SHA extensions where there are any. Not shared between threads.
class Sha256 {
public:
  // Throws std::bad_alloc when OpenSSL cannot set up a context.
  Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  ~Sha256();

  void update(std::span<const std::byte> data) noexcept;
  void update(std::string_view data) noexcept { update(std::as_bytes(std::span(data))); }
  // The digest as 64 lower-case hexadecimal digits; the object is spent afterwards.
  [[nodiscard]] std::string finish();
  // The digest's 32 bytes; the object then hashes a new stream, which saves setting up
  // a context for each of many small ones.
  [[nodiscard]] std::array<std::byte, 32> finish_and_restart() noexcept;

private:
  evp_md_ctx_st* m_context;
};

// True when `digest` equals `expected` ignoring ASCII letter case (same length required).
[[nodiscard]] bool digest_matches(std::string_view digest, std::string_view expected) noexcept;

} // namespace ostravel
