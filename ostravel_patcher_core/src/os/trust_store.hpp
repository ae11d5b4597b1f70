// The operating system's own trusted root certificates, which a TLS client trusts
// beside the build's roots. One implementation per platform (trust_store_posix.cpp,
// trust_store_win32.cpp), chosen by the build.
#pragma once

#include <cstddef>
#include <openssl/x509.h>

namespace ostravel::os {

// Adds to `store` the root certificates that the system trusts for server
// authentication, and returns how many it added. On Windows these are the
// certificates of the "ROOT" store (the machine's and the user's, as Windows updates
// them), so that a server a Windows user's browser trusts is trusted too; elsewhere
// nothing is added (the build's rule for roots holds there). Never fails: a store that
// cannot be read adds nothing. Any thread may call it.
std::size_t add_system_roots(X509_STORE* store);

} // namespace ostravel::os
