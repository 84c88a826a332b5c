// Why a TLS handshake failed, in a few words a user can act on: the
// certificate checks first (expired, unknown issuer, name mismatch), then
// what OpenSSL says.
#pragma once

#include <openssl/ssl.h>
#include <string>

namespace vandrel {

// The text for a certificate refused with this X509_V_ERR_* code.
std::string certificate_refusal(long verify_code);

// The reason for a handshake on `ssl` that ended with SSL_get_error's
// `ssl_error`; reads OpenSSL's error queue of this thread.
std::string handshake_failure_reason(SSL* ssl, int ssl_error);

}  // namespace vandrel
