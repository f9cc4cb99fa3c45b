// ombrisca-make-catalogue DB_PATH FILES
//
// Writes a new catalogue of FILES files for benchmarks, with the program's
// own schema: a PC volume, a backup disk and an external disk, every file
// with one to four copies (PC, backup disk, external disk, phone; a few in a
// download folder, a few missing), most with a position and a date, some
// with tags and a description. All rows go in with plain inserts in one
// transaction, so 300,000 files take seconds rather than the hours a scan
// of as many real files would.
//
// The same arguments always give the same rows. An existing file is left
// alone: the command refuses it.

#include <QCoreApplication>
#include <QFileInfo>
#include <QString>

#include <sqlite3.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>

#include "core/base/sqlite.h"
#include "core/catalogue/schema.h"
#include "tools/split_mix.h"

using namespace ombrisca;

namespace {

using tools::SplitMix;

const char *const kTags[] = {"mare", "montagna", "famiglia", "compleanno", "viaggio", "neve", "lavoro", "gatto"};

// Binds text the statement copies (SQLITE_TRANSIENT): the buffers are reused
// for every row.
void bindText(sqlite3_stmt *stmt, int index, const char *text, int length)
{
    sqlite3_bind_text(stmt, index, text, length, SQLITE_TRANSIENT);
}

void stepOnce(sql::Statement &statement)
{
    statement.step();
    sqlite3_reset(statement.handle());
}

void fill(sql::Connection &c, int files)
{
    c.exec(QStringLiteral(
        "INSERT INTO volumes (id, label, type, root_path, scan_from, is_backup, serial_number) VALUES "
        "(1, 'PC', 0, '/', '/home/anna/Pictures', 0, NULL), "
        "(2, 'Backup', 1, '/media/anna/BACKUP', '/media/anna/BACKUP/Ombrisca', 1, '7A3C-19F2'), "
        "(3, 'Archivio', 0, '/media/anna/ARCHIVIO', '/media/anna/ARCHIVIO/Foto', 0, '5E21-0B7D')"));
    auto &file = c.prepare(QStringLiteral("INSERT INTO files (id, hash, name, size, description, media_type, "
                                          "created_at, lat, lng, is_safe) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"));
    auto &copy = c.prepare(
        QStringLiteral("INSERT INTO copies (file_id, device_id, path, status, volume_id) VALUES (?, ?, ?, ?, ?)"));
    auto &tag = c.prepare(QStringLiteral("INSERT INTO tags (file_id, tag) VALUES (?, ?)"));
    sqlite3_stmt *f = file.handle();
    sqlite3_stmt *k = copy.handle();
    sqlite3_stmt *t = tag.handle();
    SplitMix random{1};
    char hash[65];
    char name[32];
    char path[128];
    constexpr std::int64_t kStart = 1'262'304'000'000; // 2010-01-01
    constexpr std::int64_t kSpan = 15LL * 365 * 86'400'000;
    for (int i = 0; i < files; ++i) {
        const std::int64_t id = i + 1;
        for (int part = 0; part < 4; ++part)
            std::snprintf(hash + part * 16, 17, "%016llx", static_cast<unsigned long long>(random.next()));
        const int kind = random.below(100);
        const int mediaType = kind < 85 ? 0 : kind < 95 ? 1 : kind < 97 ? 2 : kind < 99 ? 3 : 4;
        const char *const extension[] = {"jpg", "mp4", "m4a", "pdf", "bin"};
        const int nameLength = std::snprintf(name, sizeof name, "%s_%06d.%s", mediaType == 1 ? "VID" : "IMG", i,
                                             extension[mediaType]);
        const std::int64_t created = kStart + std::int64_t(random.next() % std::uint64_t(kSpan));
        const int year = int(2010 + (created - kStart) / (365LL * 86'400'000));
        const bool backedUp = random.below(10) < 4;

        sqlite3_bind_int64(f, 1, id);
        bindText(f, 2, hash, 64);
        bindText(f, 3, name, nameLength);
        sqlite3_bind_int64(f, 4, 200'000 + std::int64_t(random.below(8'000'000)));
        if (random.below(20) == 0)
            bindText(f, 5, "Gita con gli amici", -1);
        else
            sqlite3_bind_null(f, 5);
        sqlite3_bind_int(f, 6, mediaType);
        if (random.below(50) == 0)
            sqlite3_bind_null(f, 7); // no date known
        else
            sqlite3_bind_int64(f, 7, created);
        if (random.below(100) < 85) {
            // Spread over Italy, in clusters as photos are.
            sqlite3_bind_double(f, 8, 37.0 + random.below(90) * 0.1 + random.below(1000) * 0.0001);
            sqlite3_bind_double(f, 9, 7.0 + random.below(110) * 0.1 + random.below(1000) * 0.0001);
        } else {
            sqlite3_bind_null(f, 8);
            sqlite3_bind_null(f, 9);
        }
        sqlite3_bind_int(f, 10, backedUp ? 1 : 0);
        stepOnce(file);

        const auto addCopy = [&](const char *device, int pathLength, int status, std::int64_t volumeId) {
            sqlite3_bind_int64(k, 1, id);
            bindText(k, 2, device, -1);
            bindText(k, 3, path, pathLength);
            sqlite3_bind_int(k, 4, status);
            if (volumeId)
                sqlite3_bind_int64(k, 5, volumeId);
            else
                sqlite3_bind_null(k, 5);
            stepOnce(copy);
        };
        // A few files lie in a download folder, a few are missing from the PC.
        const int pcPath = random.below(100) < 3
                               ? std::snprintf(path, sizeof path, "Download/%s", name)
                               : std::snprintf(path, sizeof path, "%d/%02d/%s", year, 1 + i % 12, name);
        addCopy("pc_local", pcPath, random.below(100) < 2 ? 2 : 1, 1);
        if (backedUp)
            addCopy("7A3C-19F2", std::snprintf(path, sizeof path, "Ombrisca/%d/%s", year, name), 0, 2);
        if (random.below(10) < 2)
            addCopy("5E21-0B7D", std::snprintf(path, sizeof path, "Foto/%d/%s", year, name), 0, 3);
        if (random.below(10) < 3)
            addCopy("phone-1", std::snprintf(path, sizeof path, "/storage/emulated/0/DCIM/Camera/%s", name), 1, 0);

        if (random.below(10) == 0) {
            const int first = random.below(8);
            const int count = 1 + random.below(3);
            for (int n = 0; n < count; ++n) {
                sqlite3_bind_int64(t, 1, id);
                bindText(t, 2, kTags[(first + n) % 8], -1);
                stepOnce(tag);
            }
        }
    }
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    if (argc != 3) {
        std::fprintf(stderr, "usage: ombrisca-make-catalogue DB_PATH FILES\n");
        return 2;
    }
    const QString target = QString::fromLocal8Bit(argv[1]);
    char *end = nullptr;
    const long files = std::strtol(argv[2], &end, 10);
    if (!end || *end != '\0' || files < 0 || files > 100'000'000) {
        std::fprintf(stderr, "FILES must be a count of files, not %s\n", argv[2]);
        return 2;
    }
    if (QFileInfo::exists(target)) {
        std::fprintf(stderr, "%s exists already: the catalogue is written to a new file only\n", argv[1]);
        return 1;
    }
    try {
        auto connection = sql::Connection::open(target, sql::Connection::Options{});
        catalogue::ensureSchema(*connection);
        connection->transaction([&](sql::Connection &c) { fill(c, int(files)); });
        const auto counts = connection->query(QStringLiteral(
            "SELECT (SELECT COUNT(*) FROM files) AS files, (SELECT COUNT(*) FROM copies) AS copies, "
            "(SELECT COUNT(*) FROM tags) AS tags"));
        std::printf("%s: %lld files, %lld copies, %lld tags\n", argv[1], counts.first().intOr(u"files", 0),
                    counts.first().intOr(u"copies", 0), counts.first().intOr(u"tags", 0));
    } catch (const std::exception &e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    return 0;
}
