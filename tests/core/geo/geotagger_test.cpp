#include "core/base/i18n.h"
#include "core/base/log_service.h"
#include "core/catalogue/catalogue.h"
#include "core/geo/geotag_queries.h"
#include "core/geo/geotagger.h"
#include "core/geo/map_link.h"
#include "core/geo/pin_loader.h"
#include "core/lifecycle/ombrisca.h"
#include "core/platform/app_paths.h"
#include "support/test_support.h"

#include <QDateTime>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>
#include <QTest>
#include <QTimeZone>

#include <ctime>

#include <algorithm>

#include <gtest/gtest.h>

using namespace ombrisca;
using ombrisca::test::await;
using Answer = UserPrompts::GeotagExtensionAnswer;

namespace {

// Answers the extension question as the test says and remembers what it
// was asked.
class ScriptedPrompts : public AutomaticPrompts
{
public:
    QCoro::Task<GeotagExtensionAnswer> askGeotagExtension(GeotagExtension extension) override
    {
        asked << extension;
        co_return answer;
    }
    Answer answer = Answer::ThisOnly;
    QList<GeotagExtension> asked;
};

// Local time in a zone two hours east of UTC for the object's life.
class EastOfUtc
{
public:
    EastOfUtc() : m_tz("TZ", QStringLiteral("Etc/GMT-2")) { ::tzset(); }
    ~EastOfUtc() { ::tzset(); }

private:
    test::ScopedEnv m_tz;
};

qint64 utcMs(int y, int mo, int d, int h, int mi)
{
    return QDateTime(QDate(y, mo, d), QTime(h, mi), QTimeZone::utc()).toMSecsSinceEpoch();
}

class GeotaggerTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        LogService::resetForTesting();
        LogService::init(ensureAppDataDir);
        setCurrentLanguage(QStringLiteral("en"));
        core.setDb(catalogue::openCatalogue(catalogue::defaultCataloguePath()));
        core.setPrefs(std::make_unique<DbPrefs>(*core.db()));
        core.setPrompts(&prompts);
        core.pins().showsPins = true;
        core.view().mapReady = true;
        core.onHostCreated();
        exec(QStringLiteral("INSERT INTO volumes (id, label, root_path, scan_from, is_backup) "
                            "VALUES (1, 'Foto', '/', '/Photos', 0)"));
    }
    void TearDown() override
    {
        core.onHostDestroyed();
        setCurrentLanguage(QString());
        LogService::resetForTesting();
    }

    void exec(const QString &sqlText, const sql::Params &params = {}) { await(core.db()->execute(sqlText, params)); }

    // A file, without a position unless one is given, with a live copy on
    // volume 1 at each path.
    void file(const QString &hash, const QStringList &paths, qint64 createdAt = 0,
              std::optional<std::pair<double, double>> position = std::nullopt)
    {
        exec(QStringLiteral("INSERT INTO files (hash, name, size, media_type, created_at, lat, lng, description) "
                            "VALUES (?, ?, 1234, 1, ?, ?, ?, 'kept')"),
             sql::params(hash, hash + QStringLiteral(".jpg"), createdAt ? QVariant(createdAt) : QVariant(),
                         position ? QVariant(position->first) : QVariant(),
                         position ? QVariant(position->second) : QVariant()));
        for (const QString &path : paths)
            exec(QStringLiteral("INSERT INTO copies (file_id, device_id, path, status, volume_id) "
                                "SELECT id, '1', ?, 1, 1 FROM files WHERE hash = ?"),
                 sql::params(path, hash));
    }
    std::optional<std::pair<double, double>> positionOf(const QString &hash)
    {
        const sql::Rows rows =
            await(core.db()->query(QStringLiteral("SELECT lat, lng FROM files WHERE hash = ?"), sql::params(hash)));
        const auto lat = rows.value(0).optDouble(u"lat");
        const auto lng = rows.value(0).optDouble(u"lng");
        if (!lat || !lng)
            return std::nullopt;
        return std::make_pair(*lat, *lng);
    }
    QStringList placed()
    {
        return sql::texts(await(core.db()->query(QStringLiteral(
                              "SELECT hash FROM files WHERE lat IS NOT NULL AND lng IS NOT NULL ORDER BY hash"))),
                          u"hash");
    }
    geo::PinRef gpsPin(const QString &hash)
    {
        for (const geo::PinRef &pin : *core.pins().gpsPins) {
            if (pin->id == hash)
                return pin;
        }
        return nullptr;
    }
    // The ids of the last pins the map was sent to fit its view to.
    static QStringList fittedIds(const QSignalSpy &sent)
    {
        for (qsizetype i = sent.size() - 1; i >= 0; --i) {
            if (sent.at(i).at(1).value<geo::PinLoader::MapUpdate>() != geo::PinLoader::MapUpdate::ReplaceAndFit)
                continue;
            QStringList ids;
            for (const QJsonValue &record : QJsonDocument::fromJson(sent.at(i).at(0).toByteArray()).array())
                ids << record.toObject().value(QStringLiteral("id")).toString();
            return ids;
        }
        return {};
    }
    // The click on the map, as the page reports it.
    void click(double lat, double lng) { await(core.mapLink().onGeotagClicked(lat, lng)); }

    test::TempProfile profile;
    Ombrisca core;
    ScriptedPrompts prompts;
    geo::Geotagger &tagger = core.geotagger();
};

TEST_F(GeotaggerTest, StartingBringsTheMapAndTheBannerCancelLeavesTheTarget)
{
    QSignalSpy on(&tagger, &geo::Geotagger::mapGeotagOn);
    QSignalSpy off(&tagger, &geo::Geotagger::mapGeotagOff);
    geo::MapViewState &view = core.view();

    // From the volume browser with a dialog's dark area: the layout changes
    // (the map comes beside the browser), and the page is told once the map
    // has had time to show.
    view.browserMode = true;
    view.mapHidden = true;
    tagger.startGeotag(QStringLiteral("h1"), QStringLiteral("IMG_1.jpg"), QStringLiteral("Trip"), 1'000);
    EXPECT_TRUE(view.showMapPanel);
    EXPECT_TRUE(view.browserMode);
    EXPECT_FALSE(view.mapHidden);
    const geo::Geotagger::State &state = tagger.state();
    EXPECT_TRUE(state.mode);
    EXPECT_EQ(state.hash, QStringLiteral("h1"));
    EXPECT_EQ(state.name, QStringLiteral("IMG_1.jpg"));
    EXPECT_EQ(state.folder, QStringLiteral("Trip"));
    EXPECT_EQ(state.dateMs, 1'000);
    QTest::qWait(geo::Geotagger::kMapShowDelayMs - 150);
    EXPECT_EQ(on.size(), 0);
    ASSERT_TRUE(on.wait(1000));
    EXPECT_EQ(on.first(), (QVariantList{QStringLiteral("IMG_1.jpg"), false}));

    // Escape ends it: the page leaves its mode, folder and date stay.
    EXPECT_TRUE(core.handleEscape());
    EXPECT_FALSE(state.mode);
    EXPECT_FALSE(state.hash);
    EXPECT_EQ(state.name, QString());
    EXPECT_EQ(state.folder, QStringLiteral("Trip"));
    EXPECT_EQ(state.dateMs, 1'000);
    EXPECT_EQ(off.size(), 1);

    // With the map shown the banner comes at once; a folder names its label.
    on.clear();
    tagger.startGeotagFolder(QStringLiteral("DCIM/2024"), QStringLiteral("Vacanze 2024"));
    ASSERT_EQ(on.size(), 1);
    EXPECT_EQ(on.first(), (QVariantList{QStringLiteral("Vacanze 2024"), true}));
    EXPECT_FALSE(tagger.state().hash);
    EXPECT_FALSE(tagger.state().dateMs);
    tagger.cancelGeotag();

    // A start cancelled before its banner was due never shows it.
    on.clear();
    view.showMapPanel = false;
    tagger.startGeotag(QStringLiteral("h2"), QStringLiteral("IMG_2.jpg"));
    tagger.cancelGeotag();
    QTest::qWait(geo::Geotagger::kMapShowDelayMs + 200);
    EXPECT_EQ(on.size(), 0);
}

// A file started without folder or day gets its position and a pin (a
// placeholder until the next reload), and only a notice follows. Nothing of
// the row but its position changes.
TEST_F(GeotaggerTest, OneFileIsPlacedWithAPinAndANotice)
{
    file(QStringLiteral("aaa"), {QStringLiteral("Trip/aaa.jpg")}, 5'000);
    file(QStringLiteral("bbb"), {QStringLiteral("Trip/bbb.jpg")}, 5'000);
    const auto row = [this]() {
        return await(core.db()->query(QStringLiteral("SELECT id, hash, name, size, media_type, created_at, "
                                                     "description FROM files WHERE hash = 'aaa'")))
            .value(0);
    };
    const QVariantList before{row().value(u"id"), row().value(u"name"), row().value(u"size"),
                              row().value(u"media_type"), row().value(u"created_at"), row().value(u"description")};
    QSignalSpy sent(&core.pins(), &geo::PinLoader::mapPinsReady);
    QSignalSpy notice(&core, &Ombrisca::shortMessage);

    tagger.startGeotag(QStringLiteral("aaa"), QStringLiteral("aaa.jpg"));
    click(45.123456789, 9.987654321);

    EXPECT_FALSE(tagger.state().mode);
    EXPECT_EQ(positionOf(QStringLiteral("aaa")), std::make_pair(45.123456789, 9.987654321));
    const QVariantList after{row().value(u"id"), row().value(u"name"), row().value(u"size"),
                             row().value(u"media_type"), row().value(u"created_at"), row().value(u"description")};
    EXPECT_EQ(after, before);
    EXPECT_EQ(placed(), QStringList{QStringLiteral("aaa")});
    const geo::PinRef pin = gpsPin(QStringLiteral("aaa"));
    ASSERT_TRUE(pin);
    EXPECT_EQ(pin->path, QStringLiteral("Trip/aaa.jpg"));
    EXPECT_EQ(pin->name, QStringLiteral("aaa.jpg"));
    EXPECT_EQ(pin->copies, 0);
    EXPECT_FALSE(pin->isSafe);
    EXPECT_EQ(pin->size, 0);
    EXPECT_EQ(pin->mediaType, QStringLiteral("photo"));
    EXPECT_FALSE(pin->createdAt);
    EXPECT_EQ(fittedIds(sent), QStringList{QStringLiteral("aaa")});
    EXPECT_TRUE(prompts.asked.isEmpty());
    ASSERT_EQ(notice.size(), 1);
    EXPECT_EQ(notice.first().first().toString(), QStringLiteral("\"aaa.jpg\" posizionata (45.1235, 9.9877)"));
}

// Correcting a file that is on the map moves its pin; no second one.
TEST_F(GeotaggerTest, APlacedFileMovesItsOwnPin)
{
    file(QStringLiteral("aaa"), {QStringLiteral("a.jpg")}, 5'000, std::make_pair(10.0, 10.0));
    file(QStringLiteral("bbb"), {QStringLiteral("b.jpg")}, 6'000, std::make_pair(11.0, 11.0));
    await(core.pins().refreshPinsFromDb());
    ASSERT_EQ(core.pins().gpsPins->size(), 2);
    const geo::PinRef pin = gpsPin(QStringLiteral("aaa"));

    tagger.startGeotag(QStringLiteral("aaa"), QStringLiteral("aaa.jpg"));
    click(-33.5, 151.25);

    EXPECT_EQ(core.pins().gpsPins->size(), 2);
    const geo::PinRef moved = gpsPin(QStringLiteral("aaa"));
    ASSERT_TRUE(moved);
    EXPECT_EQ(moved->lat, -33.5);
    EXPECT_EQ(moved->lng, 151.25);
    EXPECT_EQ(moved->copies, 1); // the loaded record is kept, only moved
    // The pin that was read stays as it was read: a reload may be
    // comparing it on another thread.
    EXPECT_EQ(pin->lat, 10.0);
    EXPECT_TRUE(std::find(core.pins().recentFiles->cbegin(), core.pins().recentFiles->cend(), moved)
                != core.pins().recentFiles->cend())
        << "every list that held the pin holds the moved one";
    EXPECT_EQ(positionOf(QStringLiteral("aaa")), std::make_pair(-33.5, 151.25));
}

// From the volume browser: the folder's other files without a position
// (three copies, one of them in a sub-folder, one file with two copies
// there) and none on the day: "Solo questa" and the folder's button. The
// folder places its own files only, never those of a folder whose name
// only begins the same way.
TEST_F(GeotaggerTest, TheFolderExtensionPlacesTheWholeFolderOnly)
{
    file(QStringLiteral("one"), {QStringLiteral("Trip/one.jpg")}, utcMs(2024, 5, 1, 10, 0));
    file(QStringLiteral("two"), {QStringLiteral("Trip/two.jpg")});
    file(QStringLiteral("sub"), {QStringLiteral("Trip/day2/sub.jpg"), QStringLiteral("Trip/sub copy.jpg")});
    file(QStringLiteral("placed"), {QStringLiteral("Trip/placed.jpg")}, 0, std::make_pair(1.0, 2.0));
    file(QStringLiteral("next"), {QStringLiteral("Trip2/next.jpg"), QStringLiteral("Tripe/x.jpg")});
    prompts.answer = Answer::Folder;
    QSignalSpy notice(&core, &Ombrisca::shortMessage);
    QSignalSpy sent(&core.pins(), &geo::PinLoader::mapPinsReady);

    tagger.startGeotag(QStringLiteral("one"), QStringLiteral("one.jpg"), QStringLiteral("Trip"), utcMs(2024, 5, 1, 10, 0));
    click(44.5, 11.25);

    ASSERT_EQ(prompts.asked.size(), 1);
    const UserPrompts::GeotagExtension &asked = prompts.asked.first();
    EXPECT_EQ(asked.name, QStringLiteral("one.jpg"));
    EXPECT_EQ(asked.folderCount, 3);
    EXPECT_EQ(asked.dayCount, 0);
    EXPECT_EQ(asked.folderText(), QStringLiteral("Cartella \"Trip\" (+3 foto)"));
    EXPECT_EQ(asked.title(), QStringLiteral("Apply to other photos?"));
    EXPECT_EQ(asked.text(), QStringLiteral("\"one.jpg\" posizionata.\nExtend the same location to:"));

    EXPECT_EQ(placed(), (QStringList{QStringLiteral("one"), QStringLiteral("placed"), QStringLiteral("sub"),
                                     QStringLiteral("two")}));
    EXPECT_EQ(positionOf(QStringLiteral("placed")), std::make_pair(1.0, 2.0));
    EXPECT_EQ(positionOf(QStringLiteral("sub")), std::make_pair(44.5, 11.25));
    QStringList fitted = fittedIds(sent);
    fitted.sort();
    EXPECT_EQ(fitted, (QStringList{QStringLiteral("one"), QStringLiteral("sub"), QStringLiteral("two")}));
    ASSERT_EQ(notice.size(), 1);
    EXPECT_EQ(notice.first().first().toString(), QStringLiteral("2 photos positioned (44.5000, 11.2500)"));
}

// Folder names with LIKE's own characters match only themselves.
TEST_F(GeotaggerTest, FolderPrefixesMatchWholeFoldersLiterally)
{
    const struct
    {
        QString folder;
        QStringList inside;
        QStringList outside;
    } cases[] = {
        {QStringLiteral("100%_x"), {QStringLiteral("100%_x/a.jpg")},
         {QStringLiteral("100zzzx/b.jpg"), QStringLiteral("100%_xy/c.jpg"), QStringLiteral("100%_x.jpg")}},
        {QStringLiteral("a\\b"), {QStringLiteral("a\\b/a.jpg"), QStringLiteral("a\\b/c/d.jpg")},
         {QStringLiteral("ab/b.jpg"), QStringLiteral("a\\bc/e.jpg")}},
        {QStringLiteral("Trip/"), {QStringLiteral("Trip/a.jpg")}, {QStringLiteral("Trip2/a.jpg")}},
        {QStringLiteral("/home/anna/Pictures"), {QStringLiteral("/home/anna/Pictures/a.jpg")},
         {QStringLiteral("/home/anna/Pictures old/a.jpg"), QStringLiteral("home/anna/Pictures/a.jpg")}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.folder.toStdString());
        exec(QStringLiteral("DELETE FROM copies"));
        exec(QStringLiteral("DELETE FROM files"));
        QStringList inside;
        int n = 0;
        for (const QString &path : c.inside + c.outside) {
            const QString hash = QStringLiteral("f%1").arg(++n, 2, 10, QLatin1Char('0'));
            file(hash, {path});
            if (c.inside.contains(path))
                inside << hash;
        }
        EXPECT_EQ(await(geo::geotag_queries::countFolderCandidates(*core.db(), c.folder, QString())), c.inside.size());
        tagger.startGeotagFolder(c.folder, c.folder);
        click(1.5, 2.5);
        EXPECT_EQ(placed(), inside);
    }
}

// The day offered is the file's local day; the files counted and placed
// for it are those of that date in UTC. At 00:30 two hours east of UTC a
// file belongs to the previous UTC day.
TEST_F(GeotaggerTest, TheDayExtensionTakesTheUtcDateOfTheLocalDay)
{
    const EastOfUtc zone;
    const qint64 halfPastMidnight = utcMs(2024, 5, 1, 22, 30); // 2024-05-02 00:30 local
    file(QStringLiteral("own"), {QStringLiteral("own.jpg")}, halfPastMidnight);
    file(QStringLiteral("night"), {QStringLiteral("night.jpg")}, utcMs(2024, 5, 1, 22, 45)); // 00:45 local
    file(QStringLiteral("noon"), {QStringLiteral("noon.jpg")}, utcMs(2024, 5, 2, 10, 0));
    file(QStringLiteral("late"), {QStringLiteral("late.jpg")}, utcMs(2024, 5, 2, 23, 50)); // 05-03 local
    prompts.answer = Answer::Day;
    QSignalSpy notice(&core, &Ombrisca::shortMessage);

    EXPECT_EQ(geo::Geotagger::localDay(halfPastMidnight), QStringLiteral("2024-05-02"));
    tagger.startGeotag(QStringLiteral("own"), QStringLiteral("own.jpg"), QString(), halfPastMidnight);
    click(40.0, 14.0);

    ASSERT_EQ(prompts.asked.size(), 1);
    EXPECT_EQ(prompts.asked.first().day, QStringLiteral("2024-05-02"));
    EXPECT_EQ(prompts.asked.first().folderCount, 0);
    EXPECT_EQ(prompts.asked.first().dayCount, 2);
    EXPECT_EQ(prompts.asked.first().dayText(), QStringLiteral("Day 2024-05-02 (+2 photos)"));
    EXPECT_EQ(placed(), (QStringList{QStringLiteral("late"), QStringLiteral("noon"), QStringLiteral("own")}));
    ASSERT_EQ(notice.size(), 1);
    EXPECT_EQ(notice.first().first().toString(), QStringLiteral("2 photos positioned (40.0000, 14.0000)"));
}

// Without a window the question answers "this one only" by itself, and says
// so in the log.
TEST_F(GeotaggerTest, TheAutomaticAnswerPlacesThisOneOnly)
{
    AutomaticPrompts automatic;
    core.setPrompts(&automatic);
    file(QStringLiteral("one"), {QStringLiteral("Trip/one.jpg")});
    file(QStringLiteral("two"), {QStringLiteral("Trip/two.jpg")});
    tagger.startGeotag(QStringLiteral("one"), QStringLiteral("one.jpg"), QStringLiteral("Trip"));
    click(3.0, 4.0);
    EXPECT_EQ(placed(), QStringList{QStringLiteral("one")});
    EXPECT_TRUE(LogService::tail().contains(QStringLiteral("[Geotag] \"one.jpg\" posizionata: altre 1 nella cartella, "
                                                           "0 nel giorno; nessuno a cui chiedere, solo questa")));
}

// A file whose copies are all missing, or only on a phone, is still placed;
// its pin has no path, so the map draws it as not on this PC.
TEST_F(GeotaggerTest, AFileWithoutALiveCopyOnThisPcIsStillPlaced)
{
    file(QStringLiteral("gone"), {});
    exec(QStringLiteral("INSERT INTO copies (file_id, device_id, path, status, volume_id) "
                        "SELECT id, '1', 'Trip/gone.jpg', 2, 1 FROM files WHERE hash = 'gone'"));
    exec(QStringLiteral("INSERT INTO copies (file_id, device_id, path, status) "
                        "SELECT id, 'phone1', '/DCIM/Camera/gone.jpg', 1 FROM files WHERE hash = 'gone'"));
    QSignalSpy sent(&core.pins(), &geo::PinLoader::mapPinsReady);
    tagger.startGeotag(QStringLiteral("gone"), QStringLiteral("gone.jpg"));
    click(5.0, 6.0);
    EXPECT_EQ(positionOf(QStringLiteral("gone")), std::make_pair(5.0, 6.0));
    const geo::PinRef pin = gpsPin(QStringLiteral("gone"));
    ASSERT_TRUE(pin);
    EXPECT_EQ(pin->path, QString());
    ASSERT_FALSE(sent.isEmpty());
    const QJsonArray records = QJsonDocument::fromJson(sent.last().at(0).toByteArray()).array();
    ASSERT_EQ(records.size(), 1);
    EXPECT_FALSE(records.at(0).toObject().value(QStringLiteral("hasPc")).toBool(true));
}

// A database error in the middle of a batch ends it there: the files placed
// before it stay placed and the notice counts them.
TEST_F(GeotaggerTest, AFailingWriteEndsTheBatchAndKeepsWhatWasPlaced)
{
    for (const char *name : {"a1", "a2", "a3", "a4"})
        file(QString::fromLatin1(name), {QStringLiteral("Trip/%1.jpg").arg(QLatin1String(name))});
    exec(QStringLiteral("CREATE TRIGGER refuse_a3 BEFORE UPDATE OF lat ON files WHEN OLD.hash = 'a3' "
                        "BEGIN SELECT RAISE(ABORT, 'disk full'); END"));
    QSignalSpy notice(&core, &Ombrisca::shortMessage);
    tagger.startGeotagFolder(QStringLiteral("Trip"), QStringLiteral("Trip"));
    click(7.0, 8.0);
    EXPECT_EQ(placed(), (QStringList{QStringLiteral("a1"), QStringLiteral("a2")}));
    EXPECT_EQ(core.pins().gpsPins->size(), 2);
    ASSERT_EQ(notice.size(), 1);
    EXPECT_EQ(notice.first().first().toString(), QStringLiteral("2 photos positioned (7.0000, 8.0000)"));
}

// Clicks that cannot be placed: one that comes after a cancel (a folder's
// prefix is kept after it, and must not be placed by a late click), and
// points that are no place. A longitude past the date line is the same
// place within ±180.
TEST_F(GeotaggerTest, OnlyAnAwaitedClickOnAPlacePlaces)
{
    file(QStringLiteral("one"), {QStringLiteral("Trip/one.jpg")});
    tagger.startGeotagFolder(QStringLiteral("Trip"), QStringLiteral("Trip"));
    tagger.cancelGeotag();
    click(1.0, 1.0);
    EXPECT_TRUE(placed().isEmpty());

    for (const auto &[lat, lng] : {std::pair{91.0, 1.0}, std::pair{qQNaN(), 1.0}, std::pair{1.0, qInf()}}) {
        tagger.startGeotag(QStringLiteral("one"), QStringLiteral("one.jpg"));
        click(lat, lng);
        EXPECT_FALSE(tagger.state().mode);
        EXPECT_TRUE(placed().isEmpty());
    }

    tagger.startGeotag(QStringLiteral("one"), QStringLiteral("one.jpg"));
    click(45.0, 369.5);
    EXPECT_EQ(positionOf(QStringLiteral("one")), std::make_pair(45.0, 9.5));
}

} // namespace
