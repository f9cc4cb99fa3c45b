/*
 * Computes a file's short content hash from bytes in memory or from a path. In-memory content is
 * cut into head and tail by quickHashBytes, and quickHashParts feeds those and the decimal size to
 * SHA-256. The path route first takes the size from the file system, then leaves the reading to
 * hashAndExif. Failures here surface as HashError, not as an empty hash.
 */
#include "core/media/content_hash.h"

#include <sys/stat.h>

#include <openssl/evp.h>

#include "core/base/file_names.h"
#include "core/media/file_probe.h"

namespace ombrisca::media {

namespace {

// Each digest byte gives two characters, high half first, so 0xa3 becomes "a3" and 20 characters
// use the first 10 bytes.
QString hexPrefix(const unsigned char *digest)
{
    static const char kHex[] = "0123456789abcdef";
    QString out(kHashHexLength, Qt::Uninitialized);
    for (int i = 0; i < kHashHexLength / 2; ++i) {
        out[2 * i] = QLatin1Char(kHex[digest[i] >> 4]);
        out[2 * i + 1] = QLatin1Char(kHex[digest[i] & 0x0f]);
    }
    return out;
}

} // namespace

QString quickHashParts(QByteArrayView head, QByteArrayView tail, qint64 size)
{
    const QByteArray sizeText = QByteArray::number(size);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digestLength = 0;
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    const bool ok = ctx && EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) == 1
                    && EVP_DigestUpdate(ctx, head.constData(), size_t(head.size())) == 1
                    && EVP_DigestUpdate(ctx, tail.constData(), size_t(tail.size())) == 1
                    && EVP_DigestUpdate(ctx, sizeText.constData(), size_t(sizeText.size())) == 1
                    && EVP_DigestFinal_ex(ctx, digest, &digestLength) == 1;
    // Freed before the throw below, so a failed digest leaks nothing; a null context is accepted.
    EVP_MD_CTX_free(ctx);
    if (!ok)
        throw HashError("SHA-256 failed");
    return hexPrefix(digest);
}

QString quickHashBytes(const QByteArray &bytes)
{
    const qint64 size = bytes.size();
    // At 131073 bytes the two 65536-byte parts leave out one middle byte; at 131072 the whole
    // content goes in as head.
    if (size > kHashWholeLimit)
        return quickHashParts(QByteArrayView(bytes).first(kHashPartBytes), QByteArrayView(bytes).last(kHashPartBytes), size);
    return quickHashParts(bytes, QByteArrayView(), size);
}

QString quickHash(const QString &path, qint64 size)
{
    return hashAndExif(path, size, false).hash;
}

QString quickHashFilePath(const QString &path)
{
    struct stat st{};
    if (::stat(encodeFileName(path).constData(), &st) != 0)
        throw HashError(QStringLiteral("%1 does not exist").arg(path).toStdString());
    // Directories, FIFOs and devices stop here, before anything tries to read them.
    if (!S_ISREG(st.st_mode))
        throw HashError(QStringLiteral("%1 is not a file").arg(path).toStdString());
    return quickHash(path, qint64(st.st_size));
}

} // namespace ombrisca::media
