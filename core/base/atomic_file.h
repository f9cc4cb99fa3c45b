#pragma once

#include <QByteArray>
#include <QFileDevice>
#include <QString>

#include <optional>

namespace ombrisca {

// Writes `content` to `path` whole or not at all: under a temporary name in
// the same folder, renamed into place once complete, so a crash or a full
// disk never leaves a truncated file. With `permissions`, the file has them
// before any byte is written. The folder must exist. Returns "" on success,
// otherwise why it failed.
QString writeFileAtomically(const QString &path, const QByteArray &content,
                            std::optional<QFileDevice::Permissions> permissions = std::nullopt);

// The same, making the folder (and its parents) first when it is missing.
QString writeWholeFile(const QString &path, const QByteArray &content,
                       std::optional<QFileDevice::Permissions> permissions = std::nullopt);

} // namespace ombrisca
