#pragma once
// Trust roots read from a PEM bundle without decoding every certificate up front. A system bundle
// holds some 140 certificates and verifying a server needs one or two of them; decoding them all
// (each public key through OpenSSL's decoder machinery) cost more CPU than the rest of a connection.
// So the bundle is only indexed: each certificate's DER and where its subject name lies in it. When
// verification asks the store for an issuer by name, the certificates with that subject are decoded
// and added to the store, once; the store then answers later lookups from its own cache. What a
// verification can trust is exactly what it could trust with every certificate loaded.
//
// Entries that are not certificates, or whose DER does not hold a readable subject, are skipped at
// indexing, so one bad entry does not cost the rest; a certificate that indexes but fails to decode
// in full is skipped when it is first asked for. The store and its index are safe to share between
// threads, as an X509_STORE is.
#include <openssl/x509.h>

#include <optional>
#include <string>
#include <string_view>

namespace httpc::roots {

// A new store (the caller's reference) whose certificates come lazily from the PEM file at `path`
// (symbolic links followed, as OpenSSL does for its bundle), or nullptr when the file is missing or
// holds no usable certificate.
X509_STORE* lazyStoreFromFile(const std::string& path);

// The store OpenSSL's default paths would make (SSL_CERT_FILE, else the library's bundle; then the
// hashed directory SSL_CERT_DIR, else the library's), with the bundle read lazily as above. Never
// nullptr unless memory runs out: a missing bundle leaves the directory.
X509_STORE* lazySystemStore();

// The DER of the subject name inside a certificate's DER, or nothing when `der` does not have the
// shape of a certificate that far. No signature, key or extension is looked at.
std::optional<std::string_view> certificateSubject(std::string_view der);

}  // namespace httpc::roots
