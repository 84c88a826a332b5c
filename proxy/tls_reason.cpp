/*
 * Words the reason for a failed TLS handshake, taking the most specific source that has one: the
 * certificate verdict, then OpenSSL's error queue, then the kind of SSL error. It relies on the
 * failing thread's queue, so it has to run there before anything clears it.
 */
#include "proxy/tls_reason.hpp"

#include <openssl/err.h>
#include <openssl/x509.h>

namespace vandrel {

std::string certificate_refusal(long verify_code)
{
    switch (verify_code) {
    case X509_V_ERR_CERT_HAS_EXPIRED:
        return "certificate has expired";
    case X509_V_ERR_CERT_NOT_YET_VALID:
        return "certificate is not valid yet";
    // In all of these the chain could not be traced to a trusted certificate, a self-signed one
    // included.
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_CERT_UNTRUSTED:
        return "certificate from an unknown issuer";
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
        return "certificate name does not match the server";
    default:
        return std::string("certificate refused: ") + X509_verify_cert_error_string(verify_code);
    }
}

std::string handshake_failure_reason(SSL* ssl, int ssl_error)
{
    // Asked first because a refused certificate also leaves a more general entry in the queue.
    // X509_V_OK is also the result when no certificate was presented, so it only rules this cause
    // out.
    long verified = SSL_get_verify_result(ssl);
    if (verified != X509_V_OK)
        return certificate_refusal(verified);
    unsigned long error = ERR_peek_last_error();
    if (error != 0) {
        const char* text = ERR_reason_error_string(error);
        return std::string("TLS handshake failed: ") + (text ? text : "unknown error");
    }
    if (ssl_error == SSL_ERROR_SYSCALL || ssl_error == SSL_ERROR_ZERO_RETURN)
        return "connection closed during the TLS handshake";
    return "TLS handshake failed";
}

}  // namespace vandrel
