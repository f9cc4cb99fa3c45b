// Volume browser benchmark.
//
// Makes a catalogue of 500,000 files with ombrisca-make-catalogue (or copies
// the one given), then times loading browser levels against the floor of
// reading the same copy paths out of the index into text, alternating the
// two, five rounds each (a count given on the command line instead):
// * a year folder on the PC volume (about 25,000 files below it, in twelve
//   month folders),
// * a year folder of the backup disk (its files directly inside),
// * the PC volume's top (every copy it has).
// Reports the medians, the ratios and the number of entries.
//
//   bench_browser [ROUNDS [CATALOGUE]]

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "bench/bench_catalogue_file.h"
#include "core/catalogue/schema.h"
#include "core/safety/volume_browser.h"

using namespace ombrisca;

namespace {

constexpr int kFiles = 500'000;

qint64 median(std::vector<qint64> values)
{
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// The rows of the level, only read: what any listing of it costs.
qint64 floorRead(sql::Connection &c, qint64 volumeId, const QString &prefix)
{
    auto &statement = c.prepare(
        QStringLiteral("SELECT fc.path, mf.size FROM copies fc JOIN files mf ON mf.id = fc.file_id "
                       "WHERE fc.volume_id = ? AND fc.path >= ? AND fc.path < ? AND fc.path != ''"));
    statement.bind(sql::params(volumeId, prefix, prefix.isEmpty() ? QStringLiteral("\x7f") : prefix.chopped(1) + QLatin1Char('0')));
    qint64 sum = 0;
    while (statement.step())
        sum += statement.row().stringOr(u"path").size();
    return sum;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("browse.db"));
    if (!bench::prepareCatalogue(path, argc > 2 ? argv[2] : nullptr, kFiles))
        return 1;
    {
        // The indexes the program adds when it opens a catalogue.
        auto c = sql::Connection::open(path, {});
        catalogue::registerFunctions(*c);
        catalogue::ensureSchema(*c);
    }
    auto c = sql::Connection::open(path, {.readOnly = true});
    catalogue::registerFunctions(*c);
    const QString year = c->query(QStringLiteral("SELECT substr(path, 1, 4) AS y FROM copies WHERE volume_id = 1 "
                                                 "AND path GLOB '[12][0-9][0-9][0-9]/*' GROUP BY y ORDER BY COUNT(*) "
                                                 "DESC LIMIT 1"))
                             .first()
                             .stringOr(u"y");
    const paths::VolumeRoots roots;
    struct Level
    {
        const char *what;
        safety::BrowserLevel level;
    } levels[] = {
        {"PC volume, a year folder", {1, year, QStringLiteral("/home/anna/Pictures"), year, QStringLiteral("/"), 0}},
        {"backup disk, a year folder",
         {2, year, QStringLiteral("/media/anna/BACKUP/Ombrisca"), QStringLiteral("Ombrisca/") + year,
          QStringLiteral("/media/anna/BACKUP"), 0}},
        {"PC volume, its top", {1, QStringLiteral("PC"), QStringLiteral("/home/anna/Pictures"), QString(),
                                 QStringLiteral("/"), 0}},
    };
    for (const auto &l : levels) {
        std::vector<qint64> loads;
        std::vector<qint64> floors;
        qsizetype entries = 0;
        qint64 files = 0;
        const QString prefix = l.level.relPath.isEmpty() ? QString() : l.level.relPath + QLatin1Char('/');
        for (int round = 0; round < rounds; ++round) {
            QElapsedTimer clock;
            clock.start();
            auto list = safety::browserLoadLevel(*c, roots, l.level);
            safety::sortBrowserEntries(list, safety::BrowserSort::Name, true);
            loads.push_back(clock.elapsed());
            entries = list.size();
            files = 0;
            for (const auto &e : list)
                files += e.isFile() ? 1 : e.total;
            clock.restart();
            const qint64 checksum = floorRead(*c, l.level.id, prefix);
            floors.push_back(clock.elapsed());
            if (checksum == 0)
                std::printf("(empty level)\n");
        }
        const qint64 load = median(loads);
        const qint64 floor = std::max<qint64>(1, median(floors));
        std::printf("%s (%s): %lld files below, %lld entries; load median %lld ms, floor (reading the same rows) "
                    "%lld ms, ratio %.2f (%d rounds)\n",
                    l.what, qPrintable(prefix.isEmpty() ? QStringLiteral("/") : prefix), files, qint64(entries), load,
                    floor, double(load) / double(floor), rounds);
    }
    return 0;
}
