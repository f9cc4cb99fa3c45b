/*
 * Finds when an MP4-family video was created by searching its first bytes for the `mvhd` mark
 * instead of walking the boxes. readMp4CreationTime() filters by extension, reads the head of the
 * file and hands it to mp4CreationTimeFromBytes(), which can also be given bytes a caller already
 * holds. A time that is zero or out of range gives none.
 */
#include "core/media/mp4_time.h"


#include <cstring>

#include "core/base/file_names.h"
#include "core/media/file_types.h"

namespace ombrisca::media {

namespace {

// Seconds between 1904-01-01 (the MP4 epoch) and 1970-01-01, in ms.
constexpr qint64 kMp4EpochOffsetMs = 2'082'844'800'000LL;

quint64 bigEndian(const unsigned char *p, int bytes)
{
    quint64 value = 0;
    for (int i = 0; i < bytes; ++i)
        value = (value << 8) | p[i];
    return value;
}

} // namespace

std::optional<QDateTime> mp4CreationTimeFromBytes(const QByteArray &head)
{
    const auto *data = reinterpret_cast<const unsigned char *>(head.constData());
    const qsizetype n = head.size();
    // The furthest byte read is i + 15, so stopping 24 short of the end stays inside the buffer.
    // The size is signed: with fewer than 25 bytes the loop does not run.
    for (qsizetype i = 0; i < n - 24; ++i) {
        if (std::memcmp(data + i, "mvhd", 4) != 0)
            continue;
        const unsigned char version = data[i + 4];
        quint64 seconds = 0;
        if (version == 0)
            seconds = bigEndian(data + i + 8, 4);
        else if (version == 1)
            seconds = bigEndian(data + i + 8, 8);
        else
            continue;
        if (seconds == 0)
            return std::nullopt;
        // A 64-bit time this large is garbage, not a date.
        if (seconds > quint64(1) << 40)
            return std::nullopt;
        // 3645000000 seconds become 1562155200000 ms, noon UTC on 3 July 2019. The bound above
        // keeps the multiplication within 64 bits.
        const qint64 ms = qint64(seconds) * 1000 - kMp4EpochOffsetMs;
        const QDateTime when = QDateTime::fromMSecsSinceEpoch(ms).toLocalTime();
        if (when.date().year() <= 1999)
            return std::nullopt;
        if (when > QDateTime::currentDateTime().addSecs(24 * 3600))
            return std::nullopt;
        return when;
    }
    return std::nullopt;
}

bool hasMp4Extension(const QString &path)
{
    static const QStringList kExtensions = {QStringLiteral("mp4"), QStringLiteral("mov"), QStringLiteral("m4v"),
                                            QStringLiteral("3gp")};
    return kExtensions.contains(FileTypes::extensionOf(path));
}

std::optional<QDateTime> readMp4CreationTime(const QString &path)
{
    if (!hasMp4Extension(path))
        return std::nullopt;
    // Only regular files: a FIFO is not waited on.
    const auto head = readFileHead(path, kMp4HeadBytes);
    if (!head || head->isEmpty())
        return std::nullopt;
    return mp4CreationTimeFromBytes(*head);
}

} // namespace ombrisca::media
