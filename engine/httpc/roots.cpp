#include "httpc/roots.h"

#include <openssl/err.h>
#include <openssl/pem.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <vector>

namespace httpc::roots {
namespace {

// ---- reading a certificate's DER only as far as its subject ------------------------------------

struct Element {
  unsigned char tag = 0;
  std::string_view contents;
  std::string_view whole;  // tag, length and contents
  std::string_view rest;   // what follows the element
};

// One DER element at the start of `in`. Only what certificates use up to the subject is read:
// single-byte tags and definite lengths of at most four bytes.
std::optional<Element> readElement(std::string_view in) {
  if (in.size() < 2) return std::nullopt;
  const auto tag = static_cast<unsigned char>(in[0]);
  if ((tag & 0x1f) == 0x1f) return std::nullopt;
  size_t length = static_cast<unsigned char>(in[1]);
  size_t at = 2;
  if (length & 0x80) {
    const size_t bytes = length & 0x7f;
    if (bytes == 0 || bytes > 4 || in.size() - at < bytes) return std::nullopt;
    length = 0;
    for (size_t i = 0; i < bytes; ++i) length = (length << 8) | static_cast<unsigned char>(in[at + i]);
    at += bytes;
  }
  if (in.size() - at < length) return std::nullopt;
  return Element{tag, in.substr(at, length), in.substr(0, at + length), in.substr(at + length)};
}

std::optional<unsigned long> nameHash(const X509_NAME* name) {
  int ok = 0;
  const unsigned long hash = X509_NAME_hash_ex(name, nullptr, nullptr, &ok);
  if (!ok) return std::nullopt;
  return hash;
}

std::optional<unsigned long> subjectHash(std::string_view subjectDer) {
  const auto* p = reinterpret_cast<const unsigned char*>(subjectDer.data());
  X509_NAME* name = d2i_X509_NAME(nullptr, &p, static_cast<long>(subjectDer.size()));
  if (!name) return std::nullopt;
  auto hash = nameHash(name);
  X509_NAME_free(name);
  return hash;
}

// ---- the index and its lookup --------------------------------------------------------------------

struct Entry {
  enum class State { Indexed, Added, Broken };
  std::string der;
  unsigned long subjectHash = 0;
  bool trusted = false;  // a "TRUSTED CERTIFICATE" block: the DER carries OpenSSL's trust settings
  State state = State::Indexed;
};

class Bundle {
 public:
  explicit Bundle(std::vector<Entry> entries) : entries_(std::move(entries)) {}

  // Decodes the indexed certificates whose subject is `name` and adds them to `store`, each once.
  // All of them: a root renewed under the same name must be found beside the old one.
  void addMatching(X509_STORE* store, const X509_NAME* name) {
    auto hash = nameHash(name);
    if (!hash) return;
    std::lock_guard lock(mu_);
    for (Entry& e : entries_) {
      if (e.subjectHash != *hash || e.state != Entry::State::Indexed) continue;
      X509* cert = decode(e);
      if (!cert) {
        e.state = Entry::State::Broken;
        continue;
      }
      // Equal hashes of different names stay indexed for the name they do have.
      if (X509_NAME_cmp(X509_get_subject_name(cert), name) == 0) {
        e.state = X509_STORE_add_cert(store, cert) == 1 ? Entry::State::Added : Entry::State::Broken;
      }
      X509_free(cert);
    }
    ERR_clear_error();
  }

 private:
  static X509* decode(const Entry& e) {
    const auto* p = reinterpret_cast<const unsigned char*>(e.der.data());
    const auto size = static_cast<long>(e.der.size());
    return e.trusted ? d2i_X509_AUX(nullptr, &p, size) : d2i_X509(nullptr, &p, size);
  }

  std::mutex mu_;
  std::vector<Entry> entries_;
};

// Hands back one certificate of that subject as the store now holds it. OpenSSL's caller takes its
// own reference to what a lookup hands back (its directory lookup hands back the store's object
// as is), so the reference set1 takes is dropped again; the store's own keeps the certificate.
bool handBack(X509_STORE* store, const X509_NAME* name, X509_OBJECT* ret) {
  if (X509_STORE_lock(store) != 1) return false;
  X509_OBJECT* held = X509_OBJECT_retrieve_by_subject(X509_STORE_get0_objects(store), X509_LU_X509, name);
  X509* cert = held ? X509_OBJECT_get0_X509(held) : nullptr;
  const bool ok = cert && X509_OBJECT_set1_X509(ret, cert) == 1;
  X509_STORE_unlock(store);
  if (ok) X509_free(cert);
  return ok;
}

int bySubject(X509_LOOKUP* lookup, X509_LOOKUP_TYPE type, const X509_NAME* name, X509_OBJECT* ret) {
  auto* bundle = static_cast<Bundle*>(X509_LOOKUP_get_method_data(lookup));
  X509_STORE* store = X509_LOOKUP_get_store(lookup);
  if (type != X509_LU_X509 || !name || !bundle || !store) return 0;
  bundle->addMatching(store, name);
  // Asked again even when nothing new was added: another thread may have added it meanwhile.
  return handBack(store, name, ret) ? 1 : 0;
}

void freeBundle(X509_LOOKUP* lookup) {
  delete static_cast<Bundle*>(X509_LOOKUP_get_method_data(lookup));
  X509_LOOKUP_set_method_data(lookup, nullptr);
}

X509_LOOKUP_METHOD* bundleMethod() {
  // One method for the whole process; stores refer to it for as long as they live.
  static X509_LOOKUP_METHOD* method = [] {
    X509_LOOKUP_METHOD* m = X509_LOOKUP_meth_new("zepra-tunlet lazy PEM bundle");
    if (m) {
      X509_LOOKUP_meth_set_get_by_subject(m, bySubject);
      X509_LOOKUP_meth_set_free(m, freeBundle);
    }
    return m;
  }();
  return method;
}

bool isCertificateBlock(const char* name, bool& trusted) {
  trusted = std::strcmp(name, "TRUSTED CERTIFICATE") == 0;
  return trusted || std::strcmp(name, "CERTIFICATE") == 0 || std::strcmp(name, "X509 CERTIFICATE") == 0;
}

std::vector<Entry> indexPem(std::string_view pem) {
  std::vector<Entry> entries;
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (!bio) return entries;
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    if (PEM_read_bio(bio, &name, &header, &data, &len) != 1) break;
    bool trusted = false;
    if (isCertificateBlock(name, trusted)) {
      std::string_view der(reinterpret_cast<const char*>(data), static_cast<size_t>(len));
      auto subject = certificateSubject(der);
      auto hash = subject ? subjectHash(*subject) : std::nullopt;
      if (hash) entries.push_back(Entry{std::string(der), *hash, trusted});
    }
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
  ERR_clear_error();
  BIO_free(bio);
  return entries;
}

// Puts the bundle's lookup first in `store`; false when it holds no usable certificate.
bool addBundle(X509_STORE* store, std::string_view pem) {
  std::vector<Entry> entries = indexPem(pem);
  if (entries.empty() || !bundleMethod()) return false;
  auto bundle = std::make_unique<Bundle>(std::move(entries));
  X509_LOOKUP* lookup = X509_STORE_add_lookup(store, bundleMethod());
  if (!lookup || X509_LOOKUP_get_method_data(lookup)) return false;
  X509_LOOKUP_set_method_data(lookup, bundle.release());
  return true;
}

std::string readWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

std::optional<std::string_view> certificateSubject(std::string_view der) {
  constexpr unsigned char kSequence = 0x30;
  constexpr unsigned char kExplicitVersion = 0xa0;
  auto cert = readElement(der);
  if (!cert || cert->tag != kSequence) return std::nullopt;
  auto tbs = readElement(cert->contents);
  if (!tbs || tbs->tag != kSequence) return std::nullopt;
  auto field = readElement(tbs->contents);
  if (field && field->tag == kExplicitVersion) field = readElement(field->rest);
  // The serial number, the signature algorithm, the issuer and the validity come before the subject.
  for (int skipped = 0; skipped < 4 && field; ++skipped) field = readElement(field->rest);
  if (!field || field->tag != kSequence) return std::nullopt;
  return field->whole;
}

X509_STORE* lazyStoreFromFile(const std::string& path) {
  std::string pem = readWhole(path);
  if (pem.empty()) return nullptr;
  X509_STORE* store = X509_STORE_new();
  if (!store) return nullptr;
  if (addBundle(store, pem)) return store;
  X509_STORE_free(store);
  return nullptr;
}

X509_STORE* lazySystemStore() {
  X509_STORE* store = X509_STORE_new();
  if (!store) return nullptr;
  const char* fromEnv = std::getenv(X509_get_default_cert_file_env());
  addBundle(store, readWhole(fromEnv && *fromEnv ? fromEnv : X509_get_default_cert_file()));
  // The hashed directory is read one file per asked-for name already.
  if (X509_LOOKUP* dir = X509_STORE_add_lookup(store, X509_LOOKUP_hash_dir())) {
    X509_LOOKUP_add_dir(dir, nullptr, X509_FILETYPE_DEFAULT);
  }
  ERR_clear_error();
  return store;
}

}  // namespace httpc::roots
