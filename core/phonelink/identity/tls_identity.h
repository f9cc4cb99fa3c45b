#pragma once

#include <QByteArray>
#include <QSslConfiguration>
#include <QString>

namespace ombrisca::phonelink {

// The PC's side of the phone link: a self-signed certificate made once and
// kept in the application-data folder. The phone pins it by its fingerprint,
// which the pairing QR code carries.
struct TlsIdentity
{
    QByteArray certificatePem; // exactly as stored
    QByteArray privateKeyPem;  // exactly as stored
    QString fingerprint;       // SHA-256 of the certificate's DER, 64 lowercase hex digits
};

class TlsCertManager
{
public:
    static constexpr int kValidityDays = 3650;

    // Reads "ombrisca_cert.pem" and "ombrisca_key.pem" from `appDataDir`,
    // or, when either is missing, makes a new RSA 2048 key and self-signed
    // certificate and writes both (the key readable by its owner only, each
    // under a temporary name renamed into place). Throws std::runtime_error
    // when it can neither read nor make them.
    static TlsIdentity loadOrCreate(const QString &appDataDir);

    // SHA-256 of the DER inside a PEM certificate, lowercase hex; "" when the
    // text holds no certificate.
    static QString fingerprintOf(const QByteArray &certificatePem);

    // The PEM text of a DER block: the header, a single LF, the base64 body
    // in lines of 64 characters joined by CR LF, a single LF, the footer.
    static QByteArray pem(const QByteArray &der, const char *label);

    // The server side of every TLS connection to the phone: this
    // certificate and key, no trusted roots, no client certificate asked.
    // Throws std::runtime_error when the stored files are unusable.
    static QSslConfiguration serverConfiguration(const TlsIdentity &identity);
};

} // namespace ombrisca::phonelink
