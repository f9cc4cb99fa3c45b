#pragma once

#include <QString>
#include <QStringList>

#include <optional>

#include <qcoro/qcorotask.h>

#include "core/catalogue/records.h"

namespace ombrisca {

// The questions the program asks the user in the middle of a flow. The window
// answers with dialogs; the headless program answers by a fixed rule and logs
// it; tests script the answers. Every method may wait as long as the user
// takes; callers serialise volume questions through the volume dialog queue.
class UserPrompts
{
public:
    virtual ~UserPrompts() = default;

    // The system drive's standard folders were found and are not volumes yet.
    enum class StandardFoldersAnswer { Skip, BrowseOtherFolder, Scan };
    virtual QCoro::Task<StandardFoldersAnswer> askStandardFolders(QStringList folders) = 0;

    // A drive seen for the first time.
    struct NewDrive
    {
        QString root;
        QString label;
        QString serial;
        qint64 totalBytes = 0;
        qint64 freeBytes = 0;
        int type = 0;
    };
    enum class NewDriveAnswer { Cancel, Ignore, SafetyCopy, MainArchive, Index, ImportHere };
    struct NewDriveDecision
    {
        NewDriveAnswer answer = NewDriveAnswer::Cancel;
        QString folder; // the folder chosen for SafetyCopy and MainArchive
    };
    virtual QCoro::Task<NewDriveDecision> askNewDrive(NewDrive drive) = 0;

    // A known removable or network drive came back. TimedOut is the answer
    // when nobody chose within the dialog's countdown; Ignore also when the
    // dialog went away without a choice.
    enum class ReconnectAnswer { BackupOnly, ScanAndCopy, Ignore, Options, TimedOut };
    virtual QCoro::Task<ReconnectAnswer> askReconnect(catalogue::Volume volume, QString driveRoot) = 0;

    // Indexing a folder the user picks. First what will happen (true: go
    // on and pick the folder), then the folder itself (none: no choice),
    // then the new volume's name, shown with the folder (none: cancelled;
    // the text as typed otherwise), or, for a folder that is a volume
    // already, whether to scan it again. Nobody to ask: nothing is indexed.
    virtual QCoro::Task<bool> askIndexIntroduction();
    virtual QCoro::Task<std::optional<QString>> chooseFolder(QString startAt);
    virtual QCoro::Task<std::optional<QString>> askVolumeName(QString folder, QString defaultName);
    virtual QCoro::Task<bool> askRescanIndexedFolder(QString folder, QString label);
    static QString indexIntroductionText();
    static QString alreadyIndexedText(const QString &folder, const QString &label);

    // A scan ended with files it could not read (or lost its disk). Only
    // tells; completes when the message has been put up, not read.
    struct ScanErrors
    {
        QString label; // the volume's label, or its folder
        int errors = 0;
        bool disconnected = false;
        QString firstError;

        // The message's title and text (Italian only).
        QString title() const;
        QString text() const;
    };
    virtual QCoro::Task<> showScanErrors(ScanErrors report) = 0;

    // The end-user agreement, on first use. NotAsked where nobody can read
    // it (no window): nothing is recorded and start-up goes on.
    enum class AgreementAnswer { NotAsked, Accepted, Declined };
    virtual QCoro::Task<AgreementAnswer> askAgreement() = 0;

    // Before every volume is scanned: true to look at all files again, false
    // to find new files only, none to scan nothing. Left alone, the question
    // answers false by itself; so does a program without a window.
    virtual QCoro::Task<std::optional<bool>> askScanMode() { co_return false; }

    // A backup found nothing to copy: every file is on the disk already, or
    // `phoneOnly` files are only on a phone and must reach the PC first.
    // The text is nothingToCopyText(); a program without a window logs it.
    virtual QCoro::Task<> showNothingToCopy(qint64 phoneOnly);
    static QString nothingToCopyText(qint64 phoneOnly);

    // Deleting the selected files from this PC only, or everywhere (the
    // phone and the backup disks follow). Nobody to ask: Cancel.
    enum class DeleteAnswer { Cancel, PcOnly, Everywhere };
    virtual QCoro::Task<DeleteAnswer> askDeleteSelection(int count);
    static QString deleteSelectionText(int count);
    // The same question for one file, by its name (a tile's "Remove from
    // Ombrisca"). Nobody to ask: Cancel.
    virtual QCoro::Task<DeleteAnswer> askDeleteOne(QString name);
    static QString deleteOneText(const QString &name);
    // Deleting one file from this PC's disk, for good. Nobody to ask: no.
    virtual QCoro::Task<bool> askDeleteFromPc(QString name);
    static QString deleteFromPcText(const QString &name);

    // Before the make-safe procedure: `candidates` files to look for on the
    // disks, `phoneOnly` files known only from a phone to forget. Nobody to
    // ask: no.
    virtual QCoro::Task<bool> askMakeSafe(qint64 candidates, qint64 phoneOnly);
    static QString makeSafeQuestionText(qint64 candidates, qint64 phoneOnly);
    // The procedure had nothing to look at.
    virtual QCoro::Task<> showNothingToVerify();
    // How it went (the text is the procedure's own summary). Completes once
    // the message is up, not when it is read.
    virtual QCoro::Task<> showMakeSafeResult(QString text);
    static QString makeSafeTitle();

    // A file was placed on the map, and other files without a position lie
    // in its folder or were taken on its day: give them the same position?
    // Nobody to ask: this one only.
    struct GeotagExtension
    {
        QString name;      // the file just placed
        QString folder;    // its folder, as stored
        qint64 folderCount = 0;
        QString day;       // its day, YYYY-MM-DD
        qint64 dayCount = 0;

        QString title() const;
        QString text() const;
        // The buttons, in this order; the folder's only with a folder count,
        // the day's only with a day count.
        static QString thisOnlyText();
        QString folderText() const;
        QString dayText() const;
    };
    enum class GeotagExtensionAnswer { ThisOnly, Folder, Day };
    virtual QCoro::Task<GeotagExtensionAnswer> askGeotagExtension(GeotagExtension extension);

    // Once per installation: thumbnails of videos and HEIC photos need
    // FFmpeg, to be copied into `programFolder`. By default only logged.
    virtual QCoro::Task<> showFfmpegMissing(QString programFolder);
    // Before a thumbnail run the user asked for, which may take hours:
    // whether to start it. Yes by default.
    virtual QCoro::Task<bool> askStartThumbnails() { co_return true; }
};

// Answers by a fixed rule, logged: the standard folders of the user's own
// filesystem are catalogued; other new drives are left alone (what they are
// for is the user's choice); a known drive that comes back follows the
// automatic path, as when the dialog's countdown runs out; the agreement is
// not asked; scan errors go to the log; no folder is indexed. The program
// without a window answers this way, and so does the window for the system
// drive's standard folders.
class AutomaticPrompts : public UserPrompts
{
public:
    QCoro::Task<StandardFoldersAnswer> askStandardFolders(QStringList folders) override;
    QCoro::Task<NewDriveDecision> askNewDrive(NewDrive drive) override;
    QCoro::Task<ReconnectAnswer> askReconnect(catalogue::Volume volume, QString driveRoot) override;
    QCoro::Task<AgreementAnswer> askAgreement() override;
    QCoro::Task<> showScanErrors(ScanErrors report) override;
};

} // namespace ombrisca
