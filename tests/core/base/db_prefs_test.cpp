/*
 * Checks how DbPrefs stores typed preferences as text in the settings table of a real catalogue.
 * Writes go through DbPrefs and are inspected with raw SQL, while reads go the other way: raw text
 * is planted first and then decoded through the getters. This keeps an encoding error from being
 * hidden by a matching decoding error. Rows are told apart by device as well as by key, with
 * 'local' as the device of the plain getters and setters.
 */
#include "core/base/db_prefs.h"
#include "core/catalogue/catalogue.h"
#include "support/test_support.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace ombrisca;
using ombrisca::test::await;

namespace {

class DbPrefsTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        db = catalogue::openCatalogue(dir.filePath(QStringLiteral("ombrisca.db")));
        prefs = std::make_unique<DbPrefs>(*db);
    }
    // Plants text that the setters would not produce. OR REPLACE lets a repeated device and key
    // overwrite the earlier row.
    void storeRaw(const QString &key, const QString &value, const QString &device = QStringLiteral("local"))
    {
        await(db->execute(QStringLiteral("INSERT OR REPLACE INTO settings (device_id, key, value) VALUES (?, ?, ?)"),
                          {device, key, value}));
    }
    // Gives nullopt both for a missing row and for a row whose value is NULL.
    std::optional<QString> raw(const QString &key, const QString &device = QStringLiteral("local"))
    {
        const auto rows = await(db->query(QStringLiteral("SELECT value FROM settings WHERE device_id = ? AND key = ?"),
                                          {device, key}));
        return rows.isEmpty() ? std::nullopt : rows.first().optString(u"value");
    }

    // The order of these three matters: destruction runs backwards, so prefs goes before the
    // database it was built on, and the database before its directory.
    QTemporaryDir dir;
    std::unique_ptr<Database> db;
    std::unique_ptr<DbPrefs> prefs;
};

TEST_F(DbPrefsTest, WritesUseTheDocumentedEncodings)
{
    await(prefs->setBool(QStringLiteral("b1"), true));
    await(prefs->setBool(QStringLiteral("b0"), false));
    await(prefs->setInt(QStringLiteral("i"), -7));
    await(prefs->setString(QStringLiteral("s"), QStringLiteral("testo")));
    EXPECT_EQ(raw(QStringLiteral("b1")), QStringLiteral("1"));
    EXPECT_EQ(raw(QStringLiteral("b0")), QStringLiteral("0"));
    EXPECT_EQ(raw(QStringLiteral("i")), QStringLiteral("-7"));
    EXPECT_EQ(raw(QStringLiteral("s")), QStringLiteral("testo"));
    // Read right after write, no cache in between.
    await(prefs->setInt(QStringLiteral("i"), 8));
    EXPECT_EQ(await(prefs->getInt(QStringLiteral("i"))), 8);
}

TEST_F(DbPrefsTest, ReadsDecodeStoredTextAsDocumented)
{
    struct Case
    {
        const char *stored;
        std::optional<bool> asBool;
        std::optional<qint64> asInt;
    };
    // As a bool, "1" and lowercase "true" are true and other stored text is false, not absent. As
    // an integer the whole text must parse: "12abc" and " 7" give nothing, while 9000000000 shows
    // that values beyond 32 bits survive.
    const Case cases[] = {
        {"1", true, 1},
        {"true", true, std::nullopt}, // written by an older program
        {"0", false, 0},
        {"yes", false, std::nullopt},
        {"TRUE", false, std::nullopt},
        {"12abc", false, std::nullopt},
        {" 7", false, std::nullopt},
        {"", false, std::nullopt},
        {"9000000000", false, 9000000000LL},
    };
    for (const auto &c : cases) {
        // The key is built from the stored text, so each case has its own row; the empty text uses
        // "k_".
        const QString key = QStringLiteral("k_%1").arg(QString::fromUtf8(c.stored));
        storeRaw(key, QString::fromUtf8(c.stored));
        EXPECT_EQ(await(prefs->getBool(key)), c.asBool) << c.stored;
        EXPECT_EQ(await(prefs->getInt(key)), c.asInt) << c.stored;
        EXPECT_EQ(await(prefs->getString(key)), QString::fromUtf8(c.stored)) << c.stored;
    }
    // Absent differs from unreadable: a missing key gives no bool, whereas stored "yes" gives
    // false.
    EXPECT_FALSE(await(prefs->getBool(QStringLiteral("absent"))).has_value());
    EXPECT_FALSE(await(prefs->getInt(QStringLiteral("absent"))).has_value());
    EXPECT_FALSE(await(prefs->getString(QStringLiteral("absent"))).has_value());
}

TEST_F(DbPrefsTest, DeviceRowsAreSeparateAndRemoveTouchesOnlyLocal)
{
    await(prefs->setString(QStringLiteral("device_name"), QStringLiteral("PC")));
    await(prefs->setSetting(QStringLiteral("device_name"), QStringLiteral("Pixel"), QStringLiteral("phone-1")));
    EXPECT_EQ(await(prefs->getSetting(QStringLiteral("device_name"), QStringLiteral("phone-1"))),
              QStringLiteral("Pixel"));

    // Takes no device, so the row of the same key under phone-1 must stay.
    await(prefs->remove(QStringLiteral("device_name")));
    EXPECT_FALSE(await(prefs->getString(QStringLiteral("device_name"))).has_value());
    EXPECT_EQ(raw(QStringLiteral("device_name"), QStringLiteral("phone-1")), QStringLiteral("Pixel"));

    await(prefs->setString(QStringLiteral("x"), QStringLiteral("1")));
    // Called without a device, removeSetting also acts on the local row.
    await(prefs->removeSetting(QStringLiteral("x")));
    EXPECT_FALSE(raw(QStringLiteral("x")).has_value());

    // A NULL value reads as absent.
    await(db->execute(QStringLiteral("INSERT INTO settings (device_id, key, value) VALUES ('local', 'n', NULL)")));
    EXPECT_FALSE(await(prefs->getString(QStringLiteral("n"))).has_value());
}

} // namespace
