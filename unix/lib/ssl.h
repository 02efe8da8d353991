// The TLS client layer over OpenSSL, shared by the broker request and the
// relay session. Every context speaks TLS 1.2 or later and verifies its peer:
// the chain against the trusted CA store, and the certificate's names
// (subject alternative names included) against the expected host name or
// IP address. There is no way to switch verification off.
#pragma once

#include <openssl/ssl.h>

// Loads the error strings and seeds the random generator; 0.
int qn_ssl_init(void);
// Drains the OpenSSL error queue (each reported as an event); the count.
int qn_ssl_error(void);
// 1 anonymous suite, 0 suite with server authentication, -1 not one known
// suite name (unknown, or a list).
int qn_ssl_check_cipher(const char* name);
// 0 when name is one suite this client will use: authenticated and
// encrypting. -1 otherwise.
int qn_ssl_cipher_acceptable(const char* name);
// 1 when text matches the wildcard pattern ('*' any run, '?' one character,
// other characters compared without case).
int LikeCheckCase(const char* text, const char* pattern);

// A new client context: TLS >= 1.2, the one suite for TLS 1.2, peer
// verification on, trusting ca_dir when it is not empty, else store (shared:
// the context takes its own reference). With cert_file and key_file non-empty
// they are the client's certificate. Null on failure.
SSL_CTX* qn_ssl_ctx_new(const char* cipher, X509_STORE* store, const char* ca_dir, const char* cert_file,
                        const char* key_file);
void qn_ssl_ctx_free(SSL_CTX* ctx);

// Builds a certificate store from PEM text holding one or more certificates.
// Null when the text holds none or ends in a damaged one.
X509_STORE* qn_ssl_store_from_pem(const char* pem);
// The process-wide CA stores: 0 brokers, 1 relay servers. set replaces
// (taking the store over); get returns a new reference or null.
void qn_ssl_set_store(int role, X509_STORE* store);
X509_STORE* qn_ssl_get_store(int role);

// A TLS session on the connected socket fd, with the handshake done before
// deadline_ms (qn_now_ms clock) and the peer's certificate checked against
// expected (a dotted or colon address is checked as an IP address, anything
// else as a host name, also sent as SNI). stop_fd, when >= 0, aborts the
// wait when it becomes readable. Null on failure.
// *cert_failed (may be null) is set to 1 when the handshake failed on the
// peer's certificate.
SSL* qn_ssl_connect(SSL_CTX* ctx, int fd, const char* expected, long long deadline_ms, int stop_fd,
                   int* cert_failed);
