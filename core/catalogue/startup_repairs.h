#pragma once

#include <QDateTime>
#include <QString>

#include <qcoro/qcorotask.h>

#include "core/base/database.h"
#include "core/base/db_prefs.h"
#include "core/catalogue/paths.h"

#include <functional>
#include <optional>

// One-shot corrections of catalogues written by earlier versions of the
// program (and of catalogues carried over from Windows). Each repair is
// guarded by its own setting or flag file and does nothing once that is set,
// so it runs on the first start after an update and never again.
namespace ombrisca::catalogue {

// The capture time in a file's name ("IMG_20190704_181500.jpg",
// "2019-07-04 18-15-00.png"), checked against `now`; none when there is no
// valid one.
std::optional<QDateTime> migrPcDateFromName(const QString &name, const QDateTime &now);
// Calendar fields as local time: years 2000 to next year, months 1-12, days
// 1-31 (rolled over like a calendar), never after `now`.
std::optional<QDateTime> migrPcDateValidate(int year, int month, int day, int hour, int minute, int second,
                                            const QDateTime &now);

struct RepairInputs
{
    Database &db;
    DbPrefs &prefs;
    // Where connected volumes are now (empty early in the start-up).
    const paths::VolumeRoots &roots;
    // Where the flag file of the volume unification goes.
    QString appDataDir;
    // The MP4 creation time of a video file, none when it has none.
    std::function<std::optional<QDateTime>(const QString &path)> mp4CreationTime;
    // The content hash of a file of `size` bytes, "" when it cannot be read.
    std::function<QString(const QString &path, qint64 size)> contentHash;
    // The Windows profile folder ("C:\Users\anna") of a catalogue carried
    // over from Windows; none on this system unless USERPROFILE says it.
    std::optional<QString> windowsProfile;
    std::function<QDateTime()> now = [] { return QDateTime::currentDateTime(); };
};

class StartupRepairs
{
public:
    // The catalogue file's settings key of the content-hash definition.
    static constexpr const char *kHashVersion = "3";
    static constexpr const char *kUnifiedFlagFile = "unified_c_volumes.flag";

    explicit StartupRepairs(RepairInputs inputs) : m_in(std::move(inputs)) {}

    // The six that run before the map and the servers, in order. The ones
    // that do not catch their errors end the start-up by throwing, their
    // guard unset.
    QCoro::Task<> runBeforeMap();

    QCoro::Task<> migrateHashVersionIfNeeded();
    QCoro::Task<> migrateGeotagSyncBump();
    QCoro::Task<> migrateZeroGpsToNull();
    QCoro::Task<> migrateCreatedAtFromFilenames();
    QCoro::Task<> migrateMediaTypeToInt();
    QCoro::Task<> migrateFixPhoneCopiesMissing();
    // After the tray.
    QCoro::Task<> migrateStripDriveLetters();
    // The volume chain: unification before the deduplication of volumes,
    // the other three after it. None of them throws.
    QCoro::Task<> migrateUnifyInternalVolumes();
    QCoro::Task<> cleanupDuplicateVolumeCopies();
    QCoro::Task<> migrateFixAbsoluteBackupPaths();
    QCoro::Task<> migrateRemovePhantomPhoneCopies();

private:
    QCoro::Task<bool> guardSet(const char *key);
    // A copy of the catalogue file beside it before a repair deletes rows,
    // so a wrong guard never silently takes the user's tags and titles.
    QCoro::Task<> keepCopyBefore(const char *repair);
    // Whether the stored hashes are this program's: some files on disk hash
    // to them. None when no file could be checked.
    QCoro::Task<std::optional<bool>> storedHashesAreCurrent();

    RepairInputs m_in;
};

} // namespace ombrisca::catalogue
