#pragma once

#include <QList>
#include <QObject>
#include <QString>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>

#include "core/base/async.h"
#include "core/catalogue/records.h"
#include "core/volumes/volume_context.h"

namespace ombrisca::volumes {
class VolumeScanner;
}

namespace ombrisca::safety {

// The folder of the archive a file of this extension (lower case, with the
// dot) is imported into: Pictures, Videos or Documents; "" for anything
// else, which is not imported.
QString importTypeFolder(const QString &extension);

// What the window asks while an import is being set up, and the progress
// dialog it shows while it runs. A program without a window never asks:
// it imports a given folder into a given volume.
class UsbImportPrompts
{
public:
    virtual ~UsbImportPrompts() = default;

    // The map gives way to the dialogs (and comes back after them).
    virtual QCoro::Task<> setMapHidden(bool hidden) = 0;
    // The introduction: true to go on and pick a folder.
    virtual QCoro::Task<bool> askIntroduction() = 0;
    // The folder to import; none when the picker was closed.
    virtual QCoro::Task<std::optional<QString>> pickSourceFolder() = 0;
    // There is no archive volume to import into.
    virtual QCoro::Task<> showNoArchive() = 0;
    // Which of several archive volumes; none when nothing was chosen.
    virtual QCoro::Task<std::optional<qint64>> chooseVolume(QList<catalogue::Volume> volumes) = 0;
    // The progress dialog: opened before the files are listed, closed (if
    // still open) when the copying ends. It shows the import's status and
    // its "Annulla" calls UsbImport::cancel() and closes it.
    virtual void openProgress() = 0;
    virtual void closeProgress() = 0;
};

// How an import went.
struct UsbImportResult
{
    enum class Outcome {
        Done,         // the files were gone through (some may have failed)
        NotStarted,   // the user went no further than the dialogs
        NoArchive,    // no archive volume is registered
        NotConnected, // the chosen archive is not connected now
        NoSuchVolume, // the volume given is not an archive volume
        ListingFailed,
        Stopped,      // a failure that is not one file's ended the copying
        Busy,         // another import is running
    };
    Outcome outcome = Outcome::Done;
    qint64 volumeId = 0;
    QString destination; // the archive's absolute scan folder
    qint64 found = 0;
    qint64 copied = 0;
    qint64 skipped = 0;
    qint64 errors = 0;
    bool cancelled = false;
    QString error;      // why it stopped, for the outcomes that say so
    int scanAdded = 0;  // catalogue items written by the scan after it
    double copySeconds = 0; // the listing, the checks and the copies
};

// Copies the photos, videos and documents of a folder (a camera card, a
// stick) into an archive volume, sorted into Pictures, Videos and
// Documents below its scan folder with the folders they had on the card,
// then scans the archive so that they enter the catalogue.
//
// A file already in the archive (same size and same content) is skipped. A
// different file under the same name is left alone and the new one takes
// the next free name ("IMG_0001 (1).JPG"). Each copy is written under a
// temporary name and renamed into place once it is whole and on the disk,
// so a pulled card or a full disk never leaves a cut file under a real
// name.
//
// Main thread only.
class UsbImport : public QObject
{
    Q_OBJECT
public:
    static constexpr int kStatusEvery = 10;
    static constexpr int kErrorPauseMs = 3'000;
    static constexpr int kBadgeClearMs = 8'000;

    UsbImport(volumes::VolumeContext context, volumes::VolumeScanner &scanner, QObject *parent = nullptr);

    // The whole action from the window: the introduction and the folder
    // picker (unless `preselectedSource` is given, as from the drive
    // dialog), the choice of the archive, the copies behind the progress
    // dialog, then the scan and the pins.
    QCoro::Task<UsbImportResult> importFromUsb(std::optional<QString> preselectedSource = std::nullopt);

    // The same without dialogs: `source` into the archive volume `volumeId`
    // (the only archive when none is given).
    QCoro::Task<UsbImportResult> importFolder(QString source, std::optional<qint64> volumeId = std::nullopt);

    // The archive volumes: watched, with a scan folder, not backup volumes.
    QCoro::Task<QList<catalogue::Volume>> archiveVolumes();

    // Stops after the file being copied; no scan follows.
    void cancel();
    bool running() const { return m_running; }
    // What the progress dialog shows.
    const QString &status() const { return m_status; }

    void setPrompts(UsbImportPrompts *prompts) { m_prompts = prompts; }
    // The top bar's import badge ("📥 …"); none clears it.
    std::function<void(std::optional<QString>)> setBadge;
    // Tests: the pause after a failure that stops the copying, and a look
    // at each file once it has been handled (index from 0).
    int errorPauseMs = kErrorPauseMs;
    std::function<void(qint64 index)> afterFile;

Q_SIGNALS:
    void statusChanged(const QString &text);
    // A short message for the user (the archive is not connected).
    void message(const QString &text);

private:
    QCoro::Task<UsbImportResult> copyAndScan(QString source, catalogue::Volume volume,
                                             std::function<QCoro::Task<>()> copyingOver);
    QCoro::Task<> copyFiles(QString source, QString base, UsbImportResult &result);
    void updateStatus(const QString &text);
    void badge(std::optional<QString> text);

    volumes::VolumeContext m_ctx;
    volumes::VolumeScanner &m_scanner;
    UsbImportPrompts *m_prompts = nullptr;
    std::shared_ptr<std::atomic<bool>> m_cancel = std::make_shared<std::atomic<bool>>(false);
    bool m_running = false;
    QString m_status;
    int m_badgeGeneration = 0;
};

} // namespace ombrisca::safety
