// POSIX systems: the build's own rule for roots (built in, or the system's store as
// OpenSSL finds it) is all there is; nothing is added here.
#include "os/trust_store.hpp"

namespace ostravel::os {

std::size_t add_system_roots(X509_STORE* /*store*/) {
  return 0;
}

} // namespace ostravel::os
