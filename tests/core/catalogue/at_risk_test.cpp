#include "core/catalogue/at_risk.h"
#include "core/catalogue/catalogue.h"
#include "core/catalogue/schema.h"
#include "support/test_support.h"

#include <QSet>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace ombrisca;
using namespace ombrisca::catalogue;
using ombrisca::test::await;

namespace {

class AtRiskTest : public ::testing::Test
{
protected:
    // Nothing here creates the "data" folder, so opening the catalogue has to. The copies refer to
    // these volume ids by number: 1 is a backup, 2 and 4 are plain disks, and 3 is a backup that
    // is also marked ignored.
    void SetUp() override
    {
        db = openCatalogue(dir.filePath(QStringLiteral("data/ombrisca.db")));
        sql(QStringLiteral("INSERT INTO volumes (id, label, is_backup, ignored) VALUES (1, 'Backup', 1, 0), "
                           "(2, 'Disk', 0, 0), (3, 'Old backup', 1, 1), (4, 'Other disk', 0, 0)"));
    }

    void sql(const QString &text, const sql::Params &params = {}) { await(db->execute(text, params)); }

    // Inserts one file and reads its id back by hash, so a test must give each file its own hash.
    // The name is the hash plus ".jpg", which later checks rely on, and an argument left out is an
    // invalid QVariant, stored as null.
    qint64 file(const QString &hash, const QVariant &mediaType, const QVariant &createdAt = {},
                const QVariant &size = {})
    {
        sql(QStringLiteral("INSERT INTO files (hash, name, media_type, created_at, size) VALUES (?, ?, ?, ?, ?)"),
            sql::params(hash, hash + QStringLiteral(".jpg"), mediaType, createdAt, size));
        return await(db->query(QStringLiteral("SELECT id FROM files WHERE hash = ?"), sql::params(hash)))
            .first()
            .intOr(u"id", 0);
    }
    // A volume copy is held by its volume, any other by the PC unless a
    // phone is named.
    void copy(qint64 fileId, const QVariant &volume, const QString &path, int status, const QString &device = {})
    {
        // A named device wins over the volume. Otherwise a null volume gives "pc_local", and
        // volume 2 gives the text "2".
        const QString holder =
            !device.isEmpty() ? device : volume.isNull() ? QStringLiteral("pc_local") : volume.toString();
        sql(QStringLiteral("INSERT INTO copies (file_id, device_id, path, status, volume_id) VALUES (?, ?, ?, ?, ?)"),
            sql::params(fileId, holder, path, status, volume));
    }

    // Hands the query to the database and waits until it is done, so a lambda passed here may
    // safely be a temporary.
    template<typename F>
    auto onWorker(F fn)
    {
        return await(db->run(std::move(fn)));
    }

    // Declared before the database so that it is destroyed after it: the database object goes
    // first, then the directory with its file.
    QTemporaryDir dir;
    std::unique_ptr<Database> db;
};

// Drops order and duplicates, so a caller that cares about repeated rows has to compare the list's
// size as well.
QSet<QString> asSet(const QStringList &list)
{
    return QSet<QString>(list.cbegin(), list.cend());
}

// The sets over catalogues whose file ids lie close together, as they do
// when files are only added, and far apart, as after a catalogue was merged
// or its ids were set by hand: the count and the list keep a place per id
// in the first case and look ids up in the second.
class AtRiskSetsTest : public AtRiskTest, public ::testing::WithParamInterface<bool>
{
};

// Every set the features ask for, over one catalogue: which files each
// holds. Safety comes from where copies were recorded, whatever their status
// and whether the backup volume is ignored; the make-safe candidates and the
// phone-only files split the unsafe files by whether this PC may still reach
// a copy.
TEST_P(AtRiskSetsTest, EachSetHoldsItsFiles)
{
    const bool farApartIds = GetParam();
    const QVariant none;
    struct Case
    {
        const char *hash;
        bool atRisk, noBackupCopy, candidate, phoneOnly;
    };
    std::vector<Case> cases = {
        {"backup-ok", false, false, false, false},
        {"backup-missing", false, false, false, false},
        {"ignored-backup", false, false, false, false},
        {"backup-after-disk", false, false, false, false},
        {"pc-and-phone", true, true, true, false},
        {"phone-only", true, true, false, true},
        {"other-kind", false, true, true, false},
        {"other-kind-phone", false, true, false, true},
        {"unknown-kind", false, true, true, false},
        {"no-copy", false, true, false, false},
        {"windows-path", true, true, true, false},
        {"missing-on-disk", true, true, false, true},
        {"two-disks", true, true, true, false},
        {"unknown-volume", true, true, true, false},
    };

    // A file removed from the catalogue whose copy rows stayed behind: no
    // set may hold it, nor count it.
    qint64 id = file(QStringLiteral("removed"), 0);
    copy(id, 2, QStringLiteral("gone.jpg"), 1);
    sql(QStringLiteral("DELETE FROM files WHERE id = ?"), sql::params(id));
    id = file(QStringLiteral("backup-ok"), 0);
    copy(id, 1, QStringLiteral("a.jpg"), 0);
    copy(id, 2, QStringLiteral("a.jpg"), 1);
    id = file(QStringLiteral("backup-missing"), 0);
    copy(id, 1, QStringLiteral("b.jpg"), 2);
    id = file(QStringLiteral("ignored-backup"), 1);
    copy(id, 3, QStringLiteral("c.mp4"), 1);
    copy(id, 2, QStringLiteral("c.mp4"), 1);
    id = file(QStringLiteral("pc-and-phone"), 0);
    copy(id, 2, QStringLiteral("2024/d.jpg"), 1);
    copy(id, none, QStringLiteral("/DCIM/d.jpg"), 1, QStringLiteral("phone-1"));
    id = file(QStringLiteral("phone-only"), 1);
    copy(id, none, QString(), 1, QStringLiteral("phone-1"));
    id = file(QStringLiteral("other-kind"), 4);
    copy(id, 2, QStringLiteral("f.bin"), 1);
    file(QStringLiteral("no-copy"), 0);
    id = file(QStringLiteral("windows-path"), 3);
    copy(id, none, QStringLiteral("C:\\Users\\anna\\Documents\\h.pdf"), 1);
    id = file(QStringLiteral("missing-on-disk"), 2);
    copy(id, 2, QStringLiteral("i.mp3"), 2);
    id = file(QStringLiteral("two-disks"), 0);
    copy(id, 2, QStringLiteral("j.jpg"), 1);
    copy(id, 4, QStringLiteral("j.jpg"), 1);
    // Its ordinary copies are recorded first; the ignored backup's copy,
    // seen missing, still makes it safe.
    id = file(QStringLiteral("backup-after-disk"), 0);
    copy(id, 2, QStringLiteral("k.jpg"), 1);
    copy(id, none, QString(), 1, QStringLiteral("phone-1"));
    copy(id, 3, QStringLiteral("k.jpg"), 2);
    id = file(QStringLiteral("other-kind-phone"), 4);
    copy(id, none, QString(), 1, QStringLiteral("phone-1"));
    id = file(QStringLiteral("unknown-kind"), none);
    copy(id, 2, QStringLiteral("l.dat"), 0);
    // A volume id no volume row has is not a backup volume.
    id = file(QStringLiteral("unknown-volume"), 0);
    copy(id, 99, QStringLiteral("m.jpg"), 1);
    // A copy of a file no longer in the catalogue, with an id past every
    // file's.
    copy(1'000'000, 1, QStringLiteral("stray.jpg"), 0);
    if (farApartIds) {
        cases.push_back({"far-id", true, true, true, false});
        sql(QStringLiteral("INSERT INTO files (id, hash, name, media_type) VALUES (?, 'far-id', 'far-id.jpg', 1)"),
            sql::params(qint64(1) << 26));
        copy(qint64(1) << 26, 2, QStringLiteral("far.mp4"), 1);
    }

    QSet<QString> atRisk, noBackupCopy, candidates, phoneOnly;
    for (const Case &c : cases) {
        const QString hash = QString::fromLatin1(c.hash);
        if (c.atRisk)
            atRisk << hash;
        if (c.noBackupCopy)
            noBackupCopy << hash;
        if (c.candidate)
            candidates << hash;
        if (c.phoneOnly)
            phoneOnly << hash;
    }

    EXPECT_EQ(onWorker([](sql::Connection &c) { return countAtRisk(c); }), atRisk.size());
    QStringList got;
    for (const AtRiskEntry &entry : onWorker([](sql::Connection &c) { return atRiskEntries(c); }))
        got << entry.hash;
    EXPECT_EQ(asSet(got), atRisk);
    EXPECT_EQ(got.size(), atRisk.size());

    got = sql::texts(onWorker([](sql::Connection &c) { return noBackupCopyRows(c); }), u"id");
    EXPECT_EQ(asSet(got), noBackupCopy);

    got.clear();
    for (const MakeSafeCandidate &candidate : onWorker([](sql::Connection &c) { return makeSafeCandidates(c); }))
        got << candidate.hash;
    EXPECT_EQ(asSet(got), candidates);

    got.clear();
    for (const PhoneOnlyFile &phone : onWorker([](sql::Connection &c) { return phoneOnlyFiles(c); }))
        got << phone.hash;
    EXPECT_EQ(asSet(got), phoneOnly);

    QSet<QString> safe = asSet(await(safeHashes(*db)));
    EXPECT_EQ(safe, (QSet<QString>{QStringLiteral("backup-ok"), QStringLiteral("backup-missing"),
                                   QStringLiteral("ignored-backup"), QStringLiteral("backup-after-disk")}));
}

INSTANTIATE_TEST_SUITE_P(FileIds, AtRiskSetsTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &info) {
                             return info.param ? std::string("FarApart") : std::string("Close");
                         });

// The at-risk view lists the files it can show from a disk first, each part
// newest first and undated files last, with the volumes each lies on.
TEST_F(AtRiskTest, ViewEntriesPutFilesOnADiskFirstThenNewestFirst)
{
    const QVariant none;
    qint64 id = file(QStringLiteral("disk-old"), 0, 1'000, 10);
    copy(id, 2, QStringLiteral("old.jpg"), 2);
    id = file(QStringLiteral("disk-mid"), 0, 2'000, none);
    copy(id, 2, QStringLiteral("2024/mid.jpg"), 1);
    copy(id, none, QStringLiteral("/DCIM/mid.jpg"), 1, QStringLiteral("phone-1"));
    id = file(QStringLiteral("two-disks"), 0, 3'000, 30);
    copy(id, 2, QStringLiteral("two.jpg"), 1);
    copy(id, 4, QStringLiteral("two.jpg"), 1);
    id = file(QStringLiteral("phone-newest"), 1, 5'000, 50);
    copy(id, none, QString(), 1, QStringLiteral("phone-1"));
    id = file(QStringLiteral("pc-undated"), 0, none, 60);
    copy(id, none, QStringLiteral("C:\\Users\\anna\\Pictures\\u.jpg"), 1);
    // A volume copy without a path gives the view nothing to show.
    id = file(QStringLiteral("pathless"), 0, 4'000, 70);
    copy(id, 2, QString(), 1);
    // Before 1970: older than every other dated file.
    id = file(QStringLiteral("disk-1960s"), 0, -86'400'000LL * 365 * 5, 80);
    copy(id, 4, QStringLiteral("1965/e.jpg"), 1);
    // Two copies on one disk are one volume; the one with a path is shown.
    id = file(QStringLiteral("one-disk-twice"), 0, 2'500, 90);
    copy(id, 2, QString(), 1);
    copy(id, 2, QStringLiteral("twice/b.jpg"), 1);
    // A volume id that no volume row has counts as a volume but gives no
    // path: the view cannot say where it is.
    id = file(QStringLiteral("unknown-volume"), 0, 6'000, 100);
    copy(id, 99, QStringLiteral("lost.jpg"), 1);
    // More disks than a file usually lies on: 70 besides the four, each
    // counted once however many copies it holds.
    for (int volume = 10; volume < 80; ++volume)
        sql(QStringLiteral("INSERT INTO volumes (id, label, is_backup) VALUES (?, 'Disk', 0)"), sql::params(volume));
    id = file(QStringLiteral("many-disks"), 0, 1'500, 110);
    for (int volume = 10; volume < 80; ++volume)
        copy(id, volume, QString(), 1);
    copy(id, 79, QStringLiteral("many/m.jpg"), 1);
    copy(id, 12, QStringLiteral("many/m.jpg"), 2);

    const QList<AtRiskEntry> entries = onWorker([](sql::Connection &c) { return atRiskEntries(c); });
    struct Want
    {
        const char *hash;
        qint64 size;
        std::optional<qint64> createdAt;
        const char *path;
        qint64 copies;
        bool hasVolCopy;
    };
    const Want want[] = {
        {"two-disks", 30, 3'000, "two.jpg", 2, true},
        {"one-disk-twice", 90, 2'500, "twice/b.jpg", 1, true},
        {"disk-mid", 0, 2'000, "2024/mid.jpg", 1, true},
        {"many-disks", 110, 1'500, "many/m.jpg", 70, true},
        {"disk-old", 10, 1'000, "old.jpg", 1, true},
        {"disk-1960s", 80, -86'400'000LL * 365 * 5, "1965/e.jpg", 1, true},
        {"unknown-volume", 100, 6'000, "", 1, true},
        {"phone-newest", 50, 5'000, "", 0, false},
        {"pathless", 70, 4'000, "", 1, true},
        {"pc-undated", 60, std::nullopt, "", 0, false},
    };
    ASSERT_EQ(entries.size(), qsizetype(std::size(want)));
    for (qsizetype i = 0; i < entries.size(); ++i) {
        SCOPED_TRACE(want[i].hash);
        EXPECT_EQ(entries[i].hash, QString::fromLatin1(want[i].hash));
        EXPECT_EQ(entries[i].name, QString::fromLatin1(want[i].hash) + QStringLiteral(".jpg"));
        EXPECT_EQ(entries[i].size, want[i].size);
        EXPECT_EQ(entries[i].createdAt, want[i].createdAt);
        EXPECT_EQ(entries[i].path, QString::fromLatin1(want[i].path));
        EXPECT_EQ(entries[i].copies, want[i].copies);
        EXPECT_EQ(entries[i].hasVolCopy, want[i].hasVolCopy);
    }
}

// With no file left in the catalogue, the copy rows a removed file left
// behind put nothing at risk.
TEST_F(AtRiskTest, NothingIsAtRiskWithoutFiles)
{
    const qint64 id = file(QStringLiteral("removed"), 0);
    copy(id, 2, QStringLiteral("gone.jpg"), 1);
    sql(QStringLiteral("DELETE FROM files"));
    EXPECT_EQ(onWorker([](sql::Connection &c) { return countAtRisk(c); }), 0);
    EXPECT_TRUE(onWorker([](sql::Connection &c) { return atRiskEntries(c); }).isEmpty());
}

// What the "#nosafe" search shows of each file: a live volume path, the
// folder of any volume path, the phone by its name, the tags; the
// make-safe candidates carry a path to look for.
TEST_F(AtRiskTest, SearchRowsAndCandidatesCarryWhatTheyShow)
{
    const QVariant none;
    // Only phone-1 gets a name, so that phone-2 below shows what happens without one.
    sql(QStringLiteral("INSERT INTO settings (device_id, key, value) VALUES ('phone-1', 'device_name', 'Pixel')"));
    qint64 id = file(QStringLiteral("named-phone"), 0, 2'000);
    copy(id, 2, QStringLiteral("2024/trip/a.jpg"), 1);
    copy(id, none, QString(), 1, QStringLiteral("phone-1"));
    // Two tags on one file, which must come back joined in a single row.
    sql(QStringLiteral("INSERT INTO tags (file_id, tag) VALUES (?, 'mare'), (?, 'sole')"), sql::params(id, id));
    id = file(QStringLiteral("unnamed-phone"), 1, 1'000);
    copy(id, none, QString(), 1, QStringLiteral("phone-2"));
    id = file(QStringLiteral("missing-only"), 0, 3'000);
    copy(id, 2, QStringLiteral("old/b.jpg"), 2);
    file(QStringLiteral("no-copy"), 0, none);

    const sql::Rows rows = onWorker([](sql::Connection &c) { return noBackupCopyRows(c); });
    // Must stop the test when it fails, because the checks below index rows 0 to 3.
    ASSERT_EQ(rows.size(), 4);
    EXPECT_EQ(sql::texts(rows, u"id"), (QStringList{QStringLiteral("missing-only"), QStringLiteral("named-phone"),
                                                    QStringLiteral("unnamed-phone"), QStringLiteral("no-copy")}));
    const sql::Row &missing = rows[0];
    EXPECT_TRUE(missing.isNull(u"path")); // its only volume copy is missing
    EXPECT_EQ(missing.stringOr(u"folder"), QStringLiteral("old"));
    // A file without a phone copy gets this general name.
    EXPECT_EQ(missing.stringOr(u"mobile_name"), QStringLiteral("Dispositivo"));
    const sql::Row &named = rows[1];
    EXPECT_EQ(named.stringOr(u"path"), QStringLiteral("2024/trip/a.jpg"));
    // The folder is the path up to its last slash, here without "a.jpg".
    EXPECT_EQ(named.stringOr(u"folder"), QStringLiteral("2024/trip"));
    // One disk copy and one phone copy count as 1, so only the volume copy is included. The
    // fallback of -1 cannot be mistaken for a real count.
    EXPECT_EQ(named.intOr(u"copies", -1), 1);
    EXPECT_EQ(named.intOr(u"is_safe", -1), 0);
    EXPECT_EQ(named.stringOr(u"mobile_name"), QStringLiteral("Pixel"));
    // The tags are joined with "|" in no promised order, hence the comparison as sets.
    EXPECT_EQ(asSet(named.stringOr(u"tags").split(QLatin1Char('|'))),
              (QSet<QString>{QStringLiteral("mare"), QStringLiteral("sole")}));
    // With no name in the settings, the device id itself is shown.
    EXPECT_EQ(rows[2].stringOr(u"mobile_name"), QStringLiteral("phone-2"));
    EXPECT_EQ(rows[2].intOr(u"copies", -1), 0);
    // Qt treats an empty and a null string as equal here, so the odd fallback is what would give
    // away a null column.
    EXPECT_EQ(rows[3].stringOr(u"tags", QStringLiteral("null")), QString());

    // The other three files drop out: one has only a missing copy, one only a phone copy and one
    // no copy.
    const QList<MakeSafeCandidate> candidates = onWorker([](sql::Connection &c) { return makeSafeCandidates(c); });
    ASSERT_EQ(candidates.size(), 1);
    EXPECT_EQ(candidates[0].hash, QStringLiteral("named-phone"));
    EXPECT_EQ(candidates[0].name, QStringLiteral("named-phone.jpg"));
    EXPECT_EQ(candidates[0].path, QStringLiteral("2024/trip/a.jpg"));
    const QList<PhoneOnlyFile> phone = onWorker([](sql::Connection &c) { return phoneOnlyFiles(c); });
    ASSERT_EQ(phone.size(), 2); // the phone's file and the one whose only copy is missing
    // Looks the numeric id up again to prove that it and the hash come from the same file.
    for (const PhoneOnlyFile &f : phone)
        EXPECT_EQ(await(db->query(QStringLiteral("SELECT hash FROM files WHERE id = ?"), sql::params(f.id)))
                      .first()
                      .stringOr(u"hash"),
                  f.hash);
}

} // namespace
