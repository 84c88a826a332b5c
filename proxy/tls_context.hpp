// The proxy's two kinds of TLS: to the mail server, which must prove who it
// is, and to its own clients, with the certificate and key it was given.
// Each context is made once at start-up and shared, read-only, by every
// connection's thread.
#pragma once

#include "proxy/tls_stream.hpp"

#include <memory>
#include <openssl/ssl.h>
#include <string>

namespace vandrel {

struct SslCtxFree {
    void operator()(SSL_CTX* context) const { SSL_CTX_free(context); }
};
using UniqueSslCtx = std::unique_ptr<SSL_CTX, SslCtxFree>;

// For TLS to the mail server: TLS 1.2 at least, the server's certificate
// verified against the system's trust store, or, given a trust file,
// against the certificates in that PEM file alone (any of which may be the
// server's own). There is no way to turn verification off. Null with
// *error set when the trust file cannot be used.
UniqueSslCtx make_server_tls(const char* trust_file, std::string* error);

// For the proxy's clients: TLS 1.2 at least, with the certificate chain and
// the private key of these PEM files. Null with *error set when they cannot
// be used or do not belong together.
UniqueSslCtx make_client_tls(const char* certificate_file, const char* key_file,
                             std::string* error);

// A session to the mail server `host` (a DNS name, or an IPv4 or IPv6
// literal without brackets): its certificate must be for that name or
// address. Null when OpenSSL has no memory for it.
UniqueSsl server_session(SSL_CTX* context, const std::string& host);

// A session for one of the proxy's clients.
UniqueSsl client_session(SSL_CTX* context);

}  // namespace vandrel
