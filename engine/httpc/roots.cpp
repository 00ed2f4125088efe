#include "httpc/roots.h"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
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

std::string nameDer(const X509_NAME* name) {
  unsigned char* data = nullptr;
  const int length = i2d_X509_NAME(name, &data);
  if (length <= 0) return {};
  std::string der(reinterpret_cast<const char*>(data), static_cast<size_t>(length));
  OPENSSL_free(data);
  return der;
}

// ---- PEM blocks --------------------------------------------------------------------------------

struct PemBlock {
  std::string_view label;
  std::string_view body;
};

// The next "-----BEGIN L-----" ... "-----END L-----" block of `text`, which is advanced past it.
// Text between blocks is ignored, as OpenSSL ignores it.
std::optional<PemBlock> nextPemBlock(std::string_view& text) {
  constexpr std::string_view kBegin = "-----BEGIN ", kDashes = "-----";
  for (;;) {
    const size_t begin = text.find(kBegin);
    if (begin == std::string_view::npos) return std::nullopt;
    const size_t labelAt = begin + kBegin.size();
    const size_t labelEnd = text.find(kDashes, labelAt);
    if (labelEnd == std::string_view::npos) return std::nullopt;
    const std::string_view label = text.substr(labelAt, labelEnd - labelAt);
    const size_t bodyAt = labelEnd + kDashes.size();
    const std::string end = "-----END " + std::string(label) + "-----";
    const size_t endAt =
        label.find('\n') == std::string_view::npos ? text.find(end, bodyAt) : std::string_view::npos;
    if (endAt == std::string_view::npos) {
      text.remove_prefix(labelAt);  // no block after all: look for the next one
      continue;
    }
    PemBlock block{label, text.substr(bodyAt, endAt - bodyAt)};
    text.remove_prefix(endAt + end.size());
    return block;
  }
}

// A block's base64 body decoded; nothing when it holds anything else, such as the header lines of
// an encrypted key.
std::optional<std::string> decodeBase64(std::string_view body) {
  std::string packed;
  packed.reserve(body.size());
  for (char c : body) {
    if (c != '\n' && c != '\r' && c != ' ' && c != '\t') packed.push_back(c);
  }
  if (packed.empty() || packed.size() % 4 != 0) return std::nullopt;
  std::string out(packed.size() / 4 * 3, '\0');
  const int decoded =
      EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                      reinterpret_cast<const unsigned char*>(packed.data()), static_cast<int>(packed.size()));
  if (decoded < 0) return std::nullopt;
  // EVP_DecodeBlock counts the padding as zero bytes.
  const size_t padding = packed.ends_with("==") ? 2 : packed.ends_with('=') ? 1 : 0;
  out.resize(static_cast<size_t>(decoded) - padding);
  return out;
}

// ---- the index and its lookup --------------------------------------------------------------------

struct Entry {
  enum class State { Indexed, Added, Broken };
  std::string der;
  size_t subjectAt = 0, subjectLength = 0;
  bool trusted = false;  // a "TRUSTED CERTIFICATE" block: the DER carries OpenSSL's trust settings
  State state = State::Indexed;
  std::optional<unsigned long> canonicalHash;  // computed only when names are compared canonically

  std::string_view subject() const { return std::string_view(der).substr(subjectAt, subjectLength); }
};

class Bundle {
 public:
  explicit Bundle(std::vector<Entry> entries) : entries_(std::move(entries)) {}

  // Decodes the indexed certificates whose subject is `name` and adds them to `store`, each once.
  // All of them: a root renewed under the same name must be found beside the old one. Names are
  // first compared by their DER bytes, which is cheap: an issuer field is a copy of its issuer's
  // subject. Only when no subject has those bytes are the names compared as OpenSSL compares them,
  // in canonical form, which needs every subject decoded once.
  void addMatching(X509_STORE* store, const X509_NAME* name) {
    const std::string der = nameDer(name);
    std::lock_guard lock(mu_);
    bool sameBytes = false;
    for (Entry& e : entries_) {
      if (e.subject() != der) continue;
      sameBytes = true;
      add(store, e, name);
    }
    if (sameBytes) return;
    auto hash = nameHash(name);
    if (!hash) return;
    for (Entry& e : entries_) {
      if (canonicalHash(e) == *hash) add(store, e, name);
    }
  }

 private:
  static std::optional<unsigned long> canonicalHash(Entry& e) {
    if (!e.canonicalHash) {
      const auto* p = reinterpret_cast<const unsigned char*>(e.subject().data());
      X509_NAME* subject = d2i_X509_NAME(nullptr, &p, static_cast<long>(e.subjectLength));
      e.canonicalHash = subject ? nameHash(subject) : std::nullopt;
      X509_NAME_free(subject);
      if (!e.canonicalHash) e.canonicalHash = 0;  // unreadable: never equal to a real name's hash
    }
    return e.canonicalHash;
  }

  static void add(X509_STORE* store, Entry& e, const X509_NAME* name) {
    if (e.state != Entry::State::Indexed) return;
    const auto* p = reinterpret_cast<const unsigned char*>(e.der.data());
    const auto size = static_cast<long>(e.der.size());
    X509* cert = e.trusted ? d2i_X509_AUX(nullptr, &p, size) : d2i_X509(nullptr, &p, size);
    if (!cert) {
      e.state = Entry::State::Broken;
    } else if (X509_NAME_cmp(X509_get_subject_name(cert), name) == 0) {
      e.state = X509_STORE_add_cert(store, cert) == 1 ? Entry::State::Added : Entry::State::Broken;
    }  // else: an equal hash of another name; it stays indexed for the name it has
    X509_free(cert);
    ERR_clear_error();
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

bool isCertificateBlock(std::string_view label, bool& trusted) {
  trusted = label == "TRUSTED CERTIFICATE";
  return trusted || label == "CERTIFICATE" || label == "X509 CERTIFICATE";
}

std::vector<Entry> indexPem(std::string_view pem) {
  std::vector<Entry> entries;
  while (auto block = nextPemBlock(pem)) {
    bool trusted = false;
    if (!isCertificateBlock(block->label, trusted)) continue;
    auto der = decodeBase64(block->body);
    auto subject = der ? certificateSubject(*der) : std::nullopt;
    if (!subject) continue;
    const size_t at = static_cast<size_t>(subject->data() - der->data());
    const size_t length = subject->size();
    entries.push_back(Entry{std::move(*der), at, length, trusted});
  }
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
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) return {};
  const std::streamoff size = in.tellg();
  if (size <= 0) return {};
  std::string text(static_cast<size_t>(size), '\0');
  in.seekg(0);
  if (!in.read(text.data(), size)) return {};
  return text;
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
