/*
 * Answers a flow's questions without a user: each method settles on a fixed answer and completes
 * without waiting for anything. Where a disk or folder is concerned it also logs what was decided.
 */
#include "core/lifecycle/user_prompts.h"

#include "core/base/log_service.h"

namespace ombrisca {

QCoro::Task<UserPrompts::StandardFoldersAnswer> AutomaticPrompts::askStandardFolders(QStringList folders)
{
    LogService::write(QStringLiteral("[Auto] Cartelle standard scansionate: %1").arg(folders.join(QStringLiteral(", "))));
    co_return StandardFoldersAnswer::Scan;
}

QCoro::Task<UserPrompts::NewDriveDecision> AutomaticPrompts::askNewDrive(NewDrive drive)
{
    LogService::write(QStringLiteral("[Auto] Nuovo disco %1 (%2) lasciato da parte: il suo uso lo sceglie l'utente")
                          .arg(drive.root, drive.label));
    // A default-constructed decision: no use is picked for the disk on the user's behalf.
    co_return NewDriveDecision{};
}

QCoro::Task<UserPrompts::ReconnectAnswer> AutomaticPrompts::askReconnect(catalogue::Volume volume, QString driveRoot)
{
    LogService::write(QStringLiteral("[Auto] %1 riconnesso su %2: percorso automatico").arg(volume.label, driveRoot));
    // The same answer as a question left to run out, so the caller needs no separate case for
    // running unattended.
    co_return ReconnectAnswer::TimedOut;
}

QCoro::Task<UserPrompts::AgreementAnswer> AutomaticPrompts::askAgreement()
{
    co_return AgreementAnswer::NotAsked;
}

} // namespace ombrisca
