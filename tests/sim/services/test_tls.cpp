/*
 * Makes a throwaway certificate authority and a server certificate signed by it, then opens HTTPS
 * servers on the resulting PEM files. The steps in create() build on each other: CA key, CA
 * certificate, its self-signature, server key, server certificate, signature by the CA, and
 * finally the three files. The CA's private key is not written out and is freed when create()
 * returns, so that CA can sign nothing later. Checked failures end in fail(), which throws, while
 * the smart pointers release keys and certificates.
 */
#include "test_tls.h"

#include <httplib.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <QDir>
#include <QFile>
#include <functional>
#include <stdexcept>
#include <string>

namespace chenglan::sim {

namespace {

[[noreturn]] void fail(const std::string& what) {
    throw std::runtime_error("test TLS: " + what);
}

struct KeyDeleter {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertDeleter {
    void operator()(X509* c) const { X509_free(c); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyDeleter>;
using CertPtr = std::unique_ptr<X509, CertDeleter>;

// P-256 keys: generated in milliseconds, unlike RSA, and accepted by curl and httplib alike.
KeyPtr new_key() {
    KeyPtr key(EVP_EC_gen("P-256"));
    if (!key) fail("key generation failed");
    return key;
}

// The value uses OpenSSL's configuration syntax, such as "critical,CA:TRUE". The context names
// issuer and subject because some values are computed from them: "hash" from the subject's public
// key, "keyid" from the issuer's key identifier. So the public key must already be set on the
// certificate.
void add_ext(X509* cert, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    if (!ext) fail("bad extension " + value);
    // The certificate takes a copy at the end of its list (-1), so the extension is still ours to
    // free.
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

CertPtr new_cert(EVP_PKEY* key, const std::string& common_name) {
    CertPtr cert(X509_new());
    if (!cert) fail("X509_new failed");
    // The field counts from zero: 2 means X.509 version 3, which extensions require.
    X509_set_version(cert.get(), 2);
    // Random serials: a CA remade in the same folder must not collide with a cached one.
    unsigned char serial[16];
    RAND_bytes(serial, sizeof serial);
    // With the top bit clear, the encoded integer needs no extra leading zero byte and fits in 16
    // bytes.
    serial[0] &= 0x7f;
    BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
    BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
    BN_free(bn);
    // Backdated an hour so a clock a little behind does not reject a fresh certificate.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    // Counted from now, not from the backdated start, so the whole span is seven days and one
    // hour.
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7L * 24 * 3600);
    X509_set_pubkey(cert.get(), key);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1,
                               0);
    return cert;
}

void write_pem(const QString& path, const std::function<int(BIO*)>& writer) {
    BIO* bio = BIO_new(BIO_s_mem());
    // BIO_free accepts null, so a failed allocation and a failed writer can share this branch.
    if (!bio || writer(bio) != 1) {
        BIO_free(bio);
        fail("PEM encoding failed");
    }
    char* data = nullptr;
    // The pointer leads into the BIO's own buffer, so the file must be written before BIO_free.
    const long len = BIO_get_mem_data(bio, &data);
    QFile f(path);
    const bool ok = f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(data, len) == len;
    BIO_free(bio);
    if (!ok) fail("cannot write " + path.toStdString());
}

}  // namespace

TestTls TestTls::create(const QString& dir, const QStringList& dns_names) {
    QDir().mkpath(dir);
    const QDir d(dir);

    KeyPtr ca_key = new_key();
    CertPtr ca = new_cert(ca_key.get(), "chenglan test CA");
    // Issuer equal to subject makes this a self-signed root.
    X509_set_issuer_name(ca.get(), X509_get_subject_name(ca.get()));
    add_ext(ca.get(), ca.get(), NID_basic_constraints, "critical,CA:TRUE");
    add_ext(ca.get(), ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
    add_ext(ca.get(), ca.get(), NID_subject_key_identifier, "hash");
    // The signature covers the finished contents, so names and extensions must be set before it.
    // X509_sign returns the signature's length, or 0 on failure.
    if (X509_sign(ca.get(), ca_key.get(), EVP_sha256()) == 0) fail("signing the CA failed");

    KeyPtr key = new_key();
    CertPtr cert = new_cert(key.get(), "127.0.0.1");
    X509_set_issuer_name(cert.get(), X509_get_subject_name(ca.get()));
    std::string san = "IP:127.0.0.1,DNS:localhost";
    for (const QString& name : dns_names) san += ",DNS:" + name.toStdString();
    add_ext(cert.get(), ca.get(), NID_subject_alt_name, san);
    add_ext(cert.get(), ca.get(), NID_basic_constraints, "critical,CA:FALSE");
    add_ext(cert.get(), ca.get(), NID_key_usage, "critical,digitalSignature,keyEncipherment");
    add_ext(cert.get(), ca.get(), NID_ext_key_usage, "serverAuth");
    // Taken from the CA's subject key identifier, which therefore has to be added to the CA first.
    add_ext(cert.get(), ca.get(), NID_authority_key_identifier, "keyid:always");
    if (X509_sign(cert.get(), ca_key.get(), EVP_sha256()) == 0) fail("signing the server failed");

    TestTls tls;
    tls.ca_file = d.filePath(QStringLiteral("test-ca.pem"));
    tls.cert_file = d.filePath(QStringLiteral("server-cert.pem"));
    tls.key_file = d.filePath(QStringLiteral("server-key.pem"));
    write_pem(tls.ca_file, [&](BIO* b) { return PEM_write_bio_X509(b, ca.get()); });
    write_pem(tls.cert_file, [&](BIO* b) { return PEM_write_bio_X509(b, cert.get()); });
    write_pem(tls.key_file, [&](BIO* b) {
        return PEM_write_bio_PrivateKey(b, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
    });
    return tls;
}

std::unique_ptr<httplib::SSLServer> make_ssl_server(const TestTls& tls) {
    auto server = std::make_unique<httplib::SSLServer>(tls.cert_file.toLocal8Bit().constData(),
                                                       tls.key_file.toLocal8Bit().constData());
    // A certificate or key that did not load shows up here, not as an exception from the
    // constructor.
    if (!server->is_valid()) fail("SSLServer rejected " + tls.cert_file.toStdString());
    return server;
}

}  // namespace chenglan::sim
