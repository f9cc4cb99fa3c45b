// At-risk queries benchmark.
//
// Builds a catalogue of 500,000 files with the program's own schema code and
// keeps it in the temp folder, so later runs reuse it (--rebuild makes it
// again). Its shape, drawn from a fixed seed:
// * volumes: two ordinary disks, a backup disk, an ignored old backup disk
//   and an ignored ordinary stick;
// * files: 60 % photos, 25 % videos, 3 % audio, 4 % documents, 8 % other
//   kinds; 1 % undated, most others taken on the day their folder is named
//   after, one in five at any time;
// * 1 % of the files have no copy, 6 % are only on a phone (copies with no
//   volume and no path), 2 % only at a Windows path outside every volume;
// * every other file is on the first disk (3 % of those copies last seen
//   missing), 30 % also on the second, 4 % also on the stick, 20 % also on a
//   phone; 60 % of them have a copy on the backup disk (5 % of those copies
//   missing) and 3 % one only on the ignored old backup;
// * paths like "2019/2019-05-12 Gita al lago/IMG_20190512_000123.jpg", under
//   a folder of their own on the second disk and the backup;
// * copies are written volume by volume, as scans write them, so a file's
//   copies lie far apart in the table.
// About a third of the files are at risk.
//
// Then times countAtRisk and atRiskEntries as the program runs them, each on
// a fresh read-only connection, alternating, and prints the median of each
// against the 200 ms the badge and the view may take. Both results are
// checked against the count the generator expects, and the first list, file
// by file, against the definitions written as plain SQL.

#include <QCoreApplication>
#include <QDate>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QHash>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "core/catalogue/at_risk.h"
#include "core/catalogue/schema.h"

using namespace ombrisca;

namespace {

constexpr int kFiles = 500'000;
constexpr int kRuns = 7;
constexpr qint64 kTargetMs = 200;
// Changes whenever the generator below does, so an older cached catalogue is
// made again instead of being measured as if it were this shape.
const QString kShape = QStringLiteral("at-risk-3");

enum Volume : int { Foto = 1, Archivio = 2, Backup = 3, OldBackup = 4, Stick = 5 };

std::uint64_t mix(std::uint64_t x)
{
    x += 0x9E3779B97F4A7C15ULL;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ULL;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBULL;
    return x ^ (x >> 31);
}

// Where one file's copies are, drawn from its number alone.
struct Placement
{
    int mediaType = 0;
    bool dated = true;
    bool noCopy = false;
    bool phoneOnly = false;
    bool windowsOnly = false;
    bool fotoMissing = false;
    bool archivio = false;
    bool stick = false;
    bool phone = false;
    bool backup = false;
    bool backupMissing = false;
    bool oldBackup = false;

    explicit Placement(int i)
    {
        const std::uint64_t r = mix(std::uint64_t(i));
        const int kind = int(r % 100);
        mediaType = kind < 60 ? 0 : kind < 85 ? 1 : kind < 88 ? 2 : kind < 92 ? 3 : 4;
        dated = (r >> 8) % 100 != 0;
        const int where = int((r >> 16) % 100);
        noCopy = where == 0;
        phoneOnly = where >= 1 && where < 7;
        windowsOnly = where >= 7 && where < 9;
        if (where < 9)
            return;
        fotoMissing = (r >> 24) % 100 < 3;
        archivio = (r >> 32) % 100 < 30;
        stick = (r >> 40) % 100 < 4;
        phone = (r >> 44) % 100 < 20;
        const int safety = int((r >> 52) % 100);
        backup = safety < 60;
        backupMissing = backup && (r >> 58) % 20 == 0;
        oldBackup = safety >= 60 && safety < 63;
    }

    bool atRisk() const { return mediaType <= 3 && !noCopy && !backup && !oldBackup; }
};

QString hashOf(int i)
{
    QString hash;
    for (std::uint64_t part = 0; part < 4; ++part)
        hash += QStringLiteral("%1").arg(mix(std::uint64_t(i) * 4 + part + 1'000'000'007ULL), 16, 16, QLatin1Char('0'));
    return hash;
}

// A camera's name and a folder per day and outing, as people keep them:
// "2019/2019-05-12 Gita al lago/IMG_20190512_000123.jpg".
QString dayOf(int i)
{
    const int day = i / 40; // about 40 photos a day out
    return QStringLiteral("%1%2%3")
        .arg(2010 + (day / 336) % 15)
        .arg(1 + (day / 28) % 12, 2, 10, QLatin1Char('0'))
        .arg(1 + day % 28, 2, 10, QLatin1Char('0'));
}

QString nameOf(int i)
{
    return QStringLiteral("IMG_%1_%2.jpg").arg(dayOf(i)).arg(i, 6, 10, QLatin1Char('0'));
}

QString folderOf(int i)
{
    static const char *const outings[] = {"Gita al lago", "Compleanno", "Mare", "Montagna", "Cena", "Varie"};
    const QString day = dayOf(i);
    return QStringLiteral("%1/%2-%3-%4 %5")
        .arg(day.left(4), day.left(4), day.mid(4, 2), day.right(2), QLatin1String(outings[(i / 40) % 6]));
}

// Most files were taken on the day their folder says, at some hour of it;
// one in five (sent from elsewhere, imported late) at any time in the 15
// years.
qint64 takenAt(int i)
{
    const std::uint64_t r = mix(std::uint64_t(i) + 7);
    if (r % 5 == 0)
        return 1'262'304'000'000LL + qint64((r >> 8) % 473'000'000'000ULL);
    const QString day = dayOf(i);
    const QDate date(day.left(4).toInt(), day.mid(4, 2).toInt(), day.right(2).toInt());
    return date.startOfDay(Qt::UTC).toMSecsSinceEpoch() + qint64((r >> 8) % 86'400'000ULL);
}

void fill(sql::Connection &c)
{
    c.transaction([](sql::Connection &t) {
        t.exec(QStringLiteral(
            "INSERT INTO volumes (id, label, root_path, is_backup, ignored) VALUES "
            "(1, 'Foto', '/media/foto', 0, 0), (2, 'Archivio', '/media/archivio', 0, 0), "
            "(3, 'Backup', '/media/backup', 1, 0), (4, 'Vecchio backup', '/media/vecchio', 1, 1), "
            "(5, 'Chiavetta', '/media/chiavetta', 0, 1)"));
        auto &file = t.prepare(QStringLiteral(
            "INSERT INTO files (id, hash, name, size, media_type, created_at) VALUES (?, ?, ?, ?, ?, ?)"));
        for (int i = 0; i < kFiles; ++i) {
            const Placement p(i);
            file.bind({qint64(i) + 1, hashOf(i), nameOf(i), 2'000'000 + qint64(mix(~std::uint64_t(i)) % 4'000'000),
                       p.mediaType,
                       p.dated ? QVariant(takenAt(i)) : QVariant()});
            file.step();
        }
        auto &copy = t.prepare(QStringLiteral(
            "INSERT INTO copies (file_id, device_id, path, status, volume_id, uploaded_at) VALUES (?, ?, ?, ?, ?, ?)"));
        // Phones and backups record when they received the file.
        const auto add = [&copy](int i, const QString &device, const QString &path, int status, const QVariant &volume,
                                 bool stamped = false) {
            copy.bind({qint64(i) + 1, device, path, status, volume,
                       stamped ? QVariant(1'700'000'000'000LL + qint64(i) * 1000) : QVariant()});
            copy.step();
        };
        // One volume after another, as the scans would have written them.
        for (int i = 0; i < kFiles; ++i) {
            const Placement p(i);
            if (p.noCopy || p.phoneOnly || p.windowsOnly)
                continue;
            add(i, QStringLiteral("1"), folderOf(i) + QLatin1Char('/') + nameOf(i), p.fotoMissing ? 2 : i % 2, Foto);
        }
        for (int i = 0; i < kFiles; ++i) {
            const Placement p(i);
            if (p.archivio)
                add(i, QStringLiteral("2"), QStringLiteral("Foto/") + folderOf(i) + QLatin1Char('/') + nameOf(i), 1,
                    Archivio);
            if (p.stick)
                add(i, QStringLiteral("5"), nameOf(i), 1, Stick);
        }
        for (int i = 0; i < kFiles; ++i) {
            const Placement p(i);
            if (p.phoneOnly || p.phone)
                add(i, QStringLiteral("phone-%1").arg(i % 3), QString(), 1, QVariant(), true);
            if (p.phoneOnly && i % 4 == 0) // on two phones
                add(i, QStringLiteral("phone-%1").arg((i + 1) % 3), QString(), 1, QVariant(), true);
            if (p.windowsOnly)
                add(i, QStringLiteral("pc_local"), QStringLiteral("C:\\Users\\anna\\Pictures\\") + nameOf(i), 1,
                    QVariant());
        }
        for (int i = 0; i < kFiles; ++i) {
            const Placement p(i);
            if (p.backup)
                add(i, QStringLiteral("3"), QStringLiteral("Ombrisca/") + folderOf(i) + QLatin1Char('/') + nameOf(i),
                    p.backupMissing ? 2 : 0, Backup, true);
            if (p.oldBackup)
                add(i, QStringLiteral("4"), folderOf(i) + QLatin1Char('/') + nameOf(i), 2, OldBackup);
        }
        t.execute(QStringLiteral("INSERT INTO settings (device_id, key, value) VALUES ('bench', 'shape', ?)"),
                  sql::params(kShape));
    });
}

bool hasShape(const QString &path)
{
    if (!QFile::exists(path))
        return false;
    try {
        auto c = sql::Connection::open(path, {.readOnly = true});
        const auto rows = c->query(
            QStringLiteral("SELECT value FROM settings WHERE device_id = 'bench' AND key = 'shape'"));
        return !rows.isEmpty() && rows.first().stringOr(u"value") == kShape;
    } catch (const sql::SqlError &) {
        return false;
    }
}

// The cached catalogue, made first when it is missing or of another shape.
// It is made under another name and renamed when complete, so an interrupted
// run never leaves a half-filled one to be reused.
QString cachedCatalogue(bool rebuild)
{
    const QString folder = QDir::temp().filePath(QStringLiteral("ombrisca-bench-at-risk"));
    QDir().mkpath(folder);
    const QString path = folder + QStringLiteral("/catalogue.db");
    if (!rebuild && hasShape(path)) {
        std::printf("reusing %s\n", qPrintable(path));
    } else {
        const QString partial = path + QStringLiteral(".part");
        QFile::remove(partial);
        QElapsedTimer clock;
        clock.start();
        {
            auto c = sql::Connection::open(partial, {});
            catalogue::registerFunctions(*c);
            catalogue::ensureSchema(*c);
            fill(*c);
        }
        QFile::remove(path);
        if (!QFile::rename(partial, path)) {
            std::fprintf(stderr, "cannot rename %s\n", qPrintable(partial));
            std::exit(1);
        }
        std::printf("made %s in %.1f s\n", qPrintable(path), double(clock.elapsed()) / 1000);
    }
    // What the program does on every start: indexes a later version added
    // appear here too.
    auto c = sql::Connection::open(path, {});
    catalogue::registerFunctions(*c);
    catalogue::ensureSchema(*c);
    return path;
}

// The list as the definitions read in plain SQL, one subquery per file: slow,
// but plainly right. The path may be any copy's on a volume that is not a
// backup one; here both ways take the one on the first disk, so it is
// compared too.
bool matchesDefinition(const QString &path, const QList<catalogue::AtRiskEntry> &list)
{
    auto c = sql::Connection::open(path, {.readOnly = true});
    const sql::Rows rows = c->query(QStringLiteral(
        "SELECT mf.hash AS hash, mf.name AS name, mf.size AS size, mf.created_at AS created_at, "
        "(SELECT c.path FROM copies c JOIN volumes v ON v.id = c.volume_id WHERE c.file_id = mf.id AND "
        "c.path != '' AND v.is_backup = 0 LIMIT 1) AS path, "
        "(SELECT COUNT(DISTINCT c.volume_id) FROM copies c WHERE c.file_id = mf.id) AS copies "
        "FROM files mf WHERE mf.media_type IN (0,1,2,3) "
        "AND EXISTS (SELECT 1 FROM copies c WHERE c.file_id = mf.id) "
        "AND NOT EXISTS (SELECT 1 FROM copies c JOIN volumes v ON v.id = c.volume_id WHERE c.file_id = mf.id "
        "AND v.is_backup = 1) "
        "ORDER BY path IS NULL, mf.created_at DESC"));
    if (rows.size() != list.size()) {
        std::fprintf(stderr, "definition: %lld files, list: %lld\n", qint64(rows.size()), qint64(list.size()));
        return false;
    }
    QHash<QString, const catalogue::AtRiskEntry *> byHash;
    for (const catalogue::AtRiskEntry &entry : list)
        byHash.insert(entry.hash, &entry);
    for (qsizetype i = 0; i < rows.size(); ++i) {
        const sql::Row &row = rows[i];
        const catalogue::AtRiskEntry *entry = byHash.value(row.stringOr(u"hash"));
        // Files of the same date may come in either order, so the order is
        // compared by its keys and the rest file by file.
        const bool sameKeys =
            list[i].path.isEmpty() == row.isNull(u"path") && list[i].createdAt == row.optInt(u"created_at");
        if (!sameKeys || !entry || entry->name != row.stringOr(u"name") || entry->size != row.intOr(u"size", 0)
            || entry->createdAt != row.optInt(u"created_at") || entry->path != row.stringOr(u"path")
            || entry->copies != row.intOr(u"copies", -1) || entry->hasVolCopy != (entry->copies > 0)) {
            std::fprintf(stderr, "row %lld (%s) differs from the definition\n", qint64(i),
                         qPrintable(row.stringOr(u"hash")));
            return false;
        }
    }
    return true;
}

qint64 median(std::vector<qint64> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// Runs fn on a fresh read-only connection, as Database::readOnly does, and
// returns the milliseconds the call took (the open is not counted).
template<typename F>
qint64 timed(const QString &path, F fn)
{
    auto c = sql::Connection::open(path, {.readOnly = true});
    catalogue::registerFunctions(*c);
    QElapsedTimer clock;
    clock.start();
    fn(*c);
    return clock.elapsed();
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const bool rebuild = app.arguments().contains(QStringLiteral("--rebuild"));
    const QString path = cachedCatalogue(rebuild);

    qint64 expected = 0;
    for (int i = 0; i < kFiles; ++i)
        expected += Placement(i).atRisk() ? 1 : 0;
    {
        auto c = sql::Connection::open(path, {.readOnly = true});
        const auto rows = c->query(QStringLiteral("SELECT (SELECT COUNT(*) FROM files) AS files, "
                                                  "(SELECT COUNT(*) FROM copies) AS copies"));
        std::printf("catalogue: %lld files, %lld copies, %lld at risk\n", rows.first().intOr(u"files", 0),
                    rows.first().intOr(u"copies", 0), expected);
    }

    std::vector<qint64> countMs, entriesMs;
    for (int run = 0; run < kRuns; ++run) {
        qint64 count = -1;
        // Kept past the clock: the view holds its list, and freeing it is
        // not part of reading it.
        QList<catalogue::AtRiskEntry> list;
        countMs.push_back(timed(path, [&count](sql::Connection &c) { count = catalogue::countAtRisk(c); }));
        entriesMs.push_back(timed(path, [&list](sql::Connection &c) { list = catalogue::atRiskEntries(c); }));
        const qint64 entries = list.size();
        std::printf("run %d: countAtRisk %lld ms, atRiskEntries %lld ms\n", run + 1, countMs.back(),
                    entriesMs.back());
        if (count != expected || entries != expected) {
            std::fprintf(stderr, "wrong result: count %lld, entries %lld, expected %lld\n", count, entries, expected);
            return 1;
        }
        if (run == 0 && !matchesDefinition(path, list))
            return 1;
    }
    const qint64 count = median(countMs);
    const qint64 entries = median(entriesMs);
    std::printf("at risk (%d files, median of %d runs):\n", kFiles, kRuns);
    std::printf("  countAtRisk   : %5lld ms (target < %lld ms: %s)\n", count, kTargetMs,
                count < kTargetMs ? "met" : "NOT met");
    std::printf("  atRiskEntries : %5lld ms (target < %lld ms: %s)\n", entries, kTargetMs,
                entries < kTargetMs ? "met" : "NOT met");
    return 0;
}
