// The roots that a client's TLS connections trust (private to the transport): the set the
// build chose (builtin_roots.hpp) and the configured extra CA file.
#pragma once

#include "ostravel/error.hpp"

#include <string>

// OpenSSL's certificate store, declared as <openssl/types.h> does. Not included: on Windows
// curl's header brings in <windows.h>, whose certificate macros OpenSSL's headers undo only
// when they come after it, and the transport's sources include both.
using X509_STORE = struct x509_store_st;

namespace ostravel::net {

// The text of the PEM file `file`, which must hold a certificate. Read as every file of the
// core is (a folder, FIFO or device is refused, never waited on) and only so far. Errors:
// "Failed to read CA file: <file>: <system error>", "CA file is larger than 4 MiB: <file>",
// "CA file holds no certificate: <file>".
[[nodiscard]] Result<std::string> read_ca_file(const std::string& file);

// The trusted roots of one client, made for its first TLS connection (plain http needs
// none) and shared by all of them: handed to curl as a blob, they would be copied for every
// transfer.
class TrustedRoots {
public:
  // `extra_pem`: the extra CA file's text, trusted beside the build's set.
  explicit TrustedRoots(std::string extra_pem) noexcept : m_extra_pem(std::move(extra_pem)) {}
  TrustedRoots(const TrustedRoots&) = delete;
  TrustedRoots& operator=(const TrustedRoots&) = delete;
  ~TrustedRoots();

  // The store; null when it cannot be made.
  [[nodiscard]] X509_STORE* store();

private:
  std::string m_extra_pem;
  X509_STORE* m_store = nullptr;
};

} // namespace ostravel::net
