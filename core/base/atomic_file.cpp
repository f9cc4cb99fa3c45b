#include "core/base/atomic_file.h"

#include <QDir>
#include <QFileInfo>
#include <QSaveFile>

namespace ombrisca {

QString writeFileAtomically(const QString &path, const QByteArray &content,
                            std::optional<QFileDevice::Permissions> permissions)
{
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return file.errorString();
    if (permissions && !file.setPermissions(*permissions))
        return file.errorString();
    if (file.write(content) != content.size() || !file.commit())
        return file.errorString();
    return QString();
}

QString writeWholeFile(const QString &path, const QByteArray &content,
                       std::optional<QFileDevice::Permissions> permissions)
{
    const QString folder = QFileInfo(path).absolutePath();
    if (!QDir().mkpath(folder))
        return QStringLiteral("cannot create %1").arg(folder);
    return writeFileAtomically(path, content, permissions);
}

} // namespace ombrisca
