/*
 * Supplies the answers given when no dialog is shown, and the Italian texts that a dialog or the
 * log can use. The AutomaticPrompts methods await nothing: each runs straight through and returns
 * a constant answer, whatever its arguments say. Message texts are built in UserPrompts itself, so
 * their wording is the same wherever they appear.
 */
#include "core/volumes/user_prompts.h"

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
    // A default decision is Cancel with an empty folder.
    co_return NewDriveDecision{};
}

QCoro::Task<UserPrompts::ReconnectAnswer> AutomaticPrompts::askReconnect(catalogue::Volume volume, QString driveRoot)
{
    LogService::write(QStringLiteral("[Auto] %1 riconnesso su %2: percorso automatico").arg(volume.label, driveRoot));
    // Gives the same value as an expired countdown, so callers need no separate case for running
    // without a window.
    co_return ReconnectAnswer::TimedOut;
}

QCoro::Task<UserPrompts::AgreementAnswer> AutomaticPrompts::askAgreement()
{
    co_return AgreementAnswer::NotAsked;
}

QCoro::Task<> AutomaticPrompts::showScanErrors(ScanErrors report)
{
    // Line breaks become spaces to keep the report on one log line; a blank line in the text
    // leaves two spaces.
    LogService::write(QStringLiteral("[Auto] %1: %2").arg(report.title(), report.text().replace(QLatin1Char('\n'), QLatin1Char(' '))));
    co_return;
}

QString UserPrompts::ScanErrors::title() const
{
    return disconnected ? QStringLiteral("Disco disconnesso — scansione interrotta")
                        : QStringLiteral("Errori di lettura durante la scansione");
}

QString UserPrompts::ScanErrors::text() const
{
    // Only exactly 1 takes the singular, so 0 and 3 give "0 file non leggibili" and "3 file non
    // leggibili". Label and count are later filled in by one arg() call, so a "%2" inside a label
    // is not replaced.
    const QString n = errors == 1 ? QStringLiteral("1 file non leggibile")
                                  : QStringLiteral("%1 file non leggibili").arg(errors);
    if (disconnected)
        return QStringLiteral("Il disco \"%1\" si è disconnesso durante la scansione (%2).\n\n"
                              "I file già letti sono stati indicizzati.\n"
                              "Riconnetti il disco e riavvia la scansione per completare l'indicizzazione.")
            .arg(label, n);
    return QStringLiteral("Scansione \"%1\" completata con %2 (dispositivo non disponibile durante la lettura di "
                          "alcuni file).\n\n"
                          "I file rimanenti sono stati indicizzati correttamente.\n"
                          "Riavvia la scansione se vuoi ritentare i file saltati.")
        .arg(label, n);
}

QString UserPrompts::nothingToCopyText(qint64 phoneOnly)
{
    // Zero and negative counts both mean that no file is waiting on a phone.
    if (phoneOnly < 1)
        return QStringLiteral("Tutti i file sono già presenti sul disco backup.");
    return QStringLiteral("%1 file sono presenti solo sul dispositivo mobile — nessun file da copiare dal PC al "
                          "backup.\n\nSono già indicizzati nel DB ma il file fisico è ancora solo sul dispositivo. "
                          "Trasferiscili sul PC (via USB o sync WiFi) e riesegui la scansione per includerli nel "
                          "backup.")
        .arg(phoneOnly);
}

// This is a default body, not a pure virtual: AutomaticPrompts inherits it, and an implementation
// with a window can override it.
QCoro::Task<> UserPrompts::showNothingToCopy(qint64 phoneOnly)
{
    LogService::write(QStringLiteral("[Backup] Nessun file da copiare: %1")
                          .arg(nothingToCopyText(phoneOnly).replace(QLatin1Char('\n'), QLatin1Char(' '))));
    co_return;
}

} // namespace ombrisca
