/*
 * Checks the embedded root certificates twice: as PEM text and as parsed objects in an OpenSSL
 * store. Both views are measured against public_root_count(), so a section that is cut off, of
 * another kind or lost while loading makes the numbers disagree.
 */
#include "core/net/trust_roots.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <memory>
#include <string>

namespace korvel::net {
namespace {

struct StoreFree {
  void operator()(X509_STORE* s) const { X509_STORE_free(s); }
};

size_t count_sections(std::string_view pem, std::string_view marker) {
  size_t n = 0;
  // The search resumes one byte after each hit, and the loop ends when find returns npos.
  for (size_t at = pem.find(marker); at != std::string_view::npos; at = pem.find(marker, at + 1)) ++n;
  return n;
}

TEST(TrustRootsTest, EmbeddedBundleHoldsOnlyWholeCertificateSections) {
  const std::string_view pem = public_roots_pem();
  ASSERT_GT(public_root_count(), 0u);
  EXPECT_EQ(count_sections(pem, "-----BEGIN CERTIFICATE-----"), public_root_count());
  EXPECT_EQ(count_sections(pem, "-----END CERTIFICATE-----"), public_root_count());
  // This shorter marker matches any kind of PEM section, so a key or other block in the bundle
  // would push the count above the number of roots.
  EXPECT_EQ(count_sections(pem, "-----BEGIN "), public_root_count());
  EXPECT_EQ(pem.find('\r'), std::string_view::npos);
}

// Every root reaches the store, and each is a certificate authority that signed itself.
TEST(TrustRootsTest, EveryRootIsASelfSignedAuthorityInTheStore) {
  std::unique_ptr<X509_STORE, StoreFree> store(X509_STORE_new());
  ASSERT_TRUE(store);
  auto added = add_public_roots(store.get());
  ASSERT_TRUE(added.ok()) << added.error().to_string();
  EXPECT_EQ(*added, public_root_count());

  STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(store.get());
  size_t certs = 0;
  for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i) {
    // A store can also hold objects that are not certificates, such as revocation lists; for those
    // the accessor returns null.
    X509* cert = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objects, i));
    if (cert == nullptr) continue;
    ++certs;
    EXPECT_GT(X509_check_ca(cert), 0);
    EXPECT_EQ(X509_NAME_cmp(X509_get_subject_name(cert), X509_get_issuer_name(cert)), 0);
  }
  EXPECT_EQ(certs, public_root_count());

  // A second store gets the same set from the parsed copy.
  std::unique_ptr<X509_STORE, StoreFree> again(X509_STORE_new());
  auto second = add_public_roots(again.get());
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(*second, *added);
}

}  // namespace
}  // namespace korvel::net
