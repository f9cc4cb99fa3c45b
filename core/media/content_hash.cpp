#include "core/media/content_hash.h"

#include <QFile>
#include <QFileInfo>

#include <openssl/evp.h>

namespace ombrisca::media {

namespace {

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

// Reads exactly `length` bytes at `offset`, or fails.
QByteArray readExactly(QFile &file, qint64 offset, qint64 length)
{
    if (!file.seek(offset))
        throw HashError(QStringLiteral("cannot seek in %1: %2").arg(file.fileName(), file.errorString()).toStdString());
    QByteArray bytes(length, Qt::Uninitialized);
    qint64 done = 0;
    while (done < length) {
        const qint64 n = file.read(bytes.data() + done, length - done);
        if (n < 0)
            throw HashError(QStringLiteral("cannot read %1: %2").arg(file.fileName(), file.errorString()).toStdString());
        if (n == 0)
            throw HashError(QStringLiteral("%1 is shorter than %2 bytes").arg(file.fileName()).arg(offset + length).toStdString());
        done += n;
    }
    return bytes;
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
    EVP_MD_CTX_free(ctx);
    if (!ok)
        throw HashError("SHA-256 failed");
    return hexPrefix(digest);
}

QString quickHashBytes(const QByteArray &bytes)
{
    const qint64 size = bytes.size();
    if (size > kHashWholeLimit)
        return quickHashParts(QByteArrayView(bytes).first(kHashPartBytes), QByteArrayView(bytes).last(kHashPartBytes), size);
    return quickHashParts(bytes, QByteArrayView(), size);
}

QString quickHash(const QString &path, qint64 size)
{
    if (size < 0)
        throw HashError(QStringLiteral("negative size for %1").arg(path).toStdString());
    // Opening a FIFO would wait for a writer forever.
    const QFileInfo info(path);
    if (!info.exists())
        throw HashError(QStringLiteral("%1 does not exist").arg(path).toStdString());
    if (!info.isFile())
        throw HashError(QStringLiteral("%1 is not a regular file").arg(path).toStdString());
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw HashError(QStringLiteral("cannot open %1: %2").arg(path, file.errorString()).toStdString());
    if (size > kHashWholeLimit) {
        const QByteArray head = readExactly(file, 0, kHashPartBytes);
        const QByteArray tail = readExactly(file, size - kHashPartBytes, kHashPartBytes);
        return quickHashParts(head, tail, size);
    }
    return quickHashParts(readExactly(file, 0, size), QByteArrayView(), size);
}

QString quickHashFilePath(const QString &path)
{
    const QFileInfo info(path);
    if (!info.exists())
        throw HashError(QStringLiteral("%1 does not exist").arg(path).toStdString());
    if (!info.isFile())
        throw HashError(QStringLiteral("%1 is not a file").arg(path).toStdString());
    return quickHash(path, info.size());
}

} // namespace ombrisca::media
