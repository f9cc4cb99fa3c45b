#include "core/phonelink/identity/tls_identity.h"
#include "core/phonelink/routes/merge.h"
#include "core/phonelink/transport/http_server.h"
#include "core/platform/platform.h"
#include "paired_core.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QSslSocket>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>
#include <optional>
#include <nlohmann/json.hpp>

#include <optional>
#include <sys/stat.h>
#include <unistd.h>

using namespace ombrisca;
using namespace ombrisca::phonelink;
using ombrisca::test::await;
using Json = nlohmann::ordered_json;

namespace {

TEST(Iso6709, TakesTheFirstTwoSignedNumbers)
{
    const struct
    {
        const char *text;
        std::optional<std::pair<double, double>> expected;
    } cases[] = {
        {"+45.4642+009.1900+120.000/", std::pair{45.4642, 9.19}},
        {"-33.8688+151.2093/", std::pair{-33.8688, 151.2093}},
        {"+45+009/", std::pair{45.0, 9.0}},
        {"+00.0000+000.0000/", std::nullopt},
        {"nowhere", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parseIso6709(QString::fromLatin1(c.text)), c.expected);
    }
}

class MergeTest : public test::PairedCoreTest
{
protected:
    HttpResponse merge(const Json &body) { return mergeText(QByteArray::fromStdString(body.dump())); }
    HttpResponse mergeText(const QByteArray &body)
    {
        HttpRequest request;
        request.method = "POST";
        request.path = QStringLiteral("/merge");
        request.body = body;
        return await(core.merge().handle(request));
    }
    void sql(const char *statement) { await(core.db()->execute(QString::fromUtf8(statement))); }
    qint64 count(const char *statement) { return await(core.db()->query(QString::fromUtf8(statement))).first().intOr(u"n", -1); }
    static Json file(const char *id, const char *path, Json extra = Json::object())
    {
        Json f{{"id", id}, {"name", std::string(id) + ".jpg"}, {"size", 100}, {"created_at", 1000}, {"path", path}};
        f.update(extra);
        return f;
    }
    static Json pcFile(const Json &reply, const char *id)
    {
        for (const Json &f : reply.at("pc_files"))
            if (f.at("id") == id)
                return f;
        return nullptr;
    }
};

TEST_F(MergeTest, BadBodiesAre500WithTheReasonAndChangeNothing)
{
    const char *bodies[] = {
        "[1]",
        "{not json",
        R"({"device_id":"phone"})",
        R"({"files":{}})",
        R"({"files":[{"name":"x"}]})",
        R"({"files":[{"id":5}]})",
        R"({"files":[{"id":"a","size":"big"}]})",
        R"({"files":[],"tags":[{"file_id":"a"}]})",
        R"({"files":[],"is_last":"yes"})",
        R"({"files":[],"last_sync_ts":"today"})",
        R"({"files":[],"otg_last_seen":{"S1":"yesterday"}})",
        R"({"files":[],"deleted_ids":"a"})",
    };
    for (const char *body : bodies) {
        SCOPED_TRACE(body);
        const HttpResponse reply = mergeText(body);
        EXPECT_EQ(reply.status, 500);
        EXPECT_TRUE(reply.contentType.startsWith("text/plain"));
        EXPECT_TRUE(nlohmann::json::parse(reply.body.toStdString()).contains("error")) << reply.body.data();
    }
    EXPECT_EQ(count("SELECT COUNT(*) AS n FROM files"), 0);
}

TEST_F(MergeTest, BatchesFoldIntoTheCatalogueAndTheLastGetsTheWholeView)
{
    sql("INSERT INTO volumes (id, label, root_path, scan_from, is_backup, serial_number, last_seen) VALUES "
        "(1, 'Dati', '/', '/dati', 0, 'S1', 50), (2, 'Backup1', '/', '/bk', 1, 'S2', NULL)");
    sql("INSERT INTO files (id, hash, name, size, created_at, lat, media_type, description) VALUES "
        "(1, 'h1', 'one.jpg', 500, 7000, 45.0, 0, 'mare'), (2, 'h2', 'wa.jpg', 10, 1, NULL, 0, NULL), "
        "(3, 'h3', 'orphan.jpg', 10, 1, NULL, 0, NULL)");
    sql("INSERT INTO copies (id, file_id, device_id, path, status, volume_id) VALUES "
        "(1, 1, '1', '/dati/one.jpg', 1, 1), (2, 1, '2', '/bk/one.jpg', 0, 2), "
        "(3, 2, '1', '/dati/WhatsApp/wa.jpg', 1, 1)");

    // First batch: folded in, nothing purged yet.
    const HttpResponse first = merge({{"device_id", "phone"},
                                      {"is_last", false},
                                      {"files", {file("h1", "/DCIM/A/one.jpg", {{"size", 0}, {"created_at", 0},
                                                                                {"lat", nullptr}, {"file_description", ""}})}},
                                      {"otg_last_seen", {{"S1", 40}, {"S2", 90}}}});
    EXPECT_EQ(first.status, 200);
    EXPECT_EQ(first.body, QByteArray(R"({"status":"ok"})"));
    EXPECT_EQ(count("SELECT COUNT(*) AS n FROM files"), 3) << "orphans wait for the last batch";
    EXPECT_EQ(count("SELECT COUNT(*) AS n FROM files WHERE hash = 'h1' AND size = 500 AND created_at = 7000 AND "
                    "lat = 45.0 AND description = 'mare'"),
              1)
        << "0, null and \"\" never overwrite";
    EXPECT_EQ(count("SELECT last_seen AS n FROM volumes WHERE id = 1"), 50) << "an older sighting is ignored";
    EXPECT_EQ(count("SELECT last_seen AS n FROM volumes WHERE id = 2"), 90);

    // Last batch (is_last absent): the same phone file now at another path,
    // a phone-only file, a WhatsApp record, a tag on an unknown hash.
    const HttpResponse last = merge(
        {{"device_id", "phone"},
         {"files",
          {file("h1", "/DCIM/B/one.jpg"), file("h4", "/DCIM/A/new.jpg", {{"media_type", "video"}}),
           file("h5", "/storage/com.whatsapp/Media/x.jpg")}},
         {"tags", {{{"file_id", "h1"}, {"tag", "mare"}}, {{"file_id", "nobody"}, {"tag", "mare"}}}},
         {"deleted_everywhere_ids", {"unknown"}}});
    ASSERT_EQ(last.status, 200) << last.body.data();
    EXPECT_EQ(last.contentType, QByteArray("application/json"));
    const Json reply = Json::parse(last.body.toStdString());
    std::vector<std::string> keys;
    for (const auto &item : reply.items())
        keys.push_back(item.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"status", "scan_in_progress", "pc_files", "pc_tags", "safe_ids",
                                              "otg_last_seen", "pending_deletions", "vanished_hashes"}));

    EXPECT_EQ(count("SELECT COUNT(*) AS n FROM copies WHERE device_id = 'phone' AND file_id = 1"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) AS n FROM copies WHERE device_id = 'phone' AND path = '/DCIM/B/one.jpg'"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) AS n FROM files WHERE hash IN ('h2', 'h3', 'h5')"), 0)
        << "the WhatsApp copy and the orphans went; the WhatsApp record made no row";
    EXPECT_EQ(reply.at("vanished_hashes"), (Json{"h2", "h3"}));
    EXPECT_EQ(reply.at("pending_deletions"), (Json{"unknown"}));
    EXPECT_EQ(reply.at("safe_ids"), (Json{"h1"}));
    EXPECT_EQ(reply.at("otg_last_seen"), (Json{{"S1", 50}, {"S2", 90}}));
    EXPECT_EQ(reply.at("pc_tags"), (Json{{{"file_id", "h1"}, {"tag", "mare"}}}));
    EXPECT_EQ(count("SELECT use_count AS n FROM tag_dictionary WHERE tag = 'mare'"), 2);

    const Json one = pcFile(reply, "h1");
    ASSERT_FALSE(one.is_null());
    std::vector<std::string> fileKeys;
    for (const auto &item : one.items())
        fileKeys.push_back(item.key());
    EXPECT_EQ(fileKeys, (std::vector<std::string>{"id", "name", "lat", "lng", "media_type", "created_at", "size",
                                                  "file_description", "path", "folder", "status", "copies",
                                                  "file_copies"}));
    EXPECT_EQ(one.at("path"), "/bk/one.jpg");
    EXPECT_EQ(one.at("folder"), "/bk");
    EXPECT_EQ(one.at("status"), "ok");
    EXPECT_EQ(one.at("copies"), 3) << "two volumes and the phone";
    EXPECT_EQ(one.at("file_copies").size(), 2u);
    EXPECT_EQ(one.at("file_copies")[1],
              (Json{{"volume_id", 2}, {"volume_label", "Backup1"}, {"serial_number", "S2"}, {"path", "/bk/one.jpg"},
                    {"status", "ok"}, {"device_id", "2"}}));
    const Json phoneOnly = pcFile(reply, "h4");
    ASSERT_FALSE(phoneOnly.is_null());
    EXPECT_EQ(phoneOnly.at("status"), "missing");
    EXPECT_EQ(phoneOnly.at("path"), "");
    EXPECT_EQ(phoneOnly.at("copies"), 1);
    EXPECT_EQ(phoneOnly.at("media_type"), "video");
    EXPECT_TRUE(await(core.prefs()->getSetting(QStringLiteral("last_sync_handshake"), QStringLiteral("phone"))).has_value());
}

TEST_F(MergeTest, WhatsAppRecordsAddOnlyCopiesOfKnownFiles)
{
    sql("INSERT INTO files (id, hash, name) VALUES (1, 'h1', 'known.jpg')");
    sql("INSERT INTO copies (file_id, device_id, path, status) VALUES (1, '1', '/pc/known.jpg', 1)");
    merge({{"device_id", "phone"},
           {"is_last", false},
           {"files", {file("h1", "/sdcard/Pictures/known.jpg", {{"folder", "WhatsApp Images"}, {"name", "other"}}),
                      file("h9", "/sdcard/Pictures/new.jpg", {{"folder", "WhatsApp Images"}})}}});
    EXPECT_EQ(count("SELECT COUNT(*) AS n FROM copies WHERE device_id = 'phone'"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) AS n FROM files WHERE hash = 'h9'"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) AS n FROM files WHERE name = 'known.jpg'"), 1) << "the record did not rename it";
}

TEST_F(MergeTest, DeletionsReachTheCatalogueAndTheDisk)
{
    QTemporaryDir disk;
    const QString doomed = disk.filePath(QStringLiteral("gone.jpg"));
    QFile f(doomed);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("x");
    f.close();
    await(core.db()->execute(QStringLiteral("INSERT INTO files (id, hash, name) VALUES (1, 'gone', 'gone.jpg')")));
    // The phone's copy names a path that exists here too: it is the phone's,
    // and the PC's file there stays.
    const QString bystander = disk.filePath(QStringLiteral("bystander.jpg"));
    QFile b(bystander);
    ASSERT_TRUE(b.open(QIODevice::WriteOnly));
    b.write("y");
    b.close();
    await(core.db()->execute(QStringLiteral("INSERT INTO copies (file_id, device_id, path, status) VALUES "
                                            "(1, 'pc_local', ?, 1), (1, 'phone', ?, 1)"),
                             sql::params(doomed, bystander)));
    sql("INSERT INTO tags (file_id, tag) VALUES (1, 'x')");

    // 1,234 files the phone no longer has, each with only the phone's copy.
    Json deleted = Json::array();
    for (int i = 0; i < 1234; ++i) {
        const std::string hash = "d" + std::to_string(i);
        await(core.db()->execute(QStringLiteral("INSERT INTO files (hash, name) VALUES (?, 'x')"),
                                 sql::params(QString::fromStdString(hash))));
        await(core.db()->execute(QStringLiteral("INSERT INTO copies (file_id, device_id, path, status) SELECT id, "
                                                "'phone', 'p' || id, 1 FROM files WHERE hash = ?"),
                                 sql::params(QString::fromStdString(hash))));
        deleted.push_back(hash);
    }
    // A file kept elsewhere loses only the phone's copy.
    sql("INSERT INTO files (id, hash, name) VALUES (5000, 'kept', 'k')");
    sql("INSERT INTO copies (file_id, device_id, path, status) VALUES (5000, 'phone', 'k', 1), (5000, '1', '/k', 1)");
    deleted.push_back("kept");

    const HttpResponse reply = merge({{"device_id", "phone"},
                                      {"files", Json::array()},
                                      {"deleted_everywhere_ids", {"gone"}},
                                      {"deleted_ids", deleted},
                                      {"phone_copy_removed_ids", Json::array()}});
    ASSERT_EQ(reply.status, 200) << reply.body.data();
    EXPECT_FALSE(QFile::exists(doomed));
    QFile trashed(QDir(platform::current().userProfileDir()).filePath(QStringLiteral(".local/share/Trash/files/gone.jpg")));
    ASSERT_TRUE(trashed.open(QIODevice::ReadOnly)) << "the PC's copy waits in the trash";
    EXPECT_EQ(trashed.readAll(), QByteArray("x"));
    EXPECT_TRUE(QFile::exists(bystander));
    EXPECT_EQ(count("SELECT COUNT(*) AS n FROM files WHERE hash = 'gone' OR hash LIKE 'd%'"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) AS n FROM tags"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) AS n FROM pending_deletions WHERE hash = 'gone'"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) AS n FROM copies WHERE file_id = 5000"), 1);

    // A copy the phone no longer has goes; copies on volumes stay.
    sql("INSERT INTO copies (file_id, device_id, path, status) VALUES (5000, 'phone', 'k2', 1)");
    merge({{"device_id", "phone"}, {"is_last", false}, {"files", Json::array()}, {"phone_copy_removed_ids", {"kept"}}});
    EXPECT_EQ(count("SELECT COUNT(*) AS n FROM copies WHERE file_id = 5000"), 1);
}

TEST_F(MergeTest, VideoPositionsAreReadFromTheFilesOnDisk)
{
    if (QStandardPaths::findExecutable(QStringLiteral("ffmpeg")).isEmpty()
        || QStandardPaths::findExecutable(QStringLiteral("ffprobe")).isEmpty())
        GTEST_SKIP() << "ffmpeg and ffprobe make and read the fixture";
    QTemporaryDir disk;
    const auto make = [&disk](const char *name, const QStringList &metadata) {
        QProcess ffmpeg;
        ffmpeg.start(QStringLiteral("ffmpeg"), QStringList{QStringLiteral("-loglevel"), QStringLiteral("error"),
                                                           QStringLiteral("-y"), QStringLiteral("-f"), QStringLiteral("lavfi"),
                                                           QStringLiteral("-i"), QStringLiteral("testsrc=duration=1:size=64x64"),
                                                           QStringLiteral("-pix_fmt"), QStringLiteral("yuv420p")}
                                                   + metadata + QStringList{disk.filePath(QLatin1String(name))});
        ASSERT_TRUE(ffmpeg.waitForFinished(30'000));
        ASSERT_EQ(ffmpeg.exitCode(), 0);
    };
    make("where.mp4", {QStringLiteral("-metadata"), QStringLiteral("location=+45.4642+009.1900/")});
    make("nowhere.mp4", {});
    await(core.db()->execute(QStringLiteral("INSERT INTO volumes (id, label, root_path, scan_from) VALUES (1, 'V', '/', ?)"),
                             sql::params(disk.path())));
    sql("INSERT INTO files (id, hash, name, media_type) VALUES (1, 'v1', 'where.mp4', 1), (2, 'v2', 'nowhere.mp4', 1), "
        "(3, 'v3', 'absent.mp4', 1)");
    sql("INSERT INTO copies (file_id, device_id, path, status, volume_id) VALUES "
        "(1, '1', 'where.mp4', 1, 1), (2, '1', 'nowhere.mp4', 1, 1), (3, '1', 'absent.mp4', 1, 1)");
    EXPECT_EQ(await(core.merge().extractVideoGpsFromDisk()), 1);
    const auto rows = await(core.db()->query(QStringLiteral("SELECT hash, lat, lng FROM files WHERE lat IS NOT NULL")));
    ASSERT_EQ(rows.size(), 1);
    EXPECT_EQ(rows.first().stringOr(u"hash"), QStringLiteral("v1"));
    EXPECT_DOUBLE_EQ(rows.first().value(u"lat").toDouble(), 45.4642);
    EXPECT_DOUBLE_EQ(rows.first().value(u"lng").toDouble(), 9.19);
}

} // namespace

TEST_F(MergeTest, TheWholeViewIsWrittenInThePhonesOrderAndLeavesNoFileBehind)
{
    // A file's volume copies come in id order, whatever order their index
    // (device, path) would give; the copies are counted by distinct volume
    // plus the phone; a serial on two volumes is listed once, at the first,
    // with the last one's time; stored numbers keep their kind (a real in
    // an integer column stays a real); text is escaped.
    sql("INSERT INTO volumes (id, label, root_path, is_backup, serial_number, last_seen) VALUES "
        "(1, 'Dati', '/', 0, NULL, NULL), (2, 'Bk \"2\"', '/', 1, 'S2', 5), (3, 'Bk3', '/', 0, 'S2', 9)");
    sql("INSERT INTO files (id, hash, name, size, created_at, lat, lng, media_type, description) VALUES "
        "(1, 'h1', 'a\tb.jpg', 10, 1.5, 45.5, 9.0, 1, 'x'), (2, 'h2', 'p.jpg', 3, 7, NULL, NULL, NULL, NULL)");
    sql("INSERT INTO copies (id, file_id, device_id, path, status, volume_id) VALUES "
        "(10, 1, '9', '/z/c.jpg', 1, 1), (11, 1, '1', '/a/b.jpg', 0, 2), (12, 1, '0', '/q/d.jpg', 2, 1), "
        "(13, 1, 'tablet', '/DCIM/a.jpg', 0, NULL), (14, 2, 'tablet', '/DCIM/p.jpg', 0, NULL)");
    sql("INSERT INTO tags (file_id, tag) VALUES (1, 'mare')");

    std::optional<HttpResponse> kept = merge({{"device_id", "phone"}, {"files", Json::array()}});
    const HttpResponse &reply = *kept;
    ASSERT_EQ(reply.status, 200) << reply.body.data();
    const QByteArray copies =
        R"([{"volume_id":1,"volume_label":"Dati","serial_number":"","path":"/z/c.jpg","status":"local","device_id":"9"},)"
        R"({"volume_id":2,"volume_label":"Bk \"2\"","serial_number":"S2","path":"/a/b.jpg","status":"ok","device_id":"1"},)"
        R"({"volume_id":1,"volume_label":"Dati","serial_number":"","path":"/q/d.jpg","status":"missing","device_id":"0"}])";
    EXPECT_EQ(reply.body,
              R"({"status":"ok","scan_in_progress":false,"pc_files":[)"
              R"({"id":"h1","name":"a\tb.jpg","lat":45.5,"lng":9.0,"media_type":"video","created_at":1.5,"size":10,)"
              R"("file_description":"x","path":"/q/d.jpg","folder":"/q","status":"ok","copies":3,"file_copies":)"
                  + copies + "},"
              R"({"id":"h2","name":"p.jpg","lat":null,"lng":null,"media_type":"other","created_at":7,"size":3,)"
              R"("file_description":"","path":"","folder":"","status":"missing","copies":1,"file_copies":[]}],)"
              R"("pc_tags":[{"file_id":"h1","tag":"mare"}],"safe_ids":["h1"],"otg_last_seen":{"S2":9},)"
              R"("pending_deletions":[],"vanished_hashes":[]})");
    const QString folder = ensureAppDataDir();
    const auto leftovers = [&folder] { return QDir(folder).entryList({QStringLiteral("merge-reply-*")}, QDir::Files); };
    EXPECT_EQ(leftovers().size(), 1) << "the reply is sent from its file";
    kept.reset();
    EXPECT_TRUE(leftovers().isEmpty()) << leftovers().join(u' ').toStdString();
}

// How far this process has read the merge reply's file, through whichever of
// its handles on it has gone furthest, and the file's size.
static std::optional<std::pair<qint64, qint64>> mergeReplyRead()
{
    std::optional<std::pair<qint64, qint64>> furthest;
    for (const QString &fd : QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::AllEntries | QDir::System)) {
        char target[4096];
        const ssize_t n = ::readlink(("/proc/self/fd/" + fd.toStdString()).c_str(), target, sizeof target);
        QFile info(QStringLiteral("/proc/self/fdinfo/") + fd);
        if (n <= 0 || !QByteArray(target, n).contains("merge-reply-") || !info.open(QIODevice::ReadOnly))
            continue;
        const QByteArray pos = info.readLine().trimmed();
        struct stat st{};
        if (!pos.startsWith("pos:") || ::fstat(fd.toInt(), &st) != 0)
            continue;
        const qint64 read = pos.mid(4).trimmed().toLongLong();
        if (!furthest || read > furthest->first)
            furthest = std::pair{read, qint64(st.st_size)};
    }
    return furthest;
}

TEST_F(MergeTest, TheWholeViewGoesToASlowPhoneOverTlsOnlyAsFastAsItTakesIt)
{
    // A TLS socket encrypts what it is given into a queue of its own at
    // once: unless the server waits on that queue too, it reads the whole
    // reply from its file into memory, whatever the phone takes.
    sql("INSERT INTO volumes (id, label, root_path, is_backup) VALUES (1, 'Dati', '/', 0)");
    sql("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 60000) "
        "INSERT INTO files (id, hash, name, size) SELECT i, printf('%064d', i), printf('IMG_%06d.jpg', i), i FROM n");
    sql("INSERT INTO copies (file_id, device_id, path, volume_id) SELECT id, '1', '/foto/' || name, 1 FROM files");
    QTemporaryDir dir;
    const TlsIdentity identity = TlsCertManager::loadOrCreate(dir.path());
    HttpServer server(QStringLiteral("tls"), [this](HttpRequest request) { return core.merge().handle(std::move(request)); }, {});
    ASSERT_TRUE(server.listen(QHostAddress::LocalHost, 0, TlsCertManager::serverConfiguration(identity)));
    QSslSocket phone;
    // Takes almost nothing, and lets the system hold little for it either,
    // so that what the server has read stays well below the reply's size.
    phone.setReadBufferSize(16 * 1024);
    phone.setSocketOption(QAbstractSocket::ReceiveBufferSizeSocketOption, 64 * 1024);
    phone.setPeerVerifyMode(QSslSocket::VerifyNone);
    phone.connectToHostEncrypted(QStringLiteral("127.0.0.1"), server.port());
    ASSERT_TRUE(QTest::qWaitFor([&]() { return phone.isEncrypted(); }, 5000)) << phone.errorString().toStdString();
    const QByteArray body = R"({"device_id":"phone","files":[]})";
    phone.write("POST /merge HTTP/1.1\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body);

    ASSERT_TRUE(QTest::qWaitFor([] { return mergeReplyRead().value_or(std::pair{0, 0}).first > 0; }, 20000))
        << "the reply was never read from a file still open";
    QTest::qWait(1000);
    const auto read = mergeReplyRead();
    ASSERT_TRUE(read.has_value()) << "the reply's file was read whole and closed";
    EXPECT_GT(read->second, 20 * 1024 * 1024);
    EXPECT_GT(read->first, 0);
    EXPECT_LT(read->first, read->second / 2) << "read " << read->first << " of " << read->second << " bytes";
}
