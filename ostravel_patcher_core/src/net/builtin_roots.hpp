// The roots a client trusts before any extra CA file, as the build chose them
// (OSTRAVEL_TRUST_STORE): the Mozilla root set compiled into the library, or the
// system's trust store.
#pragma once

#include <span>

namespace ostravel {

// The PEM text of every built-in root certificate (generated at build time); empty in a
// build that trusts the system's store.
[[nodiscard]] std::span<const unsigned char> builtin_root_certificates() noexcept;

// Whether the build trusts the system's store (OpenSSL's default places, which
// SSL_CERT_FILE and SSL_CERT_DIR replace) in place of the built-in roots.
[[nodiscard]] bool uses_system_trust_store() noexcept;

} // namespace ostravel
