/*
 * Supplies the certificate and key that the PC uses as TLS server. loadOrCreate reads the stored
 * PEM pair or builds, signs and stores a new one, and serverConfiguration turns that pair into
 * Qt's TLS settings. OpenSSL makes the objects, derOf and pem turn them into text, and
 * fingerprintOf hashes the certificate back out of that text. Failures inside the helpers end in
 * fail(), which throws, so a caller never receives a half-made identity.
 */
#include "core/phonelink/identity/tls_identity.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSslCertificate>
#include <QSslCipher>
#include <QSslKey>

#include "core/base/atomic_file.h"
#include "core/phonelink/transport/tls_socket.h"

#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <memory>
#include <stdexcept>

namespace ombrisca::phonelink {

namespace {

// Lets unique_ptr release OpenSSL objects through their own free function, also when fail() throws
// halfway through.
template<typename T, void (*Free)(T *)>
struct Deleter
{
    void operator()(T *p) const { Free(p); }
};
using PKey = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using Cert = std::unique_ptr<X509, Deleter<X509, X509_free>>;

// Marked noreturn because callers go on without a return of their own after a failed check.
[[noreturn]] void fail(const char *what)
{
    throw std::runtime_error(std::string("TLS identity: ") + what);
}

// PrintableString holds only these; anything else is written as UTF8String.
bool isPrintable(const QByteArray &text)
{
    for (const char c : text) {
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')
                        || QByteArrayView(" '()+,-./:=?").contains(c);
        if (!ok)
            return false;
    }
    return true;
}

// Adds one field at the end of the name (-1), as a separate component of its own (0).
void addName(X509_NAME *name, const char *field, const QString &value)
{
    const QByteArray utf8 = value.toUtf8();
    const int type = isPrintable(utf8) ? V_ASN1_PRINTABLESTRING : V_ASN1_UTF8STRING;
    if (X509_NAME_add_entry_by_txt(name, field, type, reinterpret_cast<const unsigned char *>(utf8.constData()),
                                   int(utf8.size()), -1, 0)
        != 1)
        fail("cannot set the certificate name");
}

// The DER bytes of an OpenSSL object through its i2d function (for an RSA
// key that is PKCS#1 RSAPrivateKey, its "traditional" encoding).
template<typename T>
QByteArray derOf(const T *object, int (*encode)(const T *, unsigned char **))
{
    // The first call, with no buffer, only measures. The second moves the pointer it is given past
    // the bytes written, so it gets a copy and der keeps its start.
    const int length = encode(object, nullptr);
    if (length <= 0)
        fail("cannot encode the certificate or its key");
    QByteArray der(length, Qt::Uninitialized);
    auto *out = reinterpret_cast<unsigned char *>(der.data());
    encode(object, &out);
    return der;
}

// An empty result from writeFileAtomically means success; anything else becomes an exception.
void writeWhole(const QString &path, const QByteArray &content, QFileDevice::Permissions permissions)
{
    // The permissions are set before any byte is written: a key must never
    // be readable by others, not even for a moment.
    if (!writeFileAtomically(path, content, permissions).isEmpty())
        fail("cannot write its files");
}

} // namespace

QByteArray TlsCertManager::pem(const QByteArray &der, const char *label)
{
    const QByteArray body = der.toBase64();
    QByteArray text = QByteArray("-----BEGIN ") + label + "-----\n";
    // The line break goes before each line but the first, so none trails the body: 100 bytes of
    // DER make 136 characters, in lines of 64, 64 and 8.
    for (qsizetype at = 0; at < body.size(); at += 64) {
        if (at > 0)
            text += "\r\n";
        text += body.mid(at, 64);
    }
    text += QByteArray("\n-----END ") + label + "-----";
    return text;
}

// Hashes the decoded DER and not the text, so line endings in the PEM do not change the result.
QString TlsCertManager::fingerprintOf(const QByteArray &certificatePem)
{
    const qsizetype begin = certificatePem.indexOf("-----BEGIN CERTIFICATE-----");
    const qsizetype end = certificatePem.indexOf("-----END CERTIFICATE-----");
    if (begin < 0 || end < 0 || end < begin)
        return QString();
    // 27 is the length of the BEGIN line, so body holds just what lies between the two markers.
    QByteArray body = certificatePem.mid(begin + 27, end - begin - 27);
    // The strict decoding below rejects characters outside the Base64 alphabet, so line breaks and
    // spaces have to go first.
    body.replace("\r", "").replace("\n", "").replace(" ", "");
    const auto decoded = QByteArray::fromBase64Encoding(body, QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded || decoded.decoded.isEmpty())
        return QString();
    return QString::fromLatin1(QCryptographicHash::hash(decoded.decoded, QCryptographicHash::Sha256).toHex());
}

TlsIdentity TlsCertManager::loadOrCreate(const QString &appDataDir)
{
    const QDir dir(appDataDir);
    const QString certPath = dir.filePath(QStringLiteral("ombrisca_cert.pem"));
    const QString keyPath = dir.filePath(QStringLiteral("ombrisca_key.pem"));
    // The two files count only as a pair: when one is missing, both are made anew, and the
    // fingerprint changes with them.
    if (QFileInfo::exists(certPath) && QFileInfo::exists(keyPath)) {
        QFile cert(certPath);
        QFile key(keyPath);
        if (!cert.open(QIODevice::ReadOnly) || !key.open(QIODevice::ReadOnly))
            fail("cannot read its files");
        // The text is taken as it stands; whether Qt can use it is found out in
        // serverConfiguration, which throws if not.
        TlsIdentity identity{cert.readAll(), key.readAll(), QString()};
        identity.fingerprint = fingerprintOf(identity.certificatePem);
        return identity;
    }

    PKey key(EVP_RSA_gen(2048)); // public exponent 65537
    if (!key)
        fail("cannot make an RSA key");
    Cert cert(X509_new());
    // Version numbers are stored from zero, so 2 means X.509 v3.
    if (!cert || X509_set_version(cert.get(), 2) != 1 || ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1) != 1)
        fail("cannot make the certificate");
    // This name belongs to the certificate and is edited in place, not freed here. Using it as
    // issuer too makes the certificate self-signed. Signing comes last, since a later change to
    // the signed fields would invalidate the signature. The validity is 3650 × 86400 = 315,360,000
    // seconds, which fits a 32-bit long.
    X509_NAME *name = X509_get_subject_name(cert.get());
    addName(name, "CN", QStringLiteral("Ombrisca PC"));
    addName(name, "O", QStringLiteral("Ombrisca"));
    // Dates before 2050 are written as UTCTime.
    if (X509_set_issuer_name(cert.get(), name) != 1 || !X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0)
        || !X509_gmtime_adj(X509_getm_notAfter(cert.get()), long(kValidityDays) * 86400)
        || X509_set_pubkey(cert.get(), key.get()) != 1 || X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0)
        fail("cannot sign the certificate");

    // The label has to match the encoding: "RSA PRIVATE KEY" announces PKCS#1, whereas PKCS#8 goes
    // under "PRIVATE KEY".
    TlsIdentity identity{pem(derOf<X509>(cert.get(), i2d_X509), "CERTIFICATE"),
                         pem(derOf<EVP_PKEY>(key.get(), i2d_PrivateKey), "RSA PRIVATE KEY"), QString()};
    if (!QDir().mkpath(appDataDir))
        fail("cannot create its folder");
    writeWhole(certPath, identity.certificatePem, QFileDevice::ReadOwner | QFileDevice::WriteOwner
                                                     | QFileDevice::ReadGroup | QFileDevice::ReadOther);
    writeWhole(keyPath, identity.privateKeyPem, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    // Computed from the same PEM text that was stored, so a later load gives the same fingerprint.
    identity.fingerprint = fingerprintOf(identity.certificatePem);
    return identity;
}

QSslConfiguration TlsCertManager::serverConfiguration(const TlsIdentity &identity)
{
    // Qt's constructors do not throw on bad PEM; they leave a null object, hence the checks below.
    const QSslCertificate certificate(identity.certificatePem, QSsl::Pem);
    const QSslKey key(identity.privateKeyPem, QSsl::Rsa, QSsl::Pem, QSsl::PrivateKey);
    if (certificate.isNull())
        fail("the certificate file cannot be used");
    if (key.isNull())
        fail("the key file cannot be used");
    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    configuration.setLocalCertificate(certificate);
    configuration.setPrivateKey(key);
    configuration.setCaCertificates({});
    configuration.setPeerVerifyMode(QSslSocket::VerifyNone);
    // Keeps Qt's order among the suites that isAcceptedSuite lets through; the others are never
    // offered.
    QList<QSslCipher> suites;
    for (const QSslCipher &suite : QSslConfiguration::supportedCiphers()) {
        if (transport::isAcceptedSuite(suite.name()))
            suites << suite;
    }
    configuration.setCiphers(suites);
    return configuration;
}

} // namespace ombrisca::phonelink
