// The system's trust store for TLS, read once per process.
//
// libcurl with OpenSSL reads its CA bundle for every new TLS connection, or
// at best once per multi handle, and OpenSSL 3's decoders take locks shared
// by all threads: with one engine thread per CPU reading the bundle at once,
// the reads took seconds of CPU. Here the bundle and the certificate
// directory that libcurl was built with (its default trust store) are read
// once into one OpenSSL store, which every TLS connection of every engine
// thread then verifies against. Certificate checking is not relaxed.
//
// Thread-safe: the store is made on first use under a once-flag, and
// OpenSSL's stores may be shared by connections on several threads.
#ifndef QUERNFELD_HTTP_TRUST_STORE_H_
#define QUERNFELD_HTTP_TRUST_STORE_H_

#include <curl/curl.h>

namespace quernfeld::http {

// Whether libcurl speaks TLS through OpenSSL, whose SSL_CTX the callback
// below takes. Otherwise libcurl's own trust handling stays as it is.
bool TrustStoreApplies();

// A CURLOPT_SSL_CTX_FUNCTION: gives the connection's SSL_CTX the shared
// store, with the verification flags libcurl would have set on its own.
// Fails the connection, with CURLE_SSL_CACERT_BADFILE, when the store could
// not be read. Set CURLOPT_CAINFO and CURLOPT_CAPATH to null beside it, so
// that libcurl does not read the bundle itself first.
CURLcode UseSharedTrustStore(CURL* easy, void* ssl_ctx, void* unused);

}  // namespace quernfeld::http

#endif  // QUERNFELD_HTTP_TRUST_STORE_H_
