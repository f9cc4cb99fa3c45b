/*
 * Connects the log service to the desktop: one function opens the folder that holds the log, the
 * other exports a copy, reveals it and returns its bare file name.
 */
#include "core/platform/log_files.h"

#include "core/base/log_service.h"
#include "core/platform/platform.h"

#include <QFileInfo>

namespace ombrisca::platform {

void openLogFolder()
{
    const std::optional<QString> path = LogService::logPath();
    if (!path)
        return;
    current().openFolder(QFileInfo(*path).absolutePath());
}

QString exportLogToDesktop()
{
    Platform &system = current();
    const QString destination = LogService::exportTo(system.userFolder(UserFolder::Desktop));
    system.revealFile(destination);
    return QFileInfo(destination).fileName();
}

} // namespace ombrisca::platform
