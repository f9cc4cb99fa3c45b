/*
 * Turns catalogue rows about repeated content and close capture times into groups and photos ready
 * to show, with stored paths resolved against the volume roots given. findAllDuplicates awaits the
 * three searches one after another; each one runs its query and the conversion of its rows inside
 * the database callback, so only finished lists come back to the caller. Content and renamed pairs
 * share groupsFromRows, while capture times pass through closeTimeCandidates, which needs them in
 * ascending order. No state is kept between calls.
 */
#include "core/safety/duplicates.h"

#include <QElapsedTimer>
#include <QLocale>
#include <QRegularExpression>

#include "core/base/format.h"
#include "core/base/log_service.h"
#include "core/platform/platform.h"

namespace ombrisca::safety {

using duplicate_queries::GroupRow;
using duplicate_queries::TimeRow;

QString FolderPairGroup::key() const
{
    // The U+0000 keeps folders "a" and "bc" apart from "ab" and "c", which would give the same
    // text if simply joined.
    return volumeName + QChar(0) + folderA + QChar(0) + folderB;
}

QString FolderPairGroup::shortA() const
{
    return shortFolder(folderA, platform::current().pathStyle().separator());
}

QString FolderPairGroup::shortB() const
{
    return shortFolder(folderB, platform::current().pathStyle().separator());
}

QString shortFolder(const QString &path, QChar separator)
{
    QStringList parts;
    // Both kinds of slash split on any platform, and the empty parts left by leading, doubled or
    // trailing ones are dropped: "/Foto//2023/Roma/" with '/' gives "2023/Roma".
    for (const QString &part : path.split(QRegularExpression(QStringLiteral("[/\\\\]"))))
        if (!part.isEmpty())
            parts << part;
    if (parts.isEmpty())
        return path;
    if (parts.size() == 1)
        return parts.first();
    return parts.at(parts.size() - 2) + separator + parts.last();
}

// Units are powers of 1024, tried from the largest down, and the C locale keeps the decimal point
// a dot whatever the user's language. 1,610,612,736 bytes give "1.5 GB"; 1,000,000 are below the
// MB limit and give "977 KB".
QString fmtSize(qint64 bytes)
{
    const QLocale c = QLocale::c();
    if (bytes >= 1'073'741'824)
        return c.toString(double(bytes) / 1'073'741'824.0, 'f', 1) + QStringLiteral(" GB");
    if (bytes >= 1'048'576)
        return c.toString(double(bytes) / 1'048'576.0, 'f', 0) + QStringLiteral(" MB");
    if (bytes < 1024)
        return QString::number(bytes) + QStringLiteral(" B");
    return c.toString(double(bytes) / 1024.0, 'f', 0) + QStringLiteral(" KB");
}

// Marks the overlong runs, finds each row's next kept neighbour from the back, then compares both
// sides. {0, 4000, 10000} gives {0, 1}: the first two are 4000 ms apart, the third is 6000 ms from
// its neighbour. Unsorted input would give negative differences, which pass the limit.
std::vector<qsizetype> closeTimeCandidates(const std::vector<qint64> &times)
{
    const qsizetype n = qsizetype(times.size());
    if (n == 0)
        return {};
    // Equal times lie next to each other: a run longer than the limit is
    // excluded as a whole.
    std::vector<char> excluded(size_t(n), 0);
    for (qsizetype i = 0; i < n;) {
        qsizetype j = i;
        while (j < n && times[size_t(j)] == times[size_t(i)])
            ++j;
        // With a limit of 5, five equal times stay and are candidates through each other at
        // distance 0; a sixth excludes all six.
        if (j - i > kMaxSameTime)
            std::fill(excluded.begin() + i, excluded.begin() + j, 1);
        i = j;
    }
    // The nearest row after each one that is not excluded.
    std::vector<qsizetype> next(size_t(n), -1);
    for (qsizetype i = n - 2, after = excluded[size_t(n - 1)] ? -1 : n - 1; i >= 0; --i) {
        // Stored before row i can replace `after`, so no row becomes its own neighbour; -1 means
        // that no kept row follows.
        next[size_t(i)] = after;
        if (!excluded[size_t(i)])
            after = i;
    }
    std::vector<qsizetype> out;
    qsizetype before = -1;
    for (qsizetype i = 0; i < n; ++i) {
        if (excluded[size_t(i)])
            continue;
        const qint64 t = times[size_t(i)];
        // Both limits are inclusive: photos exactly 5000 ms apart still count as close.
        const bool close = (before >= 0 && t - times[size_t(before)] <= kCloseMs)
                           || (next[size_t(i)] >= 0 && times[size_t(next[size_t(i)])] - t <= kCloseMs);
        if (close)
            out.push_back(i);
        // A kept row becomes the left neighbour even when it was not close itself. Excluded rows
        // never reach this line, so a long run between two photos does not hide one from the
        // other.
        before = i;
    }
    return out;
}

QList<FolderPairGroup> groupsFromRows(const QList<GroupRow> &rows, const paths::VolumeRoots &roots, bool withPaths)
{
    QList<FolderPairGroup> out;
    out.reserve(rows.size());
    for (const GroupRow &row : rows) {
        const auto resolve = [&](const QString &stored) {
            return stored.isEmpty() ? QString()
                                    : paths::resolvePinPath(roots, stored, row.scanFrom, row.rootPath, row.volumeId);
        };
        FolderPairGroup group{row.volumeName, row.folderA, row.folderB, row.fileCount, {}, {}, {}};
        // A volume without a root here still gets its group and pairs; only the two folder paths
        // stay empty.
        if (roots.contains(row.volumeId)) {
            // A folder of "" is the volume's own scan folder.
            group.folderPathA = row.folderA.isEmpty() ? roots.value(row.volumeId).folder : resolve(row.folderA);
            group.folderPathB = row.folderB.isEmpty() ? roots.value(row.volumeId).folder : resolve(row.folderB);
        }
        group.files.reserve(row.pairs.size());
        for (const duplicate_queries::PairRow &p : row.pairs) {
            FilePair pair{p.rowidA, p.rowidB, p.name, p.hash, p.size, {}, {}};
            if (withPaths) {
                pair.pathA = resolve(p.storedPathA);
                pair.pathB = resolve(p.storedPathB);
            }
            group.files << pair;
        }
        out << group;
    }
    return out;
}

// `rows` must be in ascending capture time. `times` is built one for one from them, so the indexes
// that come back are valid in `rows`, and paths are resolved for the candidates alone.
QList<TimePhoto> timePhotosFromRows(const std::vector<TimeRow> &rows, const paths::VolumeRoots &roots)
{
    std::vector<qint64> times;
    times.reserve(rows.size());
    for (const TimeRow &row : rows)
        times.push_back(row.createdAt);
    QList<TimePhoto> out;
    for (const qsizetype i : closeTimeCandidates(times)) {
        const TimeRow &row = rows[size_t(i)];
        const QString path = row.path.isEmpty()
                                 ? QString()
                                 : paths::resolvePinPath(roots, row.path, row.scanFrom, row.rootPath, row.volumeId);
        // A photo without a copy gets 0 as its fcId.
        out << TimePhoto{row.mfId, row.fcId.value_or(0), row.hash, row.name, path, row.folder, row.size,
                         row.createdAt};
    }
    return out;
}

QCoro::Task<QList<FolderPairGroup>> findContentDuplicates(Database &db, paths::VolumeRoots roots)
{
    // Parsed on the worker too: the window's thread only receives the groups.
    co_return co_await db.run(
        [roots](sql::Connection &c) { return groupsFromRows(duplicate_queries::contentGroups(c), roots, false); });
}

// Both copies share one folder here, so the folder paths cannot tell them apart and each pair
// carries its own paths. As in the content search, exceptions go to the caller.
QCoro::Task<QList<FolderPairGroup>> findRenamedDuplicates(Database &db, paths::VolumeRoots roots)
{
    co_return co_await db.run(
        [roots](sql::Connection &c) { return groupsFromRows(duplicate_queries::renamedGroups(c), roots, true); });
}

// Unlike the other two searches, this one catches std::exception itself: a failure and an unopened
// database both give an empty list, told apart only by the log.
QCoro::Task<QList<TimePhoto>> findDuplicatesByTime(Database &db, paths::VolumeRoots roots)
{
    if (db.path().isEmpty()) {
        LogService::write(QStringLiteral("[findDuplicatesByTime] _dbFilePath null — DB non ancora aperto"));
        co_return {};
    }
    try {
        co_return co_await db.readOnly([roots](sql::Connection &c) {
            return timePhotosFromRows(duplicate_queries::photosByTime(c), roots);
        });
    } catch (const std::exception &e) {
        LogService::write(QStringLiteral("[findDuplicatesByTime] %1").arg(QString::fromUtf8(e.what())));
    }
    co_return {};
}

QCoro::Task<DuplicatesFound> findAllDuplicates(Database &db, paths::VolumeRoots roots,
                                               std::function<QCoro::Task<>(DuplicateStep)> step)
{
    DuplicatesFound found;
    const auto announce = [&step](DuplicateStep s) -> QCoro::Task<> {
        if (step)
            co_await step(s);
    };
    QElapsedTimer clock;
    // Each search has its own try, so one that throws, or whose announcement throws, does not stop
    // those after it.
    try {
        co_await announce(DuplicateStep::Content);
        LogService::write(QStringLiteral("[Doppioni] Inizio ricerca doppioni per contenuto"));
        // Started after the announcement, so time spent waiting in `step` is not counted as search
        // time.
        clock.start();
        found.groups = co_await findContentDuplicates(db, roots);
        LogService::write(QStringLiteral("[Doppioni] Contenuto: %1 gruppi in %2ms")
                              .arg(argText(found.groups.size()), argText(clock.elapsed())));
    } catch (const std::exception &e) {
        LogService::write(QStringLiteral("[Doppioni] Errore query: %1").arg(QString::fromUtf8(e.what())));
    }
    try {
        co_await announce(DuplicateStep::Time);
        LogService::write(QStringLiteral("[Doppioni] Inizio ricerca foto ravvicinate"));
        clock.start();
        found.timePhotos = co_await findDuplicatesByTime(db, roots);
        LogService::write(QStringLiteral("[Doppioni] Ravvicinate: %1 foto candidate in %2ms")
                              .arg(argText(found.timePhotos.size()), argText(clock.elapsed())));
    } catch (const std::exception &e) {
        LogService::write(QStringLiteral("[Doppioni] Errore query: %1").arg(QString::fromUtf8(e.what())));
    }
    try {
        co_await announce(DuplicateStep::Renamed);
        found.sameNameGroups = co_await findRenamedDuplicates(db, roots);
        LogService::write(
            QStringLiteral("[Doppioni] Stesso nome: %1 gruppi").arg(argText(found.sameNameGroups.size())));
    } catch (const std::exception &e) {
        LogService::write(
            QStringLiteral("[Doppioni] Errore query stesso nome: %1").arg(QString::fromUtf8(e.what())));
    }
    LogService::write(QStringLiteral("[Doppioni] rows=%1 sameNameRows=%2 timePhotos=%3")
                          .arg(argText(found.groups.size()), argText(found.sameNameGroups.size()),
                               argText(found.timePhotos.size())));
    co_return found;
}

} // namespace ombrisca::safety
