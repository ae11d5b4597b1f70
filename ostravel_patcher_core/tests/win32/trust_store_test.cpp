// The system's root store as the TLS client reads it: Windows (and Wine, which fills
// its store from the machine's roots) holds roots for server authentication, and each
// becomes a certificate of the client's OpenSSL store.
#include "os/trust_store.hpp"

#include <gtest/gtest.h>
#include <openssl/x509.h>

namespace ostravel {
namespace {

TEST(WindowsTrustStore, AddsTheSystemsRootsToTheClientsStore) {
  X509_STORE* store = X509_STORE_new();
  ASSERT_NE(store, nullptr);
  const std::size_t added = os::add_system_roots(store);
  EXPECT_GT(added, 0u);
  STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(store);
  EXPECT_EQ(static_cast<std::size_t>(sk_X509_OBJECT_num(objects)), added);
  X509_STORE_free(store);
}

} // namespace
} // namespace ostravel
