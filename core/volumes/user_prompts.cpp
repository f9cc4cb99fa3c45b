/*
 * Supplies the answers for a program with nobody to ask, and the wording that dialogs and log
 * share. AutomaticPrompts implements the questions the base class leaves abstract; the base class
 * itself answers the rest, so a front-end overrides just those it can show. The answers here come
 * at once, without waiting, and mostly leave a log line. Questions that would delete, index or
 * move something default to no, while the standard folders are scanned. The text functions build
 * strings and have no other effect.
 */
#include "core/volumes/user_prompts.h"

#include "core/base/format.h"
#include "core/base/i18n.h"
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
    // The default decision is Cancel with an empty folder, so the drive gets no role.
    co_return NewDriveDecision{};
}

QCoro::Task<UserPrompts::ReconnectAnswer> AutomaticPrompts::askReconnect(catalogue::Volume volume, QString driveRoot)
{
    LogService::write(QStringLiteral("[Auto] %1 riconnesso su %2: percorso automatico").arg(volume.label, driveRoot));
    // TimedOut, not Ignore: the caller sees the same answer as from a dialog whose countdown ran
    // out.
    co_return ReconnectAnswer::TimedOut;
}

QCoro::Task<UserPrompts::AgreementAnswer> AutomaticPrompts::askAgreement()
{
    // NotAsked is distinct from Accepted and Declined, so silence is not taken for consent or
    // refusal.
    co_return AgreementAnswer::NotAsked;
}

QCoro::Task<> AutomaticPrompts::showScanErrors(ScanErrors report)
{
    // Line breaks become spaces so that the report stays one log entry. The first error's own text
    // is not part of it.
    LogService::write(QStringLiteral("[Auto] %1: %2").arg(report.title(), report.text().replace(QLatin1Char('\n'), QLatin1Char(' '))));
    co_return;
}

QCoro::Task<bool> UserPrompts::askIndexIntroduction()
{
    LogService::write(QStringLiteral("[Indicizza] nessuno a cui chiedere la cartella: annullato"));
    // No here means the flow should not go on to pick a folder.
    co_return false;
}

QCoro::Task<std::optional<QString>> UserPrompts::chooseFolder(QString startAt)
{
    LogService::write(QStringLiteral("[Indicizza] nessuno a cui chiedere una cartella (da %1): annullato").arg(startAt));
    co_return std::nullopt;
}

QCoro::Task<std::optional<QString>> UserPrompts::askVolumeName(QString folder, QString defaultName)
{
    // The suggested name is taken as it is. The folder is there for overrides that show it beside
    // the name.
    Q_UNUSED(folder);
    co_return defaultName;
}

QCoro::Task<bool> UserPrompts::askRescanIndexedFolder(QString folder, QString label)
{
    LogService::write(QStringLiteral("[Indicizza] %1 è già il volume \"%2\": nessuno a cui chiedere, non riscansionata")
                          .arg(folder, label));
    co_return false;
}

QString UserPrompts::indexIntroductionText()
{
    return QStringLiteral("Si aprirà una finestra per scegliere la cartella da indicizzare.\n\n"
                          "• Seleziona una cartella ESISTENTE che contiene già immagini, video o documenti.\n"
                          "• Ombrisca registrerà la cartella come volume e la scansionerà.\n"
                          "• I file non vengono copiati: vengono solo aggiunti all'indice.");
}

QString UserPrompts::alreadyIndexedText(const QString &folder, const QString &label)
{
    // Both values go in with one arg call, so a place marker inside the folder's path is not
    // filled with the label.
    return QStringLiteral("La cartella «%1» è già registrata come «%2».\n\nVuoi riscansionarla?")
        .arg(argText(folder), argText(label));
}

QString UserPrompts::ScanErrors::title() const
{
    // The lost disk decides the title, whatever the number of errors.
    return disconnected ? QStringLiteral("Disco disconnesso — scansione interrotta")
                        : QStringLiteral("Errori di lettura durante la scansione");
}

QString UserPrompts::ScanErrors::text() const
{
    // The count is worded once, singular for exactly 1, and put into either message: 3 gives "3
    // file non leggibili".
    const QString n = errors == 1 ? QStringLiteral("1 file non leggibile")
                                  : QStringLiteral("%1 file non leggibili").arg(errors);
    // A lost disk means the scan stopped early, so this text asks to reconnect and scan again. The
    // other one reports a scan that reached its end but skipped files.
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
    // Zero means there is nothing left to copy; from 1 up the message explains that those files
    // must reach the PC first.
    if (phoneOnly < 1)
        return QStringLiteral("Tutti i file sono già presenti sul disco backup.");
    return QStringLiteral("%1 file sono presenti solo sul dispositivo mobile — nessun file da copiare dal PC al "
                          "backup.\n\nSono già indicizzati nel DB ma il file fisico è ancora solo sul dispositivo. "
                          "Trasferiscili sul PC (via USB o sync WiFi) e riesegui la scansione per includerli nel "
                          "backup.")
        .arg(phoneOnly);
}

QCoro::Task<> UserPrompts::showNothingToCopy(qint64 phoneOnly)
{
    // The log uses the dialog's own wording, put on one line.
    LogService::write(QStringLiteral("[Backup] Nessun file da copiare: %1")
                          .arg(nothingToCopyText(phoneOnly).replace(QLatin1Char('\n'), QLatin1Char(' '))));
    co_return;
}

QCoro::Task<UserPrompts::DeleteAnswer> UserPrompts::askDeleteSelection(int count)
{
    LogService::write(QStringLiteral("[Elimina] %1 file da eliminare: nessuno a cui chiedere, annullato").arg(count));
    // Cancel, since a deletion needs a person's choice between this PC and everywhere.
    co_return DeleteAnswer::Cancel;
}

QCoro::Task<UserPrompts::DeleteAnswer> UserPrompts::askDeleteOne(QString name)
{
    LogService::write(QStringLiteral("[Elimina] \"%1\" da eliminare: nessuno a cui chiedere, annullato").arg(name));
    co_return DeleteAnswer::Cancel;
}

QString UserPrompts::deleteOneText(const QString &name)
{
    // The language is picked before the name is filled in, so both texts must carry the %1 marker.
    return tr2("Eliminare \"%1\"?\n\nSolo PC: rimuove tutti i file fisici dal disco (C:, D:, ecc.).\nDappertutto: "
               "stesso + rimuove anche dal dispositivo alla prossima sync.",
               "Delete \"%1\"?\n\nPC only: removes all physical files from disk (C:, D:, etc.).\nEverywhere: same + "
               "removes from phone on next sync.")
        .arg(name);
}

QString UserPrompts::deleteSelectionText(int count)
{
    // The count fills %1 first; the second call then fills the two markers left, %2 and %3, with
    // the choices' labels. With 12 files the text begins "Eliminare 12 file".
    return QStringLiteral("Eliminare %1 file dal disco e da Ombrisca?\n\n%2: rimuove tutti i file fisici dal disco "
                          "(C:, D:, ecc.).\n%3: stesso + rimuove anche dal telefono alla prossima sync.")
        .arg(count)
        .arg(tr2("Solo PC", "PC only"), tr2("Dappertutto", "Everywhere"));
}

QCoro::Task<bool> UserPrompts::askDeleteFromPc(QString name)
{
    LogService::write(QStringLiteral("[Elimina] \"%1\" da eliminare: nessuno a cui chiedere, annullato").arg(name));
    co_return false;
}

QString UserPrompts::deleteFromPcText(const QString &name)
{
    return tr2("Eliminare \"%1\" dal disco del PC?\n\nIl file verrà rimosso definitivamente.",
               "Delete \"%1\" from the PC disk?\n\nThe file will be permanently removed.")
        .arg(name);
}

QCoro::Task<bool> UserPrompts::askMakeSafe(qint64 candidates, qint64 phoneOnly)
{
    // The two numbers can be filled in by separate calls because digits cannot bring in a new
    // marker.
    LogService::write(QStringLiteral("[MakeSafe] %1 file da verificare, %2 solo sul telefono: nessuno a cui chiedere, "
                                     "annullato")
                          .arg(candidates)
                          .arg(phoneOnly));
    co_return false;
}

QString UserPrompts::makeSafeQuestionText(qint64 candidates, qint64 phoneOnly)
{
    // The text grows by the parts that apply: with 0 candidates and 4 files on the phone, the
    // first paragraph is missing and the second says 4. The closing instructions are added in
    // either case.
    QString text;
    if (candidates > 0)
        text += QStringLiteral("Verranno verificati %1 file cercandoli fisicamente su tutti i volumi configurati.\n\n")
                    .arg(candidates);
    if (phoneOnly > 0)
        text += QStringLiteral("%1 risultano solo sul telefono (nessuna copia PC registrata): verranno rimossi dal "
                               "database locale e reinviati dal telefono al prossimo sync.\n\n")
                    .arg(phoneOnly);
    text += QStringLiteral("⚠ Collega tutti i dischi esterni prima di procedere: se un file è su un disco non collegato "
                           "non potrà essere verificato.\n\nPer ogni file: se già su 2+ dischi aggiorna il DB; se su 1 "
                           "solo disco lo copia sul backup; se non trovato viene segnalato.\n\n⚠ Collega tutti i "
                           "dischi esterni prima di procedere.");
    return text;
}

QCoro::Task<> UserPrompts::showFfmpegMissing(QString programFolder)
{
    LogService::write(QStringLiteral("[ThumbPreGen] FFmpeg non trovato: copia ffmpeg in %1 e riavvia").arg(programFolder));
    // Completes at once after logging; it neither looks for FFmpeg nor waits for it.
    co_return;
}

QCoro::Task<> UserPrompts::showNothingToVerify()
{
    LogService::write(QStringLiteral("[MakeSafe] Nessun file da verificare in questo momento."));
    co_return;
}

QCoro::Task<> UserPrompts::showMakeSafeResult(QString text)
{
    // The summary may span several lines, so it is flattened to keep one log entry.
    LogService::write(QStringLiteral("[MakeSafe] %1").arg(text.replace(QLatin1Char('\n'), QLatin1Char(' '))));
    co_return;
}

QString UserPrompts::makeSafeTitle()
{
    return QStringLiteral("Metti al sicuro file non ancora salvati");
}

QString UserPrompts::GeotagExtension::title() const
{
    return tr2("Applicare anche ad altre foto?", "Apply to other photos?");
}

QString UserPrompts::GeotagExtension::text() const
{
    // The name is joined on rather than passed through arg, so a percent sign in it stays as it
    // is. The text ends in a colon because the choices follow as buttons.
    return QLatin1Char('"') + name + QStringLiteral("\" posizionata.\n")
        + tr2("Estendere la stessa posizione a:", "Extend the same location to:");
}

QString UserPrompts::GeotagExtension::thisOnlyText()
{
    return tr2("Solo questa", "This one only");
}

QString UserPrompts::GeotagExtension::folderText() const
{
    // The count is turned into a string so that both values go in with one call; a folder named
    // "a%2" keeps its name. "Mare" with 5 gives: Cartella "Mare" (+5 foto).
    return QStringLiteral("Cartella \"%1\" (+%2 foto)").arg(folder, QString::number(folderCount));
}

QString UserPrompts::GeotagExtension::dayText() const
{
    // The day is shown as stored in the struct, with no date formatting here.
    return tr2("Giorno %1 (+%2 foto)", "Day %1 (+%2 photos)").arg(day, QString::number(dayCount));
}

QCoro::Task<UserPrompts::GeotagExtensionAnswer> UserPrompts::askGeotagExtension(GeotagExtension extension)
{
    // The counts are logged so that the log shows how many files were left without the position.
    LogService::write(QStringLiteral("[Geotag] \"%1\" posizionata: altre %2 nella cartella, %3 nel giorno; nessuno a "
                                     "cui chiedere, solo questa")
                          .arg(extension.name, QString::number(extension.folderCount),
                               QString::number(extension.dayCount)));
    // The files in the same folder or from the same day get no position unless someone chooses it.
    co_return GeotagExtensionAnswer::ThisOnly;
}

} // namespace ombrisca
