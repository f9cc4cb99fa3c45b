/*
 * Runs the volume list, the form save and the row deletion against the fixture's database, then
 * checks the returned entries or reads the rows back with SQL. Saving and deleting also change the
 * in-memory map app.volumeRoots, which is checked beside the rows. The language setting is shared
 * state, so the test that changes it puts it back. The date and header texts are tested last,
 * without a database.
 */
#include "core/base/i18n.h"
#include "core/catalogue/records.h"
#include "core/safety/volume_manager.h"
#include "core/volumes/volume_queries.h"
#include "safety_fixture.h"

#include <QDateTime>

#include <gtest/gtest.h>

using namespace ombrisca;
using namespace ombrisca::safety;
using ombrisca::test::await;

namespace {

class VolumeManagerTest : public test::SafetyFixture
{
protected:
    void exec(const QString &statement, const QVariantList &params = {})
    {
        await(app.db()->execute(statement, params));
    }
    // Reads the row afresh, so a save starts from what the database holds. The id has to exist, as
    // the result is dereferenced at once.
    catalogue::Volume volume(qint64 id)
    {
        return catalogue::Volume::fromRow(*await(volumes::volume_queries::volumeRow(*app.db(), id)));
    }
    qint64 count(const QString &statement)
    {
        return await(app.db()->query(statement)).first().at(0).toLongLong();
    }
};

// Noon in the local zone keeps the calendar day fixed wherever the tests run; texts such as
// 5/3/2026 depend on it.
qint64 localNoon(int year, int month, int day)
{
    return QDateTime(QDate(year, month, day), QTime(12, 0)).toMSecsSinceEpoch();
}

// The list: watched volumes first, then by label in character-code order
// (capitals before small letters); per volume the copies of a file under a
// second path are wasted, against every byte it tracks.
TEST_F(VolumeManagerTest, TheListIsOrderedAndCountsWastedDuplicates)
{
    exec(QStringLiteral("INSERT INTO volumes (id, label, type, root_path, scan_from, ignored, last_seen, total_size) "
                        "VALUES (1, 'alpha', 0, '/', '/Foto', 0, ?, 2000000000000), (2, 'Zeta', 3, '/', NULL, 0, NULL, "
                        "NULL), (3, 'Aaa', 0, '/', '/x', 1, NULL, NULL), (4, 'beta', 0, '/', '/y', 0, NULL, NULL)"),
         {localNoon(2026, 3, 5)});
    exec(QStringLiteral("INSERT INTO files (id, hash, name, size, media_type) VALUES (1, 'h1', 'x.jpg', 3000000, 0), "
                        "(2, 'h2', 'y.jpg', 1000000, 0)"));
    // x.jpg twice on volume 1 under two paths (and once more under one of
    // them from another device name), y.jpg once; copies without a path or
    // on other volumes do not count.
    exec(QStringLiteral("INSERT INTO copies (file_id, device_id, path, status, volume_id) VALUES "
                        "(1, '1', 'a/x.jpg', 1, 1), (1, '1', 'b/x.jpg', 1, 1), (1, 'old', 'a/x.jpg', 1, 1), "
                        "(2, '1', 'y.jpg', 1, 1), (1, 'phone', '', 1, 1), (1, '4', 'x.jpg', 1, 4)"));
    // Volume 1 has four copies with a path, three of 3 MB and one of 1 MB: 10 MB tracked. x.jpg
    // lies there under two different paths, so one is surplus: 3 MB, 30.0%. The row from the old
    // device repeats a/x.jpg and adds to the tracked bytes but not to the surplus.
    const QList<VolumeEntry> entries = await(loadVolumeEntries(*app.db()));
    QStringList labels;
    for (const VolumeEntry &e : entries)
        labels << e.volume.label;
    // Z comes before a by character code, so Zeta precedes alpha; Aaa would lead by label but is
    // ignored and goes last.
    EXPECT_EQ(labels, (QStringList{"Zeta", "alpha", "beta", "Aaa"}));

    const VolumeEntry &alpha = entries.at(1);
    EXPECT_EQ(alpha.extraCopies, 1);
    EXPECT_EQ(alpha.wastedBytes, 3'000'000);
    EXPECT_EQ(alpha.trackedBytes, 10'000'000);
    // One loaded entry gives both texts, so the subtitle is composed when asked for, in the
    // language set at that moment.
    setCurrentLanguage(QStringLiteral("it"));
    EXPECT_EQ(alpha.subtitle(), QStringLiteral("/Foto · 2.0 TB · Visto 5/3/2026 · ⚠ 1 doppioni sprecati (3 MB, 30.0%)"));
    setCurrentLanguage(QStringLiteral("en"));
    EXPECT_EQ(alpha.subtitle(), QStringLiteral("/Foto · 2.0 TB · Visto 5/3/2026 · ⚠ 1 wasted duplicates (3 MB, 30.0%)"));
    setCurrentLanguage(QString());
    EXPECT_FALSE(entries.at(0).hasWastedDuplicates());
    EXPECT_EQ(entries.at(0).subtitle(), QStringLiteral("/ · Mai visto")) << "no scan folder: the root";
    EXPECT_EQ(entries.at(2).extraCopies, 0) << "one path on its own volume";
}

// "Salva": the trimmed texts and both switches; the scan folder becomes the
// backup folder only for a volume that had none.
TEST_F(VolumeManagerTest, SavingAppliesTheBackupFolderRule)
{
    struct Case
    {
        const char *hadBackupPath; // "" none
        VolumeForm form;
        const char *stored; // label|scan_from|backup_path|ignored|is_backup
    };
    // The form holds name, scan folder, ignored and backup, in that order. With the backup switch
    // off, no backup folder is filled in. A blank scan folder is stored as empty text, not NULL,
    // which would turn the whole joined string below into NULL. A blank name refuses the save
    // outright: label, folder and switches all stay as they were.
    const Case cases[] = {
        {"", {" Nuovo ", " /Foto ", false, true}, "Nuovo|/Foto|/Foto|0|1"},
        {"/Old", {"Nuovo", "/Foto", false, true}, "Nuovo|/Foto|/Old|0|1"},
        {"", {"Nuovo", "/Foto", true, false}, "Nuovo|/Foto|-|1|0"},
        {"/Old", {"Nuovo", "/Foto", false, false}, "Nuovo|/Foto|/Old|0|0"},
        {"", {"Nuovo", "  ", false, false}, "Nuovo||-|0|0"},
        {"", {"   ", "/Foto", true, true}, "Vecchio|/Prima|-|0|0"},
    };
    for (const Case &c : cases) {
        exec(QStringLiteral("DELETE FROM volumes"));
        exec(QStringLiteral("INSERT INTO volumes (id, label, type, root_path, scan_from, backup_path) "
                            "VALUES (5, 'Vecchio', 0, '/', '/Prima', NULLIF(?, ''))"),
             {QString::fromUtf8(c.hadBackupPath)});
        const bool saved = await(saveVolumeForm(app.volumeContext(), volume(5), c.form));
        EXPECT_EQ(saved, !c.form.name.trimmed().isEmpty());
        const auto row = await(app.db()->query(QStringLiteral(
            "SELECT label || '|' || scan_from || '|' || COALESCE(backup_path, '-') || '|' || ignored || '|' || "
            "is_backup AS r FROM volumes WHERE id = 5")));
        EXPECT_EQ(row.first().stringOr(u"r"), QString::fromUtf8(c.stored));
    }
}

TEST_F(VolumeManagerTest, AConnectedVolumeIsLookedForInItsNewScanFolder)
{
    exec(QStringLiteral("INSERT INTO volumes (id, label, type, root_path, scan_from) VALUES (5, 'Disco', 0, '/', "
                        "'/Prima')"));
    // The entry holds the root and the folder for this volume. Saving has to rebuild the folder
    // from that root and the new scan folder, or it would still point at /Prima.
    app.volumeRoots.insert(5, {QStringLiteral("/mnt/disk"), QStringLiteral("/mnt/disk/Prima")});
    ASSERT_TRUE(await(saveVolumeForm(app.volumeContext(), volume(5), {QStringLiteral("Disco"), QStringLiteral("/Dopo"),
                                                                      false, false})));
    EXPECT_EQ(app.volumeRoots.value(5).folder, QStringLiteral("/mnt/disk/Dopo"));
}

TEST_F(VolumeManagerTest, DeletingAVolumeKeepsItsCopies)
{
    const qint64 id = catalogue({{QStringLiteral("a.jpg"), QByteArray(500, 'a')}});
    ASSERT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM copies WHERE volume_id = %1").arg(id)), 1);
    // The copy rows keep the deleted volume's id; the volume row and its entry in volumeRoots go.
    await(deleteVolumeRow(app.volumeContext(), id));
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM volumes")), 0);
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM copies WHERE volume_id = %1").arg(id)), 1);
    EXPECT_FALSE(app.volumeRoots.contains(id));
}

TEST(VolumeTexts, DatesTypesAndHeader)
{
    EXPECT_EQ(formatVolumeDate(std::nullopt), QStringLiteral("mai"));
    EXPECT_EQ(formatVolumeDate(localNoon(2027, 1, 2)), QStringLiteral("2/1/2027"));
    EXPECT_EQ(formatVolumeDate(localNoon(2026, 11, 23)), QStringLiteral("23/11/2026"));
    catalogue::Volume v;
    v.rootPath = QStringLiteral("/");
    const std::pair<int, const char *> types[] = {{0, "archive"}, {1, "backup"}, {2, "mobile"}, {3, "other"}, {7, "other"}};
    for (const auto &[type, name] : types) {
        v.type = type;
        EXPECT_EQ(volumeHeaderLine(v), QStringLiteral("/  ·  %1").arg(QLatin1String(name)));
    }
    // The loop leaves the type at 7, so it is set back to 0. The backup mark follows the type word
    // and does not replace it.
    v.isBackup = true;
    v.type = 0;
    EXPECT_EQ(volumeHeaderLine(v), QStringLiteral("/  ·  archive (backup)"));
}

} // namespace
