#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <optional>

namespace ombrisca {

// File names on Linux are bytes, not text: most are UTF-8, some are not
// (an old camera's card, a copy from another system). A name that is not
// valid UTF-8 keeps each stray byte b as the private-use character U+EF00+b,
// so that it survives the catalogue, JSON and the log as ordinary text and
// turns back into the very same bytes for the file system. (A name that
// truly holds one of those characters has its bytes kept the same way, so
// the round trip is exact for every name.)
QString decodeFileName(QByteArrayView bytes);
QByteArray encodeFileName(const QString &name);

// The name as a person should see it: each kept byte as U+FFFD.
QString displayFileName(const QString &name);

// Whether `path` is a regular file (links followed), for names of any bytes.
bool isRegularFile(const QString &path);
// Whether anything is at `path` (links followed), for names of any bytes.
bool pathExists(const QString &path);
// `path` with every link resolved, as the file system has it; "" when it
// does not exist (QFileInfo::canonicalFilePath for names of any bytes).
QString canonicalPath(const QString &path);

// Up to `maxBytes` from the start of `path`, when it is a regular file (a
// FIFO or a device is never waited on); none when it cannot be read.
std::optional<QByteArray> readFileHead(const QString &path, qint64 maxBytes);

} // namespace ombrisca
