// Windows: the certificates of the system's "ROOT" store, as curl's native CA option
// reads them for OpenSSL, added to the client's OpenSSL store. Certificates that
// Windows restricts to other purposes than server authentication are left out.
#define WIN32_LEAN_AND_MEAN
#include "os/trust_store.hpp"

#include <windows.h>

#include <cstring>
#include <openssl/err.h>
#include <vector>
#include <wincrypt.h>

namespace ostravel::os {
namespace {

// Whether Windows lets `cert` vouch for servers: no usage restriction at all, or a
// restriction that names server authentication.
bool trusted_for_servers(PCCERT_CONTEXT cert) {
  DWORD size = 0;
  if (::CertGetEnhancedKeyUsage(cert, 0, nullptr, &size) == FALSE)
    return false;
  std::vector<BYTE> buffer(size);
  auto* usage = reinterpret_cast<CERT_ENHKEY_USAGE*>(buffer.data());
  if (::CertGetEnhancedKeyUsage(cert, 0, usage, &size) == FALSE)
    return false;
  // No identifier: valid for every purpose when Windows found no property, for none otherwise.
  if (usage->cUsageIdentifier == 0)
    return ::GetLastError() == static_cast<DWORD>(CRYPT_E_NOT_FOUND);
  for (DWORD i = 0; i < usage->cUsageIdentifier; ++i)
    if (std::strcmp(usage->rgpszUsageIdentifier[i], szOID_PKIX_KP_SERVER_AUTH) == 0)
      return true;
  return false;
}

} // namespace

std::size_t add_system_roots(X509_STORE* store) {
  HCERTSTORE roots = ::CertOpenSystemStoreW(0, L"ROOT");
  if (roots == nullptr)
    return 0;
  std::size_t added = 0;
  PCCERT_CONTEXT cert = nullptr;
  while ((cert = ::CertEnumCertificatesInStore(roots, cert)) != nullptr) {
    if ((cert->dwCertEncodingType & X509_ASN_ENCODING) == 0 || !trusted_for_servers(cert))
      continue;
    const unsigned char* der = cert->pbCertEncoded;
    X509* x509 = d2i_X509(nullptr, &der, static_cast<long>(cert->cbCertEncoded));
    if (x509 == nullptr)
      continue;
    if (X509_STORE_add_cert(store, x509) == 1)
      ++added;
    X509_free(x509);
  }
  ::CertCloseStore(roots, 0);
  ERR_clear_error(); // a certificate OpenSSL could not read is no error of the client's
  return added;
}

} // namespace ostravel::os
