#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <stdexcept>

// The content hash that names a file everywhere, also on the wire to the
// phone: the first 20 lowercase hex characters of SHA-256 over the file's
// first and last 64 KiB (the whole file when it is at most 128 KiB) followed
// by its size in decimal ASCII. Every constant here is shared with the phone
// app; changing one splits the catalogue from the phone.

namespace ombrisca::media {

inline constexpr qint64 kHashPartBytes = 65'536;
inline constexpr qint64 kHashWholeLimit = 131'072;
inline constexpr int kHashHexLength = 20;

// A file that could not be read whole: there is never a partial hash.
class HashError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

// For a file whose size the caller already knows; that size is what is
// hashed, and a file that turns out shorter fails.
QString quickHash(const QString &path, qint64 size);

// For a file by path alone. Depends on nothing but its argument, so it can
// run on any thread.
QString quickHashFilePath(const QString &path);

// For content already in memory.
QString quickHashBytes(const QByteArray &bytes);

// The hash of the parts already read: `head` is the whole content when size
// is at most 128 KiB, else its first 64 KiB, and `tail` the last 64 KiB.
QString quickHashParts(QByteArrayView head, QByteArrayView tail, qint64 size);

} // namespace ombrisca::media
