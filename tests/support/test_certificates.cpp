/*
 * Builds X.509 certificates with OpenSSL and stores each beside its private key. Both entry points
 * take the same path: a new key, an unsigned certificate, the issuer's name, the extensions, the
 * signature, then the two files. That order matters, as extensions draw on the public key and the
 * signature covers what was set before it. A CA signs itself, while a server certificate takes its
 * issuer and signing key from the files its TestCa names.
 */
#include "tests/support/test_certificates.hpp"

#include <memory>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <stdexcept>
#include <sys/stat.h>

namespace vandrel::test {

namespace {

struct KeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertificateFree {
    void operator()(X509* certificate) const { X509_free(certificate); }
};
struct FileClose {
    void operator()(FILE* file) const { std::fclose(file); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Certificate = std::unique_ptr<X509, CertificateFree>;

void check(bool ok, const char* what)
{
    if (!ok)
        throw std::runtime_error(std::string("making a test certificate: ") + what);
}

Key new_key()
{
    Key key(EVP_EC_gen("P-256"));
    check(key != nullptr, "no key");
    return key;
}

// The context supplies what computed values need: "hash" is taken from the certificate's own
// public key, "keyid" from the issuer's certificate. Both must be filled in that far before the
// call.
void add_extension(X509* certificate, X509* issuer, int nid, const std::string& value)
{
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str());
    check(extension != nullptr, "an extension");
    check(X509_add_ext(certificate, extension, -1) == 1, "adding an extension");
    // X509_add_ext stored a copy, so this one is still ours to free.
    X509_EXTENSION_free(extension);
}

// A certificate for `key` named `common_name`, valid as said, not signed.
Certificate new_certificate(EVP_PKEY* key, const std::string& common_name, bool expired)
{
    // One count for CAs and server certificates alike: the first made in a process gets 1, the
    // next 2, so certificates made one after another never share a serial.
    static long serial = 1;
    Certificate certificate(X509_new());
    check(certificate != nullptr, "no certificate");
    // The encoded version is one less than its name: 2 means v3, the version that may carry
    // extensions.
    X509_set_version(certificate.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(certificate.get()), serial++);
    if (expired) {
        check(ASN1_TIME_set_string(X509_getm_notBefore(certificate.get()), "20200101000000Z") == 1
                  && ASN1_TIME_set_string(X509_getm_notAfter(certificate.get()), "20200201000000Z")
                      == 1,
              "dates");
    } else {
        X509_gmtime_adj(X509_getm_notBefore(certificate.get()), -24 * 3600);
        X509_gmtime_adj(X509_getm_notAfter(certificate.get()), 3 * 24 * 3600);
    }
    X509_set_pubkey(certificate.get(), key);
    // This pointer belongs to the certificate: the entry added through it changes the subject in
    // place, and it must not be freed.
    X509_NAME* name = X509_get_subject_name(certificate.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1,
                               0);
    return certificate;
}

void write_pem(const std::string& path, X509* certificate)
{
    std::unique_ptr<FILE, FileClose> file(std::fopen(path.c_str(), "w"));
    check(file && PEM_write_X509(file.get(), certificate) == 1, "writing a certificate");
}

void write_pem(const std::string& path, EVP_PKEY* key)
{
    std::unique_ptr<FILE, FileClose> file(std::fopen(path.c_str(), "w"));
    check(file != nullptr, "writing a key");
    // The mode is set while the file is still empty, before any byte of the key is written; fopen
    // alone leaves it to the umask.
    chmod(path.c_str(), 0600);
    // With no cipher the key is stored unencrypted, so read_key needs no passphrase.
    check(PEM_write_PrivateKey(file.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1,
          "writing a key");
}

Key read_key(const std::string& path)
{
    std::unique_ptr<FILE, FileClose> file(std::fopen(path.c_str(), "r"));
    check(file != nullptr, "reading a key");
    Key key(PEM_read_PrivateKey(file.get(), nullptr, nullptr, nullptr));
    check(key != nullptr, "reading a key");
    return key;
}

Certificate read_certificate(const std::string& path)
{
    std::unique_ptr<FILE, FileClose> file(std::fopen(path.c_str(), "r"));
    check(file != nullptr, "reading a certificate");
    Certificate certificate(PEM_read_X509(file.get(), nullptr, nullptr, nullptr));
    check(certificate != nullptr, "reading a certificate");
    return certificate;
}

}  // namespace

TestCa make_test_ca(const std::string& folder, const std::string& name)
{
    Key key = new_key();
    Certificate certificate = new_certificate(key.get(), "Vandrel test CA " + name, false);
    X509_set_issuer_name(certificate.get(), X509_get_subject_name(certificate.get()));
    add_extension(certificate.get(), certificate.get(), NID_basic_constraints, "critical,CA:TRUE");
    add_extension(certificate.get(), certificate.get(), NID_key_usage,
                  "critical,keyCertSign,cRLSign");
    add_extension(certificate.get(), certificate.get(), NID_subject_key_identifier, "hash");
    check(X509_sign(certificate.get(), key.get(), EVP_sha256()) > 0, "signing");
    TestCa ca{folder + "/" + name + ".pem", folder + "/" + name + ".key"};
    write_pem(ca.certificate, certificate.get());
    write_pem(ca.key, key.get());
    return ca;
}

TestCertificate make_test_certificate(const std::string& folder, const std::string& name,
                                      const TestCa& ca, const std::string& names, bool expired)
{
    const Key ca_key = read_key(ca.key);
    const Certificate ca_certificate = read_certificate(ca.certificate);
    Key key = new_key();
    const std::string first = names.substr(0, names.find(','));
    Certificate certificate =
        new_certificate(key.get(), first.substr(first.find(':') + 1), expired);
    X509_set_issuer_name(certificate.get(), X509_get_subject_name(ca_certificate.get()));
    add_extension(certificate.get(), ca_certificate.get(), NID_basic_constraints, "CA:FALSE");
    add_extension(certificate.get(), ca_certificate.get(), NID_ext_key_usage, "serverAuth");
    add_extension(certificate.get(), ca_certificate.get(), NID_subject_alt_name, names);
    // Copies the CA's subject key identifier, which make_test_ca adds; with "always", an issuer
    // that has none makes the extension fail.
    add_extension(certificate.get(), ca_certificate.get(), NID_authority_key_identifier,
                  "keyid:always");
    check(X509_sign(certificate.get(), ca_key.get(), EVP_sha256()) > 0, "signing");
    TestCertificate made{folder + "/" + name + ".pem", folder + "/" + name + ".key"};
    write_pem(made.certificate, certificate.get());
    write_pem(made.key, key.get());
    return made;
}

}  // namespace vandrel::test
