#include "core/lifecycle/user_prompts.h"

#include "core/base/log_service.h"

namespace ombrisca {

QCoro::Task<UserPrompts::StandardFoldersAnswer> HeadlessPrompts::askStandardFolders(QStringList folders)
{
    LogService::write(QStringLiteral("[Headless] Cartelle standard scansionate: %1").arg(folders.join(QStringLiteral(", "))));
    co_return StandardFoldersAnswer::Scan;
}

QCoro::Task<UserPrompts::NewDriveDecision> HeadlessPrompts::askNewDrive(NewDrive drive)
{
    LogService::write(QStringLiteral("[Headless] Nuovo disco %1 (%2) lasciato da parte: serve la finestra per sceglierne l'uso")
                          .arg(drive.root, drive.label));
    co_return NewDriveDecision{};
}

QCoro::Task<UserPrompts::ReconnectAnswer> HeadlessPrompts::askReconnect(catalogue::Volume volume, QString driveRoot)
{
    LogService::write(QStringLiteral("[Headless] %1 riconnesso su %2: percorso automatico").arg(volume.label, driveRoot));
    co_return ReconnectAnswer::TimedOut;
}

} // namespace ombrisca
