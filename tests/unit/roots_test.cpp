// The lazily read trust roots: verification against bundles of certificates made here, checked
// with OpenSSL's own verifier, and how much of a bundle a verification had to decode.
#include "httpc/roots.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "support/testing.h"

namespace {

using testing_support::ScopedEnv;

struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* x) const { X509_free(x); }
};
struct StoreFree {
  void operator()(X509_STORE* s) const { X509_STORE_free(s); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;
using Store = std::unique_ptr<X509_STORE, StoreFree>;

struct Issued {
  Key key;
  Cert cert;
};

void addExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  ASSERT_NE(ext, nullptr);
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A certificate for `cn`, signed by `issuer` (itself when null); key identifiers included, so that
// two authorities of one name are told apart as real ones are.
Issued issue(const std::string& cn, const Issued* issuer, bool authority) {
  static long serial = 1;
  Issued out{Key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256")), Cert(X509_new())};
  X509* x = out.cert.get();
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), serial++);
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 86400);
  X509_set_pubkey(x, out.key.get());
  X509_NAME_add_entry_by_txt(X509_get_subject_name(x), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  X509* signer = issuer ? issuer->cert.get() : x;
  X509_set_issuer_name(x, X509_get_subject_name(signer));
  addExtension(x, signer, NID_subject_key_identifier, "hash");
  addExtension(x, signer, NID_authority_key_identifier, "keyid:always");
  if (authority) {
    addExtension(x, signer, NID_basic_constraints, "critical,CA:TRUE");
    addExtension(x, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  }
  X509_sign(x, issuer ? issuer->key.get() : out.key.get(), EVP_sha256());
  return out;
}

std::string pem(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<size_t>(len));
  BIO_free(bio);
  return out;
}

std::string der(X509* cert) {
  unsigned char* data = nullptr;
  int len = i2d_X509(cert, &data);
  std::string out(reinterpret_cast<char*>(data), static_cast<size_t>(len));
  OPENSSL_free(data);
  return out;
}

// X509_V_OK, or why OpenSSL's verifier refused `leaf` against `store`.
int verify(X509_STORE* store, X509* leaf) {
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  X509_STORE_CTX_init(ctx, store, leaf, nullptr);
  const int ok = X509_verify_cert(ctx);
  const int err = X509_STORE_CTX_get_error(ctx);
  X509_STORE_CTX_free(ctx);
  return ok == 1 ? X509_V_OK : err;
}

int decodedCertificates(X509_STORE* store) {
  return sk_X509_OBJECT_num(X509_STORE_get0_objects(store));
}

class RootsTest : public ::testing::Test {
 protected:
  // A bundle of `others` unrelated authorities with `wanted` somewhere in the middle.
  std::string bundleAround(const std::vector<const Issued*>& wanted, int others) {
    std::string text;
    for (int i = 0; i < others; ++i) {
      if (i == others / 2) {
        for (const Issued* w : wanted) text += pem(w->cert.get());
      }
      text += pem(issue("Unrelated Root " + std::to_string(i), nullptr, true).cert.get());
    }
    return text;
  }

  std::string file(const std::string& name, const std::string& text) {
    std::string path = dir_ / name;
    testing_support::writeFile(path, text);
    return path;
  }

  files::TempDir dir_{"roots-test"};
};

TEST_F(RootsTest, VerifiesWithTheOneRootItNeedsAndDecodesOnlyThat) {
  Issued root = issue("Wanted Root", nullptr, true);
  Issued leaf = issue("panel.example", &root, false);
  Store store(httpc::roots::lazyStoreFromFile(file("bundle.pem", bundleAround({&root}, 40))));
  ASSERT_NE(store, nullptr);
  EXPECT_EQ(decodedCertificates(store.get()), 0);

  EXPECT_EQ(verify(store.get(), leaf.cert.get()), X509_V_OK);
  EXPECT_EQ(decodedCertificates(store.get()), 1);
  EXPECT_EQ(verify(store.get(), leaf.cert.get()), X509_V_OK);  // now from the store's own cache

  Issued stranger = issue("Stranger Root", nullptr, true);
  Issued foreign = issue("panel.example", &stranger, false);
  EXPECT_EQ(verify(store.get(), foreign.cert.get()), X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY);
  // A leaf is no root: naming one in the bundle does not make it trusted as an issuer of itself.
  Issued selfNamed = issue("Wanted Root", nullptr, false);
  EXPECT_NE(verify(store.get(), selfNamed.cert.get()), X509_V_OK);
}

TEST_F(RootsTest, EveryRootOfOneNameIsFound) {
  // A root renewed with a new key keeps its name; the bundle lists the old one first.
  Issued old = issue("Renewed Root", nullptr, true);
  Issued renewed = issue("Renewed Root", nullptr, true);
  Issued leaf = issue("panel.example", &renewed, false);
  Store store(httpc::roots::lazyStoreFromFile(file("bundle.pem", bundleAround({&old, &renewed}, 10))));
  ASSERT_NE(store, nullptr);
  EXPECT_EQ(verify(store.get(), leaf.cert.get()), X509_V_OK);
  EXPECT_EQ(decodedCertificates(store.get()), 2);
}

TEST_F(RootsTest, NamesEqualOnlyAsOpenSslComparesThemAreFound) {
  // The leaf names its issuer in other letter case: other bytes, the same name to OpenSSL.
  Issued root = issue("Wanted Root", nullptr, true);
  Issued leaf = issue("panel.example", &root, false);
  X509_NAME* shouted = X509_NAME_new();
  X509_NAME_add_entry_by_txt(shouted, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("WANTED ROOT"), -1, -1, 0);
  X509_set_issuer_name(leaf.cert.get(), shouted);
  X509_NAME_free(shouted);
  X509_sign(leaf.cert.get(), root.key.get(), EVP_sha256());

  Store store(httpc::roots::lazyStoreFromFile(file("bundle.pem", bundleAround({&root}, 10))));
  ASSERT_NE(store, nullptr);
  EXPECT_EQ(verify(store.get(), leaf.cert.get()), X509_V_OK);
  EXPECT_EQ(decodedCertificates(store.get()), 1);
}

TEST_F(RootsTest, WhatIsNoCertificateIsSkippedAndTheRestStays) {
  Issued root = issue("Wanted Root", nullptr, true);
  Issued leaf = issue("panel.example", &root, false);
  const std::string good = pem(root.cert.get());
  const std::string brokenBase64 = "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n";
  std::string truncated = der(root.cert.get());
  truncated.resize(truncated.size() / 2);
  BIO* b64 = BIO_new(BIO_s_mem());
  PEM_write_bio(b64, "CERTIFICATE", "", reinterpret_cast<const unsigned char*>(truncated.data()),
                static_cast<long>(truncated.size()));
  char* data = nullptr;
  const std::string halfCertificate(data, static_cast<size_t>(BIO_get_mem_data(b64, &data)));
  BIO_free(b64);
  const std::string otherBlock = "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n";

  struct Case {
    const char* name;
    std::string text;
    bool usable;
  };
  const Case cases[] = {
      {"empty", "", false},
      {"prose", "not a certificate\n", false},
      {"broken base64", brokenBase64, false},
      {"half a certificate", halfCertificate, false},
      {"another kind of block", otherBlock, false},
      {"junk around a good one", "junk\n" + brokenBase64 + otherBlock + halfCertificate + good + "junk\n",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Store store(httpc::roots::lazyStoreFromFile(file("case.pem", c.text)));
    EXPECT_EQ(store != nullptr, c.usable);
    if (store) {
      EXPECT_EQ(verify(store.get(), leaf.cert.get()), X509_V_OK);
    }
  }
  EXPECT_EQ(httpc::roots::lazyStoreFromFile(dir_ / "missing.pem"), nullptr);
}

TEST_F(RootsTest, SubjectIsReadFromWholeCertificatesOnly) {
  Issued root = issue("Wanted Root", nullptr, true);
  const std::string whole = der(root.cert.get());
  unsigned char* subject = nullptr;
  const int subjectLength = i2d_X509_NAME(X509_get_subject_name(root.cert.get()), &subject);
  const std::string expected(reinterpret_cast<char*>(subject), static_cast<size_t>(subjectLength));
  OPENSSL_free(subject);

  EXPECT_EQ(httpc::roots::certificateSubject(whole), expected);
  // Cut anywhere, the outer length no longer fits: nothing is read past the end.
  for (size_t n = 0; n < whole.size(); ++n) {
    EXPECT_EQ(httpc::roots::certificateSubject(std::string_view(whole).substr(0, n)), std::nullopt) << n;
  }
  // A version 1 certificate has no version field before its serial number.
  Issued v1 = issue("Old Root", nullptr, false);
  X509_set_version(v1.cert.get(), 0);
  X509_delete_ext(v1.cert.get(), 0);
  X509_delete_ext(v1.cert.get(), 0);
  X509_sign(v1.cert.get(), v1.key.get(), EVP_sha256());
  auto v1Subject = httpc::roots::certificateSubject(der(v1.cert.get()));
  ASSERT_TRUE(v1Subject);
  EXPECT_NE(v1Subject->find("Old Root"), std::string_view::npos);
}

TEST_F(RootsTest, SharedStoreVerifiesFromManyThreads) {
  std::vector<Issued> roots;
  std::vector<const Issued*> wanted;
  for (int i = 0; i < 8; ++i) roots.push_back(issue("Thread Root " + std::to_string(i), nullptr, true));
  for (const Issued& r : roots) wanted.push_back(&r);
  std::vector<Issued> leaves;
  for (const Issued& r : roots) leaves.push_back(issue("panel.example", &r, false));
  Store store(httpc::roots::lazyStoreFromFile(file("bundle.pem", bundleAround(wanted, 20))));
  ASSERT_NE(store, nullptr);

  std::vector<int> results(leaves.size() * 4, -1);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < results.size(); ++t) {
    threads.emplace_back([&, t] { results[t] = verify(store.get(), leaves[t % leaves.size()].cert.get()); });
  }
  for (auto& th : threads) th.join();
  for (int r : results) EXPECT_EQ(r, X509_V_OK);
  EXPECT_EQ(decodedCertificates(store.get()), 8);
}

TEST_F(RootsTest, SystemStoreReadsTheBundleAndTheHashedDirectory) {
  Issued inBundle = issue("Bundle Root", nullptr, true);
  Issued inDirectory = issue("Directory Root", nullptr, true);
  Issued elsewhere = issue("Elsewhere Root", nullptr, true);
  const std::string certDir = dir_ / "certs";
  ASSERT_TRUE(files::mkdirAll(certDir, 0755));
  char hashName[32];
  std::snprintf(hashName, sizeof hashName, "%08lx.0",
                X509_NAME_hash_ex(X509_get_subject_name(inDirectory.cert.get()), nullptr, nullptr, nullptr));
  testing_support::writeFile(files::join(certDir, hashName), pem(inDirectory.cert.get()));
  ScopedEnv bundleEnv("SSL_CERT_FILE", file("bundle.pem", bundleAround({&inBundle}, 5)));
  ScopedEnv dirEnv("SSL_CERT_DIR", certDir);

  Store store(httpc::roots::lazySystemStore());
  ASSERT_NE(store, nullptr);
  EXPECT_EQ(verify(store.get(), issue("a.example", &inBundle, false).cert.get()), X509_V_OK);
  EXPECT_EQ(verify(store.get(), issue("b.example", &inDirectory, false).cert.get()), X509_V_OK);
  EXPECT_EQ(verify(store.get(), issue("c.example", &elsewhere, false).cert.get()),
            X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY);

  // No bundle at all: the directory still serves.
  ScopedEnv noBundle("SSL_CERT_FILE", dir_ / "missing.pem");
  Store directoryOnly(httpc::roots::lazySystemStore());
  ASSERT_NE(directoryOnly, nullptr);
  EXPECT_EQ(verify(directoryOnly.get(), issue("d.example", &inDirectory, false).cert.get()), X509_V_OK);
}

}  // namespace
