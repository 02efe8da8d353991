/*
 * Builds client-side TLS contexts and sessions on OpenSSL and keeps the CA stores they verify
 * against. PEM text becomes a store, a store or CA directory goes into a context, and
 * qn_ssl_connect makes a session from that context on a connected socket. Stores are reference
 * counted: a filled slot owns one reference, and readers and contexts hold their own, so replacing
 * a store leaves existing users undisturbed. Cipher names are judged by the library's own
 * description of the suite. OpenSSL's error queue belongs to the thread and SSL_get_error consults
 * it, so qn_ssl_error empties it completely.
 */
#include "unix/lib/ssl.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <cctype>
#include <cstring>
#include <mutex>
#include <string>

#include "unix/lib/io.h"
#include "unix/lib/log.h"

namespace {

std::mutex store_lock;
// Read and written under store_lock; a non-null slot owns one reference to its store.
X509_STORE* stores[2] = {nullptr, nullptr};

bool is_ip_literal(const char* s) {
  unsigned char buf[16];
  return inet_pton(AF_INET, s, buf) == 1 || inet_pton(AF_INET6, s, buf) == 1;
}

}  // namespace

int qn_ssl_init(void) {
  OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
  return 0;
}

int qn_ssl_error(void) {
  int n = 0;
  unsigned long e;
  while ((e = ERR_get_error()) != 0) {
    char text[256];
    ERR_error_string_n(e, text, sizeof(text));
    _qn_log(__func__, "L07201", text);
    qn_debug(QN_TR_EVENT, "TLS: %s", text);
    ++n;
  }
  return n;
}

namespace {

// The library's description of the suite called name ("" when the name is
// not exactly one suite the library knows).
std::string cipher_description(const char* name) {
  std::string found;
  // A colon would make the name a cipher list, which cannot stand for exactly one suite.
  if (name == nullptr || name[0] == '\0' || std::strchr(name, ':') != nullptr) return found;
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (ctx == nullptr) {
    qn_ssl_error();
    return found;
  }
  // Every suite the library knows, whatever the default security level says,
  // so that a refused suite is told apart from an unknown name.
  if (SSL_CTX_set_cipher_list(ctx, "ALL:eNULL:@SECLEVEL=0") == 1) {
    SSL* ssl = SSL_new(ctx);
    if (ssl != nullptr) {
      STACK_OF(SSL_CIPHER)* list = SSL_get_ciphers(ssl);
      for (int i = 0; list != nullptr && i < sk_SSL_CIPHER_num(list); ++i) {
        const SSL_CIPHER* c = sk_SSL_CIPHER_value(list, i);
        if (std::strcmp(SSL_CIPHER_get_name(c), name) == 0) {
          char desc[256];
          SSL_CIPHER_description(c, desc, sizeof(desc));
          found = desc;
          break;
        }
      }
      SSL_free(ssl);
    }
  }
  // Drained on success too, so that nothing left by the probe shows up in a later, unrelated
  // report.
  qn_ssl_error();
  SSL_CTX_free(ctx);
  return found;
}

}  // namespace

int qn_ssl_check_cipher(const char* name) {
  const std::string desc = cipher_description(name);
  if (desc.empty()) return -1;
  // The description carries the suite's properties as text, and "Au=None" marks one that does not
  // authenticate the server.
  return desc.find("Au=None") != std::string::npos ? 1 : 0;
}

int qn_ssl_cipher_acceptable(const char* name) {
  const std::string desc = cipher_description(name);
  // Only suites that authenticate the server and encrypt.
  if (desc.empty() || desc.find("Au=None") != std::string::npos || desc.find("Enc=None") != std::string::npos)
    return -1;
  return 0;
}

// Matches by recursion on the rest of both strings. A '*' tries every tail of text, the empty one
// included: for "relay7" and "R*?", R matches r, then the tails "elay7" to "y7" fail against "?"
// and "7" matches.
int LikeCheckCase(const char* text, const char* pattern) {
  if (*pattern == '\0') return *text == '\0';
  if (*pattern == '*') {
    for (const char* t = text;; ++t) {
      if (LikeCheckCase(t, pattern + 1)) return 1;
      if (*t == '\0') return 0;
    }
  }
  if (*text == '\0') return 0;
  if (*pattern == '?' || std::toupper(static_cast<unsigned char>(*pattern)) ==
                             std::toupper(static_cast<unsigned char>(*text)))
    return LikeCheckCase(text + 1, pattern + 1);
  return 0;
}

SSL_CTX* qn_ssl_ctx_new(const char* cipher, X509_STORE* store, const char* ca_dir, const char* cert_file,
                        const char* key_file) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (ctx == nullptr) {
    _qn_log(__func__, "L07202");
    qn_ssl_error();
    return nullptr;
  }
  // The cipher list governs TLS 1.2 only; TLS 1.3 suites are configured separately in OpenSSL and
  // keep their defaults here.
  bool ok = SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) == 1 &&
            SSL_CTX_set_cipher_list(ctx, cipher) == 1;
  if (!ok) _qn_log(__func__, "L07203");
  // Partial writes let SSL_write report success after some of the data, so writers must handle
  // short counts. The moving-buffer mode lets a retry pass the same bytes from another address.
  SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  if (ok && ca_dir != nullptr && ca_dir[0] != '\0') {
    // The directory is only registered here and its certificates are looked up during
    // verification, so success does not show that it holds any.
    ok = SSL_CTX_load_verify_locations(ctx, nullptr, ca_dir) == 1;
    if (!ok) _qn_log(__func__, "L07218");
  } else if (ok) {
    // Without trusted certificates nothing can verify: fail here, clearly.
    ok = store != nullptr;
    if (ok) SSL_CTX_set1_cert_store(ctx, store);
  }
  if (ok && cert_file != nullptr && cert_file[0] != '\0' && key_file != nullptr && key_file[0] != '\0') {
    ok = SSL_CTX_use_certificate_chain_file(ctx, cert_file) == 1;
    if (!ok) _qn_log(__func__, "L07214");
    if (ok) {
      // Loaded after the certificate, because OpenSSL then checks that the key belongs to it and a
      // mismatched pair fails here rather than in a handshake.
      ok = SSL_CTX_use_PrivateKey_file(ctx, key_file, SSL_FILETYPE_PEM) == 1;
      if (!ok) _qn_log(__func__, "L07215");
    }
  }
  if (!ok) {
    qn_ssl_error();
    SSL_CTX_free(ctx);
    return nullptr;
  }
  return ctx;
}

void qn_ssl_ctx_free(SSL_CTX* ctx) {
  if (ctx != nullptr) {
    _qn_log(__func__, "L07217");
    SSL_CTX_free(ctx);
  }
}

X509_STORE* qn_ssl_store_from_pem(const char* pem) {
  if (pem == nullptr) return nullptr;
  BIO* bio = BIO_new_mem_buf(pem, -1);
  if (bio == nullptr) return nullptr;
  X509_STORE* store = X509_STORE_new();
  int added = 0;
  bool ok = store != nullptr;
  while (ok) {
    X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    if (cert == nullptr) {
      // Only "no further certificate begins" ends a good text.
      const unsigned long e = ERR_peek_last_error();
      ok = ERR_GET_LIB(e) == ERR_LIB_PEM && ERR_GET_REASON(e) == PEM_R_NO_START_LINE;
      break;
    }
    ok = X509_STORE_add_cert(store, cert) == 1;
    // The store took its own reference, so ours is dropped whether or not the add succeeded.
    X509_free(cert);
    if (ok) ++added;
  }
  // Even a good text leaves the "no start line" error queued, which must not surface in a later
  // report.
  ERR_clear_error();
  BIO_free(bio);
  if (!ok || added == 0) {
    X509_STORE_free(store);
    return nullptr;
  }
  return store;
}

void qn_ssl_set_store(int role, X509_STORE* store) {
  std::lock_guard<std::mutex> g(store_lock);
  // Drops only the slot's reference; a store still used by a context or a reader lives on. A null
  // store empties the slot.
  X509_STORE_free(stores[role & 1]);
  stores[role & 1] = store;
}

X509_STORE* qn_ssl_get_store(int role) {
  std::lock_guard<std::mutex> g(store_lock);
  X509_STORE* s = stores[role & 1];
  // The reference is taken while the lock is held; otherwise qn_ssl_set_store could free the store
  // between the read and the increment. The caller must free what it gets.
  if (s != nullptr) X509_STORE_up_ref(s);
  return s;
}

SSL* qn_ssl_connect(SSL_CTX* ctx, int fd, const char* expected, long long deadline_ms, int stop_fd,
                   int* cert_failed) {
  if (cert_failed != nullptr) *cert_failed = 0;
  SSL* ssl = SSL_new(ctx);
  if (ssl == nullptr) {
    _qn_log(__func__, "L07207");
    qn_ssl_error();
    return nullptr;
  }
  bool ok = SSL_set_fd(ssl, fd) == 1;
  if (!ok) _qn_log(__func__, "L07208");
  if (ok) {
    // An address is matched against the certificate's IP entries and sent without SNI, which
    // carries host names only.
    if (is_ip_literal(expected)) {
      ok = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), expected) == 1;
    } else {
      // Refuses wildcards that cover part of a label, such as "w*.example.com"; a whole-label
      // "*.example.com" still matches.
      X509_VERIFY_PARAM_set_hostflags(SSL_get0_param(ssl), X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
      ok = SSL_set1_host(ssl, expected) == 1 && SSL_set_tlsext_host_name(ssl, expected) == 1;
    }
  }
  while (ok) {
    const int rc = SSL_connect(ssl);
    if (rc == 1) break;
    const int err = SSL_get_error(ssl, rc);
    short events = 0;
    if (err == SSL_ERROR_WANT_READ) events = POLLIN;
    else if (err == SSL_ERROR_WANT_WRITE) events = POLLOUT;
    // No events means a real failure rather than a wait. The deadline is absolute, so repeated
    // rounds do not extend it.
    if (events == 0 || qn_wait_fd(fd, events, deadline_ms, stop_fd) != 1) {
      _qn_log(__func__, "L07213");
      ok = false;
    }
  }
  if (ok && SSL_get_verify_result(ssl) != X509_V_OK) {
    _qn_log(__func__, "L07226");
    ok = false;
  }
  if (!ok) {
    // Must be read before SSL_free. A handshake that times out before the certificate is checked
    // leaves the result at X509_V_OK, so it is not reported as a certificate failure.
    if (cert_failed != nullptr) *cert_failed = SSL_get_verify_result(ssl) != X509_V_OK;
    qn_debug(QN_TR_EVENT, "TLS handshake with %s failed: %s", expected,
             X509_verify_cert_error_string(SSL_get_verify_result(ssl)));
    qn_ssl_error();
    // Does not close fd, which stays the caller's to close.
    SSL_free(ssl);
    return nullptr;
  }
  qn_debug(QN_TR_EVENT, "TLS: %s %s", SSL_get_version(ssl), SSL_get_cipher_name(ssl));
  return ssl;
}
