/*
 * Builds a throwaway certificate authority in memory and signs server certificates with it,
 * leaving PEM files for the programs that need them. The constructor makes a self-signed root,
 * writes its certificate and then issues the first server certificate through the same path as
 * later ones. Each certificate gets a fresh key and is assembled in a fixed order: fields,
 * extensions, signature, file. The issuing key, the root certificate, the serial counter and the
 * folder are shared state that lives as long as the object.
 */
#include "support/test_ca.hpp"

#include <arpa/inet.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <stdexcept>

#include "support/temp_dir.hpp"

namespace parlox::testing {

namespace {

struct KeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
    void operator()(X509* c) const { X509_free(c); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

// OpenSSL calls report failure by return value; this turns the ones passed here into exceptions,
// so construction or issuing stops there.
void check(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("TestCa: ") + what + " failed");
}

Key new_key() {
    Key k(EVP_EC_gen("P-256"));
    check(k != nullptr, "EC key generation");
    return k;
}

// Call this before signing, since the signature covers the extensions. The context lets values
// such as "hash" and "keyid:always" be computed from the subject's and issuer's certificates.
// X509_add_ext stores a copy, so the extension is freed here.
void add_ext(X509* cert, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    check(ext != nullptr, "certificate extension");
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

Cert make_cert(EVP_PKEY* key, const std::string& common_name, X509* issuer, long serial,
               long from_secs, long to_secs) {
    Cert c(X509_new());
    check(c != nullptr, "X509_new");
    // Versions count from zero, so 2 means X.509 v3, which extensions require.
    X509_set_version(c.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(c.get()), serial);
    X509_gmtime_adj(X509_getm_notBefore(c.get()), from_secs);
    X509_gmtime_adj(X509_getm_notAfter(c.get()), to_secs);
    X509_set_pubkey(c.get(), key);
    X509_NAME* name = X509_get_subject_name(c.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name.c_str()), -1,
                               -1, 0);
    // Without an issuer the certificate names itself, as a root does.
    X509_set_issuer_name(c.get(), issuer ? X509_get_subject_name(issuer) : name);
    return c;
}

// Writes the certificate when one is given, else the private key, unencrypted. The file is closed
// before the result is checked, so a throw does not leave it open.
void write_pem(const std::filesystem::path& path, X509* cert, EVP_PKEY* key) {
    FILE* f = std::fopen(path.c_str(), "w");
    check(f != nullptr, "opening a PEM file");
    const bool ok = cert ? PEM_write_X509(f, cert) == 1
                         : PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
    std::fclose(f);
    check(ok, "writing a PEM file");
}

bool is_ip(const std::string& name) {
    unsigned char buf[16];
    return inet_pton(AF_INET, name.c_str(), buf) == 1 || inet_pton(AF_INET6, name.c_str(), buf) == 1;
}

}  // namespace

struct TestCa::Impl {
    TempDir dir;
    Key key;
    Cert cert;
    std::filesystem::path ca_file;
    Leaf server;
    long serial = 1;
};

TestCa::TestCa() : impl_(std::make_unique<Impl>()) {
    auto& m = *impl_;
    m.key = new_key();
    m.cert = make_cert(m.key.get(), "parlox test CA", nullptr, m.serial++, -3600, 86400);
    add_ext(m.cert.get(), m.cert.get(), NID_basic_constraints, "critical,CA:TRUE");
    add_ext(m.cert.get(), m.cert.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
    // Derived from the public key already set in the certificate. It must exist before anything is
    // issued, because the authority key identifier of each server certificate is taken from it.
    add_ext(m.cert.get(), m.cert.get(), NID_subject_key_identifier, "hash");
    check(X509_sign(m.cert.get(), m.key.get(), EVP_sha256()) > 0, "signing the CA");
    m.ca_file = m.dir / "ca.pem";
    write_pem(m.ca_file, m.cert.get(), nullptr);
    m.server = issue({"127.0.0.1", "localhost"});
}

TestCa::~TestCa() = default;

const std::filesystem::path& TestCa::ca_file() const { return impl_->ca_file; }
const TestCa::Leaf& TestCa::server() const { return impl_->server; }

TestCa::Leaf TestCa::issue(const std::vector<std::string>& names, bool expired) {
    auto& m = *impl_;
    Key key = new_key();
    // The root took serial 1, so the constructor's server certificate gets 2 and the next one 3.
    // The serial also keeps the file names apart.
    const long serial = m.serial++;
    // An expired certificate was valid from two days ago until one day ago; a current one from an
    // hour ago until a day ahead. The first name becomes the common name, and an empty list throws
    // here.
    Cert cert = expired ? make_cert(key.get(), names.at(0), m.cert.get(), serial, -2 * 86400, -86400)
                        : make_cert(key.get(), names.at(0), m.cert.get(), serial, -3600, 86400);
    std::string san;
    for (const auto& n : names) {
        if (!san.empty()) san += ",";
        san += (is_ip(n) ? "IP:" : "DNS:") + n;
    }
    add_ext(cert.get(), m.cert.get(), NID_basic_constraints, "critical,CA:FALSE");
    add_ext(cert.get(), m.cert.get(), NID_key_usage, "critical,digitalSignature");
    add_ext(cert.get(), m.cert.get(), NID_ext_key_usage, "serverAuth");
    add_ext(cert.get(), m.cert.get(), NID_subject_alt_name, san);
    add_ext(cert.get(), m.cert.get(), NID_authority_key_identifier, "keyid:always");
    check(X509_sign(cert.get(), m.key.get(), EVP_sha256()) > 0, "signing a server certificate");
    Leaf leaf{m.dir / ("server-" + std::to_string(serial) + ".pem"), m.dir / ("server-" + std::to_string(serial) + ".key")};
    write_pem(leaf.cert_file, cert.get(), nullptr);
    write_pem(leaf.key_file, nullptr, key.get());
    return leaf;
}

}  // namespace parlox::testing
