#include "core/phonelink/identity/tls_identity.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <gtest/gtest.h>

using ombrisca::phonelink::TlsCertManager;
using ombrisca::phonelink::TlsIdentity;

namespace {

QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

QByteArray openssl(const QStringList &arguments, int *exitCode = nullptr)
{
    QProcess process;
    process.start(QStringLiteral("openssl"), arguments);
    process.waitForFinished(30000);
    if (exitCode)
        *exitCode = process.exitCode();
    return process.readAllStandardOutput();
}

TEST(TlsIdentity, CreatedOnceWithTheExpectedCertificateAndKept)
{
    QTemporaryDir dir;
    const QString folder = dir.filePath(QStringLiteral("app data"));
    const TlsIdentity identity = TlsCertManager::loadOrCreate(folder);
    const QString certPath = folder + QStringLiteral("/ombrisca_cert.pem");
    const QString keyPath = folder + QStringLiteral("/ombrisca_key.pem");
    EXPECT_EQ(readFile(certPath), identity.certificatePem);
    EXPECT_EQ(readFile(keyPath), identity.privateKeyPem);
    EXPECT_EQ(QFileInfo(keyPath).permissions() & (QFile::ReadGroup | QFile::ReadOther | QFile::WriteGroup | QFile::WriteOther),
              QFileDevice::Permissions());

    // The layout: header, LF, 64-character lines joined by CR LF, LF, footer.
    const QByteArray &pem = identity.certificatePem;
    ASSERT_TRUE(pem.startsWith("-----BEGIN CERTIFICATE-----\n"));
    ASSERT_TRUE(pem.endsWith("\n-----END CERTIFICATE-----"));
    const QList<QByteArray> lines = pem.mid(28, pem.size() - 28 - 26).split('\n');
    ASSERT_GE(lines.size(), 2);
    for (int i = 0; i < lines.size(); ++i) {
        const bool last = i == lines.size() - 1;
        EXPECT_EQ(lines[i].endsWith('\r'), !last) << i;
        EXPECT_LE(lines[i].size(), last ? 64 : 65) << i;
    }
    EXPECT_TRUE(identity.privateKeyPem.startsWith("-----BEGIN RSA PRIVATE KEY-----\n"));
    EXPECT_TRUE(identity.privateKeyPem.endsWith("\n-----END RSA PRIVATE KEY-----"));

    // The certificate itself.
    BIO *bio = BIO_new_mem_buf(pem.constData(), int(pem.size()));
    X509 *cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    ASSERT_NE(cert, nullptr);
    EXPECT_EQ(X509_get_version(cert), 2);
    EXPECT_EQ(ASN1_INTEGER_get(X509_get0_serialNumber(cert)), 1);
    EXPECT_EQ(X509_get_ext_count(cert), 0);
    EXPECT_EQ(X509_get_signature_nid(cert), NID_sha256WithRSAEncryption);
    const X509_NAME *subject = X509_get_subject_name(cert);
    ASSERT_EQ(X509_NAME_entry_count(subject), 2);
    const struct
    {
        int nid;
        const char *value;
    } names[] = {{NID_commonName, "Ombrisca PC"}, {NID_organizationName, "Ombrisca"}};
    for (int i = 0; i < 2; ++i) {
        const X509_NAME_ENTRY *entry = X509_NAME_get_entry(subject, i);
        EXPECT_EQ(OBJ_obj2nid(X509_NAME_ENTRY_get_object(entry)), names[i].nid);
        const ASN1_STRING *value = X509_NAME_ENTRY_get_data(entry);
        EXPECT_EQ(ASN1_STRING_type(value), V_ASN1_PRINTABLESTRING);
        EXPECT_EQ(QByteArray(reinterpret_cast<const char *>(ASN1_STRING_get0_data(value)), ASN1_STRING_length(value)),
                  QByteArray(names[i].value));
    }
    EXPECT_EQ(X509_NAME_cmp(subject, X509_get_issuer_name(cert)), 0);
    EXPECT_EQ(ASN1_STRING_type(X509_get0_notBefore(cert)), V_ASN1_UTCTIME);
    int days = 0;
    int seconds = 0;
    ASSERT_EQ(ASN1_TIME_diff(&days, &seconds, X509_get0_notBefore(cert), X509_get0_notAfter(cert)), 1);
    EXPECT_EQ(days, 3650);
    EXPECT_EQ(seconds, 0);
    EVP_PKEY *key = X509_get0_pubkey(cert);
    EXPECT_EQ(EVP_PKEY_get_bits(key), 2048);
    X509_free(cert);

    // The fingerprint is SHA-256 of the DER, as the command-line tool sees it.
    const QByteArray der = openssl({QStringLiteral("x509"), QStringLiteral("-in"), certPath, QStringLiteral("-outform"),
                                    QStringLiteral("der")});
    ASSERT_FALSE(der.isEmpty());
    EXPECT_EQ(identity.fingerprint, QString::fromLatin1(QCryptographicHash::hash(der, QCryptographicHash::Sha256).toHex()));
    EXPECT_EQ(identity.fingerprint.size(), 64);
    int check = -1;
    openssl({QStringLiteral("rsa"), QStringLiteral("-in"), keyPath, QStringLiteral("-check"), QStringLiteral("-noout")},
            &check);
    EXPECT_EQ(check, 0);
    EXPECT_NO_THROW(TlsCertManager::serverConfiguration(identity));

    // Kept while both files exist; a missing key makes a new identity.
    EXPECT_EQ(TlsCertManager::loadOrCreate(folder).fingerprint, identity.fingerprint);
    ASSERT_TRUE(QFile::remove(keyPath));
    const TlsIdentity renewed = TlsCertManager::loadOrCreate(folder);
    EXPECT_NE(renewed.fingerprint, identity.fingerprint);
    EXPECT_TRUE(QFileInfo::exists(keyPath));
}

TEST(TlsIdentity, UnusableFilesFailTheServerContext)
{
    QTemporaryDir dir;
    for (const char *name : {"ombrisca_cert.pem", "ombrisca_key.pem"}) {
        QFile file(dir.filePath(QString::fromLatin1(name)));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("not pem");
    }
    const TlsIdentity identity = TlsCertManager::loadOrCreate(dir.path());
    EXPECT_EQ(identity.certificatePem, QByteArray("not pem"));
    EXPECT_TRUE(identity.fingerprint.isEmpty());
    EXPECT_THROW(TlsCertManager::serverConfiguration(identity), std::runtime_error);
}

} // namespace
