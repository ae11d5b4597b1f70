#include "net/tls_trust.hpp"

#include "net/builtin_roots.hpp"
#include "os/trust_store.hpp"
#include "ostravel/file.hpp"
#include "ostravel/http.hpp"

#include <array>
#include <cstddef>
#include <filesystem>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <string_view>

namespace ostravel::net {
namespace {

// Adds the certificates of PEM text to `store` (nothing else of the text is used), or
// with no store only reads them; returns how many there were.
std::size_t add_certificates(X509_STORE* store, std::string_view pem) {
  BIO* source = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  std::size_t count = 0;
  while (X509* cert = PEM_read_bio_X509(source, nullptr, nullptr, nullptr)) {
    if (store == nullptr || X509_STORE_add_cert(store, cert) == 1)
      ++count;
    X509_free(cert);
  }
  BIO_free(source);
  ERR_clear_error(); // the read that ended the loop leaves its complaint behind
  return count;
}

} // namespace

Result<std::string> read_ca_file(const std::string& file) {
  const auto failed = [&file](const Error& reason) {
    return fail("Failed to read CA file: " + file + ": " + reason.message());
  };
  // The setting is UTF-8 text on every platform.
  auto reader =
      os::FileReader::open(std::filesystem::path(std::u8string(file.begin(), file.end())));
  if (!reader)
    return failed(reader.error());
  std::string pem;
  std::array<std::byte, 64 * 1024> block{};
  while (true) {
    const auto count = reader->read(block);
    if (!count)
      return failed(count.error());
    if (*count == 0)
      break;
    if (*count > kCaFileLimit - pem.size())
      return fail("CA file is larger than " + std::to_string(kCaFileLimit / (1024 * 1024)) +
                  " MiB: " + file);
    pem.append(reinterpret_cast<const char*>(block.data()), *count);
  }
  if (add_certificates(nullptr, pem) == 0)
    return fail("CA file holds no certificate: " + file);
  return pem;
}

TrustedRoots::~TrustedRoots() {
  X509_STORE_free(m_store);
}

X509_STORE* TrustedRoots::store() {
  if (m_store != nullptr)
    return m_store;
  m_store = X509_STORE_new();
  if (m_store == nullptr)
    return nullptr;
  if (uses_system_trust_store()) {
    // Where OpenSSL looks by default, as curl and every other OpenSSL program on the
    // system does: SSL_CERT_FILE and SSL_CERT_DIR, else the distribution's store.
    X509_STORE_set_default_paths(m_store);
    ERR_clear_error(); // a missing default file or folder is no error of the client's
  } else {
    const auto builtin = builtin_root_certificates();
    add_certificates(m_store, {reinterpret_cast<const char*>(builtin.data()), builtin.size()});
  }
  // On Windows also the roots that the system trusts (os/trust_store.hpp).
  (void)os::add_system_roots(m_store);
  add_certificates(m_store, m_extra_pem);
  return m_store;
}

} // namespace ostravel::net
