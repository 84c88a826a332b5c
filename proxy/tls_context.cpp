/*
 * Builds the OpenSSL contexts for both legs and the sessions made from them. The context functions
 * settle what holds for every connection: protocol floor, trust and key material. The session
 * functions add the role and, towards the server, the identity to check; they start no handshake.
 * OpenSSL's error queue belongs to the thread, so failed context set-up empties it, lest a later
 * failure be explained by an old entry.
 */
#include "proxy/tls_context.hpp"

#include "platform/unique_fd.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>

namespace vandrel {

namespace {

// Takes the newest entry's text, then empties the queue; the text is a static string and outlives
// that. Codes without a known text give "unknown error".
std::string openssl_error()
{
    unsigned long error = ERR_peek_last_error();
    const char* text = error ? ERR_reason_error_string(error) : nullptr;
    ERR_clear_error();
    return text ? text : "unknown error";
}

// Whether `file` can be read; *error says why not.
bool readable(const char* file, std::string* error)
{
    UniqueFd opened(open(file, O_RDONLY | O_CLOEXEC));
    if (!opened)
        *error = std::strerror(errno);
    return static_cast<bool>(opened);
}

// inet_pton accepts only a complete bare address, so an IPv6 address in brackets counts as a name.
// The buffer has the size of the larger family.
bool is_ip_literal(const std::string& host)
{
    unsigned char address[sizeof(in6_addr)];
    return inet_pton(AF_INET, host.c_str(), address) == 1
        || inet_pton(AF_INET6, host.c_str(), address) == 1;
}

}  // namespace

UniqueSslCtx make_server_tls(const char* trust_file, std::string* error)
{
    UniqueSslCtx context(SSL_CTX_new(TLS_client_method()));
    if (!context) {
        *error = openssl_error();
        return nullptr;
    }
    SSL_CTX_set_min_proto_version(context.get(), TLS1_2_VERSION);
    // With this mode on a client, a chain that fails verification ends the handshake.
    SSL_CTX_set_verify(context.get(), SSL_VERIFY_PEER, nullptr);
    if (trust_file) {
        // Opened first so that a missing or forbidden file is reported in the system's words; a
        // failure to load after that is put down to the contents.
        if (!readable(trust_file, error))
            return nullptr;
        if (SSL_CTX_load_verify_locations(context.get(), trust_file, nullptr) != 1) {
            ERR_clear_error();
            *error = "no PEM certificate in it";
            return nullptr;
        }
        // A server's own certificate given as the one to trust is enough:
        // its issuer need not be there too.
        X509_VERIFY_PARAM_set_flags(SSL_CTX_get0_param(context.get()), X509_V_FLAG_PARTIAL_CHAIN);
    } else if (SSL_CTX_set_default_verify_paths(context.get()) != 1) {
        *error = openssl_error();
        return nullptr;
    }
    return context;
}

UniqueSslCtx make_client_tls(const char* certificate_file, const char* key_file, std::string* error)
{
    UniqueSslCtx context(SSL_CTX_new(TLS_server_method()));
    if (!context) {
        *error = openssl_error();
        return nullptr;
    }
    SSL_CTX_set_min_proto_version(context.get(), TLS1_2_VERSION);
    if (!readable(certificate_file, error) || !readable(key_file, error))
        return nullptr;
    // The certificate goes in before the key, because OpenSSL compares a key with the certificate
    // already loaded: a mismatch can thus show up while the key is loading. The queue is cleared
    // only after its reason has been read.
    const char* fault = nullptr;
    if (SSL_CTX_use_certificate_chain_file(context.get(), certificate_file) != 1)
        fault = "no PEM certificate in the certificate file";
    else if (SSL_CTX_use_PrivateKey_file(context.get(), key_file, SSL_FILETYPE_PEM) != 1)
        fault = ERR_GET_REASON(ERR_peek_last_error()) == X509_R_KEY_VALUES_MISMATCH
            ? "the key is not the certificate's"
            : "no PEM private key in the key file";
    else if (SSL_CTX_check_private_key(context.get()) != 1)
        fault = "the key is not the certificate's";
    if (fault) {
        ERR_clear_error();
        *error = fault;
        return nullptr;
    }
    return context;
}

UniqueSsl server_session(SSL_CTX* context, const std::string& host)
{
    UniqueSsl ssl(SSL_new(context));
    if (!ssl)
        return nullptr;
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl.get());
    // An address is matched against the certificate's IP entries and is not sent as a server name,
    // as that extension carries DNS names only.
    if (is_ip_literal(host)) {
        if (X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) != 1)
            return nullptr;
    } else {
        // A wildcard must fill its whole label: "*.example.org" matches mail.example.org,
        // "ma*.example.org" does not.
        X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        if (SSL_set1_host(ssl.get(), host.c_str()) != 1)
            return nullptr;
        // Lets a server that holds several certificates choose the one for this host.
        SSL_set_tlsext_host_name(ssl.get(), host.c_str());
    }
    SSL_set_connect_state(ssl.get());
    return ssl;
}

UniqueSsl client_session(SSL_CTX* context)
{
    UniqueSsl ssl(SSL_new(context));
    // A failed SSL_new passes through as null, which the caller has to check.
    if (ssl)
        SSL_set_accept_state(ssl.get());
    return ssl;
}

}  // namespace vandrel
