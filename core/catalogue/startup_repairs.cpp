/*
 * Corrects an existing catalogue once per repair: a repair returns if its guard is set, otherwise
 * changes rows through the repair queries and then records the guard. The code here decides which
 * rows change, what is logged and whether the guard is written, while the queries do the database
 * work. Capture times read from file names pass through a pattern match and then a calendar check
 * before the created_at repair uses them. The hash reset and the removals of duplicate and phantom
 * copies first put a copy of the catalogue beside it. Errors either pass to the caller with the
 * guard unset or are caught and logged, and the repairs differ in whether a caught error still
 * sets the guard.
 */
#include "core/catalogue/startup_repairs.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include "core/base/async.h"
#include "core/base/atomic_file.h"
#include "core/base/format.h"
#include "core/base/log_service.h"
#include "core/catalogue/codes.h"
#include "core/catalogue/repair_queries.h"

namespace ombrisca::catalogue {

namespace q = repair_queries;

namespace {

// 90 days of 86,400,000 ms each. It is the window before now in which a created_at is doubted when
// the name has a date pattern but no valid date.
constexpr qint64 kNinetyDaysMs = 7'776'000'000;
// Upper bound on the rows whose files may be hashed to judge the stored hashes, so the check stays
// short on a large catalogue.
constexpr int kHashSamples = 20;

const QRegularExpression &compactDatePattern()
{
    // Eight digits, "_" or "-", then six digits. The first group demands the start of the name or
    // a non-digit, so the tail of a longer number is not taken for a date. Nothing is demanded
    // after the six digits, so "20210102_030405678" still gives 030405.
    static const QRegularExpression re(QStringLiteral("(?:^|[^0-9])(\\d{8})[_\\-](\\d{6})"));
    return re;
}

const QRegularExpression &dashedDatePattern()
{
    // The six groups are year, month, day, hour, minute and second, the order in which
    // migrPcDateFromName passes them on. Colons in the time do not match.
    static const QRegularExpression re(QStringLiteral("(\\d{4})-(\\d{2})-(\\d{2})[_\\-T ](\\d{2})-(\\d{2})-(\\d{2})"));
    return re;
}

// Only gets digits captured by the two patterns, four at most, so the conversion neither fails nor
// overflows.
int number(QStringView digits)
{
    return digits.toInt();
}

QString errorText(const std::exception &e)
{
    return QString::fromUtf8(e.what());
}

// "E:\Photos" → "\Photos"; none stays none.
QVariant withoutDriveLetter(const std::optional<QString> &text)
{
    // The null QVariant stands for a folder that is not set; migrateStripDriveLetters compares it
    // with the old optional to see whether anything changed.
    if (!text)
        return QVariant();
    return paths::hasDriveLetter(*text) ? QVariant(text->mid(2)) : QVariant(*text);
}

} // namespace

// Turns digits that merely look like a date into a time or nothing. Year, month and day are
// range-checked, while hour, minute and second are not: they are summed into seconds and carried
// into the date.
std::optional<QDateTime> migrPcDateValidate(int year, int month, int day, int hour, int minute, int second,
                                            const QDateTime &now)
{
    if (year <= 1999 || year > now.date().year() + 1 || month < 1 || month > 12 || day < 1 || day > 31)
        return std::nullopt;
    // Fields past their range roll over as a calendar does (31 February is
    // early March, hour 24 the next day), in local time.
    const qint64 seconds = qint64(hour) * 3600 + qint64(minute) * 60 + second;
    // Counting from the first of the month keeps the starting date valid whatever the day is. 31
    // February 2021 is 1 February plus 30 days, so 3 March. A time of 99:99:99 is 362,439 seconds:
    // 4 whole days are added here and the 16,839 left over become 04:40:39.
    const QDate date = QDate(year, month, 1).addDays(day - 1 + seconds / 86'400);
    const QDateTime local(date, QTime(0, 0).addSecs(int(seconds % 86'400)));
    // The comparison with now is made after the roll-over, so a date carried past the present is
    // refused too.
    if (!local.isValid() || local > now)
        return std::nullopt;
    return local;
}

// Tries the compact form first and the dashed one second; only the first match of each pattern in
// the name is looked at.
std::optional<QDateTime> migrPcDateFromName(const QString &name, const QDateTime &now)
{
    const auto compact = compactDatePattern().match(name);
    if (compact.hasMatch()) {
        const QStringView d = compact.capturedView(1);
        const QStringView t = compact.capturedView(2);
        // "20190704" is cut into 2019, 07 and 04, and "181500" into 18, 15 and 00. When the check
        // refuses them, as with month 13, control goes on to the dashed form instead of giving up.
        if (auto date = migrPcDateValidate(number(d.sliced(0, 4)), number(d.sliced(4, 2)), number(d.sliced(6, 2)),
                                           number(t.sliced(0, 2)), number(t.sliced(2, 2)), number(t.sliced(4, 2)), now))
            return date;
    }
    const auto dashed = dashedDatePattern().match(name);
    if (dashed.hasMatch())
        return migrPcDateValidate(number(dashed.capturedView(1)), number(dashed.capturedView(2)),
                                  number(dashed.capturedView(3)), number(dashed.capturedView(4)),
                                  number(dashed.capturedView(5)), number(dashed.capturedView(6)), now);
    return std::nullopt;
}

QCoro::Task<bool> StartupRepairs::guardSet(const char *key)
{
    // A setting that was never written counts as false, which is what lets a repair run the first
    // time.
    co_return (co_await m_in.prefs.getBool(QString::fromLatin1(key))).value_or(false);
}

// Callers await this before they delete, so an exception from the copying stops the repair with
// its rows still there. The name is the catalogue's path plus the repair and the time to the
// second, such as "x.db.before-hash_v3-20240501_093000".
QCoro::Task<> StartupRepairs::keepCopyBefore(const char *repair)
{
    const QString catalogue = m_in.db.path();
    // Without a path there is no file to put a copy beside, and the repair goes on without one.
    if (catalogue.isEmpty())
        co_return;
    const QString copy = QStringLiteral("%1.before-%2-%3")
                             .arg(catalogue, QString::fromLatin1(repair),
                                  m_in.now().toString(QStringLiteral("yyyyMMdd_HHmmss")));
    if (QFileInfo::exists(copy))
        co_return; // this repair's copy of this very moment is already there
    co_await q::copyCatalogueTo(m_in.db, copy);
    LogService::write(QStringLiteral("[MIGRATION] copia del catalogo prima della riparazione: %1").arg(copy));
}

// Has three answers: true as soon as one file hashes to its stored value, false when files were
// hashed and none agreed, none when not one could be hashed. The caller must keep false and none
// apart, since false leads to emptying the tables.
QCoro::Task<std::optional<bool>> StartupRepairs::storedHashesAreCurrent()
{
    const auto rows = co_await q::hashSamples(m_in.db, kHashSamples);
    struct Sample
    {
        QString path;
        qint64 size;
        QString hash;
    };
    // Plain values are gathered first, so the work moved off the event loop needs neither the
    // database nor this object.
    std::vector<Sample> samples;
    for (const auto &row : rows) {
        const QString path = paths::resolvePinPath(m_in.roots, row.stringOr(u"path"), row.optString(u"scan_from"),
                                                   row.optString(u"root_path"), row.optInt(u"volume_id"));
        // An empty result means the copy has no location at present, so it cannot serve as a
        // sample.
        if (!path.isEmpty())
            samples.push_back({path, row.intOr(u"size", 0), row.stringOr(u"hash")});
    }
    // Reading files is no work for the event loop.
    co_return co_await async::runPure([samples = std::move(samples), hash = m_in.contentHash]() -> std::optional<bool> {
        bool checked = false;
        for (const auto &s : samples) {
            // A file whose size differs from the recorded one has changed since; its hash would
            // differ under any definition and prove nothing.
            if (!QFileInfo(s.path).isFile() || QFileInfo(s.path).size() != s.size)
                continue;
            const QString actual = hash(s.path, s.size);
            // An unreadable file is no evidence either way and must not set checked.
            if (actual.isEmpty())
                continue;
            // One agreement is enough: a different definition would not give the same hash for the
            // same content.
            if (actual == s.hash)
                return true;
            checked = true;
        }
        // Of 20 samples with 17 out of reach and 3 hashed without agreement, the answer is false;
        // with all 20 out of reach it is none.
        return checked ? std::optional<bool>(false) : std::nullopt;
    });
}

// Awaits the repairs one after another, so an exception from one leaves the later ones unrun. The
// created_at repair comes before the media type conversion and so may still meet types stored as
// text.
QCoro::Task<> StartupRepairs::runBeforeMap()
{
    co_await migrateHashVersionIfNeeded();
    co_await migrateGeotagSyncBump();
    co_await migrateZeroGpsToNull();
    co_await migrateCreatedAtFromFilenames();
    co_await migrateMediaTypeToInt();
    co_await migrateFixPhoneCopiesMissing();
}

QCoro::Task<> StartupRepairs::migrateHashVersionIfNeeded()
{
    const auto stored = co_await m_in.prefs.getString(QStringLiteral("hash_v"));
    // A key that was never stored does not equal the version either, so both a missing and a
    // different value go on.
    if (stored == QLatin1String(kHashVersion))
        co_return;
    const qint64 files = co_await q::countRows(m_in.db, QStringLiteral("files"));
    // Catalogues this program wrote before it kept the key hold hashes of
    // today's definition: emptying them would throw away every tag and
    // title for nothing. A few files on disk tell.
    if (!stored && files > 0) {
        const auto current = co_await storedHashesAreCurrent();
        // Neither the key nor a row is touched here, so the next start asks again, perhaps with
        // the volumes connected.
        if (!current) {
            LogService::write(QStringLiteral("[MIGRATION] hash_v→3: nessun file raggiungibile per verificare gli "
                                             "hash salvati, rimando al prossimo avvio"));
            co_return;
        }
        // Only the key was lacking; writing it makes later starts return at the first test.
        if (*current) {
            co_await m_in.prefs.setString(QStringLiteral("hash_v"), QString::fromLatin1(kHashVersion));
            LogService::write(QStringLiteral("[MIGRATION] hash_v→3: gli hash salvati sono già attuali, nulla da "
                                             "svuotare"));
            co_return;
        }
    }
    // Reached with a different stored version, with no files at all, or with sampled hashes that
    // did not agree.
    LogService::write(QStringLiteral("[MIGRATION] hash_v→3: svuoto files, copies, tags"));
    // Copies are counted only when there are no files. With both tables empty no copy of the
    // catalogue is made.
    if (files > 0 || co_await q::countRows(m_in.db, QStringLiteral("copies")) > 0)
        co_await keepCopyBefore("hash_v3");
    co_await q::emptyFilesCopiesAndTags(m_in.db);
    // Must follow the emptying: if the run stops in between, the old key makes the next start
    // empty the tables again, whereas a key written first would leave old hashes passing as
    // current.
    co_await m_in.prefs.setString(QStringLiteral("hash_v"), QString::fromLatin1(kHashVersion));
    LogService::write(QStringLiteral("[MIGRATION] completata"));
}

QCoro::Task<> StartupRepairs::migrateGeotagSyncBump()
{
    static constexpr const char *kGuard = "geotag_sync_bump_v1";
    if (co_await guardSet(kGuard))
        co_return;
    // Holds the error text past the handler, so the function goes on to the guard instead of
    // ending with the exception.
    std::optional<QString> failure;
    try {
        co_await q::bumpGeotaggedUploadedAt(m_in.db, m_in.now().toMSecsSinceEpoch());
        LogService::write(
            QStringLiteral("[MIGRATION] geotag_sync_bump_v1: uploaded_at aggiornato per file georeferenziati"));
    } catch (const std::exception &e) {
        failure = errorText(e);
    }
    if (failure)
        LogService::write(QStringLiteral("[MIGRATION] geotag_sync_bump_v1: skip (%1)").arg(*failure));
    // Set after a failure as well: this repair gets one attempt, unlike those that leave their
    // guard unset on an error.
    co_await m_in.prefs.setBool(QString::fromLatin1(kGuard), true);
}

QCoro::Task<> StartupRepairs::migrateZeroGpsToNull()
{
    static constexpr const char *kGuard = "zero_gps_to_null_v1";
    if (co_await guardSet(kGuard))
        co_return;
    co_await q::zeroGpsToNull(m_in.db);
    // Reached only when the update did not throw, so a failed one is tried again at the next
    // start.
    co_await m_in.prefs.setBool(QString::fromLatin1(kGuard), true);
    LogService::write(QStringLiteral("[MIGRATION] zero_gps_to_null_v1: GPS 0,0 azzerati"));
}

// Looks for a better capture time in order of preference: a valid date in the name, then the
// creation time inside an MP4, and last a fixed floor for stored times that cannot be believed. A
// row that meets none of these keeps its time.
QCoro::Task<> StartupRepairs::migrateCreatedAtFromFilenames()
{
    static constexpr const char *kGuard = "fix_created_at_pc_v3";
    if (co_await guardSet(kGuard))
        co_return;
    const auto rows = co_await q::filesWithCaptureTime(m_in.db);
    // Read once, so that all rows are judged against the same moment however long the loop takes.
    const QDateTime now = m_in.now();
    const qint64 nowMs = now.toMSecsSinceEpoch();
    // Local midnight of 1 January 2000, the earliest time migrPcDateValidate can accept; it
    // replaces implausible times.
    const qint64 floorMs = QDateTime(QDate(2000, 1, 1), QTime(0, 0)).toMSecsSinceEpoch();
    const QString videoCode = QString::number(codes::MediaType::Video);
    int counted = 0;
    for (const auto &row : rows) {
        const qint64 id = row.intOr(u"id", 0);
        const QString name = row.stringOr(u"name");
        const qint64 created = row.intOr(u"created_at", 0);
        // A valid date in the name settles the row, even when it equals the stored time and
        // nothing is written.
        if (const auto fromName = migrPcDateFromName(name, now)) {
            if (fromName->toMSecsSinceEpoch() != created) {
                co_await q::setCreatedAt(m_in.db, id, fromName->toMSecsSinceEpoch());
                ++counted;
            }
            continue;
        }
        // Older catalogues kept the media type as text; this one as its code.
        const QString type = row.stringOr(u"media_type");
        const auto copyPath = row.optString(u"copy_path");
        if ((type == QLatin1String("video") || type == videoCode) && copyPath) {
            const QString path = paths::resolvePinPath(m_in.roots, *copyPath, row.optString(u"scan_from"),
                                                       row.optString(u"root_path"), row.optInt(u"volume_id"));
            // The path is empty when the copy cannot be located, and the reader may not have been
            // supplied; both leave the row to the plausibility test below.
            if (!path.isEmpty() && m_in.mp4CreationTime) {
                const auto fromFile = co_await async::runPure([path, read = m_in.mp4CreationTime]() {
                    return QFileInfo(path).isFile() ? read(path) : std::nullopt;
                });
                if (fromFile && fromFile->toMSecsSinceEpoch() != created) {
                    co_await q::setCreatedAt(m_in.db, id, fromFile->toMSecsSinceEpoch());
                    ++counted;
                    continue;
                }
            }
        }
        // Rows with a valid date in the name have already left the loop, so this is true only for
        // names that match a pattern with impossible or future values.
        const bool datedName = compactDatePattern().match(name).hasMatch() || dashedDatePattern().match(name).hasMatch();
        // A time in the future is replaced whatever the name. With a name like
        // "20191304_101010.jpg" (month 13), a time 10 days old is replaced too, but one 100 days
        // old stays.
        if (created > nowMs || (datedName && created > nowMs - kNinetyDaysMs)) {
            co_await q::setCreatedAt(m_in.db, id, floorMs);
            ++counted;
        }
    }
    // An exception in the loop leaves this unset and the whole pass is repeated; rows already set
    // from their names then compare equal and are not written again.
    co_await m_in.prefs.setBool(QString::fromLatin1(kGuard), true);
    LogService::write(QStringLiteral("[MIGRATION] fix_created_at_pc_v3: corretti %1 record su %2")
                          .arg(argText(counted), argText(rows.size())));
}

QCoro::Task<> StartupRepairs::migrateMediaTypeToInt()
{
    static constexpr const char *kGuard = "media_type_to_int_v1";
    if (co_await guardSet(kGuard))
        co_return;
    co_await q::mediaTypeToInt(m_in.db);
    co_await m_in.prefs.setBool(QString::fromLatin1(kGuard), true);
    LogService::write(QStringLiteral("[MIGRATION] media_type_to_int_v1: valori stringa convertiti a INTEGER"));
}

QCoro::Task<> StartupRepairs::migrateFixPhoneCopiesMissing()
{
    static constexpr const char *kGuard = "fix_phone_copies_missing_v1";
    if (co_await guardSet(kGuard))
        co_return;
    // Counted before the update, since afterwards the marked copies would no longer be found
    // missing.
    const qint64 count = co_await q::countMissingPhoneCopies(m_in.db);
    co_await q::markPhoneCopiesPresent(m_in.db);
    co_await m_in.prefs.setBool(QString::fromLatin1(kGuard), true);
    LogService::write(QStringLiteral("[MIGRATION] fix_phone_copies_missing: corrette %1 copie telefono").arg(count));
}

QCoro::Task<> StartupRepairs::migrateStripDriveLetters()
{
    static const QString kGuard = QStringLiteral("strip_dl_v1");
    // Unlike the boolean guards, this one is a text setting and its mere presence counts, whatever
    // its value.
    if (co_await m_in.prefs.getString(kGuard))
        co_return;
    LogService::write(QStringLiteral("[MIGRATION] strip_drive_letters: rimuovo lettere drive da volumes..."));
    std::optional<QString> failure;
    try {
        for (const auto &row : co_await q::allVolumes(m_in.db)) {
            const auto root = row.optString(u"root_path");
            const auto scan = row.optString(u"scan_from");
            const auto backup = row.optString(u"backup_path");
            const QVariant newRoot = withoutDriveLetter(root);
            const QVariant newScan = withoutDriveLetter(scan);
            const QVariant newBackup = withoutDriveLetter(backup);
            // Equal when both are unset or both hold the same text; an unset folder against a set
            // one counts as a change.
            const auto same = [](const std::optional<QString> &old, const QVariant &now) {
                return old ? !now.isNull() && now.toString() == *old : now.isNull();
            };
            // Volumes with no drive letter in any of the three folders are neither written nor
            // logged.
            if (same(root, newRoot) && same(scan, newScan) && same(backup, newBackup))
                continue;
            // The three folders are written together, so those that had no letter are passed with
            // their old value.
            co_await q::setVolumeFolders(m_in.db, row.intOr(u"id", 0), newRoot, newScan, newBackup);
            LogService::write(QStringLiteral("[MIGRATION] strip_dl: %1 → root=\"%2\" scan=\"%3\" bkup=\"%4\"")
                                  .arg(row.stringOr(u"label"), newRoot.toString(), newScan.toString(),
                                       newBackup.toString()));
        }
    } catch (const std::exception &e) {
        failure = errorText(e);
    }
    if (failure)
        LogService::write(QStringLiteral("[MIGRATION] strip_dl errore: %1").arg(*failure));
    // Written after an error too, so the volumes are not gone through again at the next start.
    co_await m_in.prefs.setString(kGuard, QStringLiteral("1"));
    LogService::write(QStringLiteral("[MIGRATION] strip_drive_letters completata"));
}

// Merges the volumes that the query finds for the Windows profile into the first of them. The
// guard is a file in the application's data folder, not a setting of the catalogue.
QCoro::Task<> StartupRepairs::migrateUnifyInternalVolumes()
{
    const QString flag = QDir(m_in.appDataDir).filePath(QString::fromLatin1(kUnifiedFlagFile));
    // Without a profile it returns before writing the flag, so a later start that has one can
    // still do the merge.
    if (QFileInfo::exists(flag) || !m_in.windowsProfile || m_in.windowsProfile->isEmpty())
        co_return;
    const QString profile = *m_in.windowsProfile;
    std::optional<QString> failure;
    try {
        const auto rows = co_await q::internalProfileVolumes(m_in.db, profile);
        if (rows.size() >= 2) {
            LogService::write(QStringLiteral("[Migration] Unificazione %1 volumi C: interni...").arg(rows.size()));
            // The query's order picks the volume that stays: with ids 4, 7 and 9 in that order, 7
            // and 9 are merged into 4.
            const qint64 master = rows.first().intOr(u"id", 0);
            QList<qint64> others;
            for (qsizetype i = 1; i < rows.size(); ++i)
                others << rows[i].intOr(u"id", 0);
            co_await q::mergeVolumesInto(m_in.db, master, others, profile);
            LogService::write(QStringLiteral("[Migration] Unificazione completata. Master=%1").arg(master));
        }
        // Written even when there were fewer than two volumes to merge, and only after a merge has
        // ended without an exception, so a failed one is tried again.
        const QString error = writeFileAtomically(flag, QByteArrayLiteral("ok"));
        // The write reports failure as text; throwing it sends it through the same handler and log
        // line as a database error.
        if (!error.isEmpty())
            throw std::runtime_error(error.toStdString());
    } catch (const std::exception &e) {
        failure = errorText(e);
    }
    if (failure)
        LogService::write(QStringLiteral("[Migration] Errore: %1").arg(*failure));
}

QCoro::Task<> StartupRepairs::cleanupDuplicateVolumeCopies()
{
    static constexpr const char *kGuard = "cleanup_dup_vol_copies_v1";
    if (co_await guardSet(kGuard))
        co_return;
    std::optional<QString> failure;
    try {
        const qint64 before = co_await q::countRows(m_in.db, QStringLiteral("copies"));
        // The catalogue is copied only when there is something to delete, so a catalogue without
        // duplicates gains no extra file.
        if (co_await q::countDuplicateVolumeCopies(m_in.db) > 0) {
            co_await keepCopyBefore(kGuard);
            co_await q::removeDuplicateVolumeCopies(m_in.db);
        }
        const qint64 after = co_await q::countRows(m_in.db, QStringLiteral("copies"));
        LogService::write(QStringLiteral("[MIGRATION] cleanup_dup_vol_copies_v1: rimosse %1 copie duplicate (%2 → %3)")
                              .arg(argText(before - after), argText(before), argText(after)));
        // Inside the try, so an error in the counting, copying or removal skips it and the next
        // start tries again.
        co_await m_in.prefs.setBool(QString::fromLatin1(kGuard), true);
    } catch (const std::exception &e) {
        failure = errorText(e);
    }
    if (failure)
        LogService::write(QStringLiteral("[MIGRATION] cleanup_dup_vol_copies_v1 error: %1").arg(*failure));
}

// Rewrites absolute copy paths as paths relative to the volume's scan_from. A copy whose relative
// form is already recorded is deleted instead.
QCoro::Task<> StartupRepairs::migrateFixAbsoluteBackupPaths()
{
    static constexpr const char *kGuard = "fix_abs_backup_paths_v1";
    if (co_await guardSet(kGuard))
        co_return;
    std::optional<QString> failure;
    try {
        // Such paths were written on Windows: they keep its rules here.
        const paths::PathStyle windows = paths::PathStyle::windows();
        int updated = 0;
        int deleted = 0;
        for (const auto &row : co_await q::absoluteBackupCopyPaths(m_in.db)) {
            const QString scanFrom = row.stringOr(u"scan_from");
            // Without a scan folder there is nothing to make the path relative to, so the row
            // stays as it is.
            if (scanFrom.isEmpty())
                continue;
            const qint64 id = row.intOr(u"cid", 0);
            // Carries the outcome out of the handler: C++ does not allow co_await inside a catch
            // block, so the deletion has to wait until after it.
            bool taken = false;
            try {
                co_await q::setCopyPath(m_in.db, id, paths::makeRelPath(windows, row.stringOr(u"path"), scanFrom));
                ++updated;
            } catch (const sql::SqlError &) {
                taken = true; // the relative path is already recorded for that file and device
            }
            if (taken) {
                // An exception here is not caught by the inner try; it ends the loop and leaves
                // the guard unset.
                co_await q::deleteCopy(m_in.db, id);
                ++deleted;
            }
        }
        LogService::write(QStringLiteral("[MIGRATION] fix_abs_backup_paths_v1: corretti %1, rimossi %2 doppioni path "
                                         "assoluti")
                              .arg(argText(updated), argText(deleted)));
        co_await m_in.prefs.setBool(QString::fromLatin1(kGuard), true);
    } catch (const std::exception &e) {
        failure = errorText(e);
    }
    if (failure)
        LogService::write(QStringLiteral("[MIGRATION] fix_abs_backup_paths_v1 errore: %1").arg(*failure));
}

// Removes the phone copies that the query counts as phantom, in the same order as the duplicate
// cleanup: count, copy the catalogue, delete, then set the guard.
QCoro::Task<> StartupRepairs::migrateRemovePhantomPhoneCopies()
{
    static constexpr const char *kGuard = "rm_phantom_phone_copies_v1";
    if (co_await guardSet(kGuard))
        co_return;
    std::optional<QString> failure;
    try {
        const qint64 before = co_await q::countRows(m_in.db, QStringLiteral("copies"));
        if (co_await q::countPhantomPhoneCopies(m_in.db) > 0) {
            co_await keepCopyBefore(kGuard);
            co_await q::removePhantomPhoneCopies(m_in.db);
        }
        // Counted anew after the removal, so the log gives the rows that really went; 10 before
        // and 7 after are logged as 3, and 0 when there was nothing to remove.
        const qint64 after = co_await q::countRows(m_in.db, QStringLiteral("copies"));
        LogService::write(QStringLiteral("[MIGRATION] rm_phantom_phone_copies_v1: rimosse %1 copie \"telefono\" "
                                         "fantasma (path vuoto)")
                              .arg(before - after));
        co_await m_in.prefs.setBool(QString::fromLatin1(kGuard), true);
    } catch (const std::exception &e) {
        failure = errorText(e);
    }
    if (failure)
        LogService::write(QStringLiteral("[MIGRATION] rm_phantom_phone_copies_v1 errore: %1").arg(*failure));
}

} // namespace ombrisca::catalogue
