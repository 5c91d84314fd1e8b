// The one store of trusted certificates per process, read at the first TLS
// connection under a once-flag and then shared by every engine thread's
// connections.
#include "http/trust_store.h"

#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <mutex>
#include <string_view>

namespace quernfeld::http {
namespace {

std::once_flag g_once;
X509_STORE* g_store = nullptr;  // null when the bundle could not be read

// libcurl's default locations, as it was built: on Debian the bundle
// /etc/ssl/certs/ca-certificates.crt and the directory /etc/ssl/certs.
void Load() {
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  X509_STORE* store = X509_STORE_new();
  if (store == nullptr) return;
  bool ok = false;
  if (info->cainfo != nullptr) {
    ok = X509_STORE_load_file(store, info->cainfo) == 1;
  }
  // The directory is looked up by hashed name when a certificate is not
  // among those read, so adding it reads nothing now.
  if (info->capath != nullptr) {
    ok = X509_STORE_load_path(store, info->capath) == 1 || ok;
  }
  if (!ok) {
    X509_STORE_free(store);
    return;
  }
  // What libcurl sets on a store of its own when the peer is verified:
  // issuers from the store first, and an intermediate in the store counts
  // as a trust anchor.
  X509_STORE_set_flags(store,
                       X509_V_FLAG_TRUSTED_FIRST | X509_V_FLAG_PARTIAL_CHAIN);
  g_store = store;
}

}  // namespace

bool TrustStoreApplies() {
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  return info->ssl_version != nullptr &&
         std::string_view(info->ssl_version).substr(0, 8) == "OpenSSL/";
}

CURLcode UseSharedTrustStore(CURL*, void* ssl_ctx, void*) {
  std::call_once(g_once, Load);
  if (g_store == nullptr) return CURLE_SSL_CACERT_BADFILE;
  SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(ssl_ctx), g_store);
  return CURLE_OK;
}

}  // namespace quernfeld::http
