#pragma once

#include <QString>
#include <QStringList>

// The commands of ombrisca-cli. Each returns the process exit code; errors go
// to stderr as "ombrisca-cli: …".

namespace ombrisca::cli {

int fail(const QString &message);

int dbInfo(const QStringList &args);
int hash(const QStringList &args);
int meta(const QStringList &args);
// Registers a folder as a volume and catalogues it; one JSON line.
int indexFolder(const QStringList &args);
// Rescans every connected volume in stored order; one JSON line each.
int scanVolumes(const QStringList &args);

} // namespace ombrisca::cli
