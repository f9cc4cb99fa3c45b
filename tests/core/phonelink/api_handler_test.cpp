/*
 * Tests the HTTP interface for phones on a complete core. Most tests build a request with call()
 * and hand it directly to an ApiHandler made from that core, without socket or TLS, after filling
 * the database through sql(). Replies are often compared as exact text, so key order and spelling
 * count as part of the interface. The last two tests connect to the servers the core has started
 * and cover what a direct call cannot: cipher suites, the certificate, and refusal before a body
 * has arrived. The base fixture supplies the core and the token that belongs to the device id
 * "phone".
 */
#include "core/base/log_service.h"
#include "core/base/sqlite.h"
#include "core/lifecycle/ombrisca.h"
#include "core/phonelink/identity/pairing.h"
#include "core/phonelink/identity/trusted_devices.h"
#include "core/phonelink/routes/api_handler.h"
#include "core/phonelink/transport/tls_request_server.h"
#include "core/platform/app_paths.h"
#include "paired_core.h"
#include "support/test_support.h"

#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QSslCipher>
#include <QSslConfiguration>
#include <QSslSocket>
#include <QTcpSocket>
#include <QTest>
#include <QTemporaryDir>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

using namespace ombrisca;
using namespace ombrisca::phonelink;
using ombrisca::test::await;

using ombrisca::test::exchange;

namespace {

class ApiHandlerTest : public test::PairedCoreTest
{
protected:
    // The defaults make an authorised POST from an address on the local network. Without the token
    // neither credential header is sent. The peer is deliberately not the loopback address, so
    // such a request cannot be let in as one of the program's own pages.
    HttpResponse call(const QString &pathAndQuery, const QByteArray &body = {}, bool withToken = true,
                      const QByteArray &method = "POST", const QHostAddress &peer = QHostAddress(QStringLiteral("192.168.1.20")))
    {
        HttpRequest request;
        request.method = method;
        const QUrl url(pathAndQuery);
        request.path = url.path();
        request.query = QUrlQuery(url);
        request.body = body;
        request.peer = peer;
        if (withToken) {
            // The headers are put in directly, with lower-case names, as no server has parsed
            // them. The socket test at the end sends the mixed-case spelling.
            request.headers.insert("x-ombrisca-device-id", "phone");
            request.headers.insert("x-ombrisca-token", token.toLatin1());
        }
        return await(handler.handle(request));
    }
    // Waits for the statement to finish, so the next request already sees the change.
    void sql(const char *statement) { await(core.db()->execute(QString::fromLatin1(statement))); }

    // Base classes are constructed first, so core exists when the handler takes its context.
    // GoogleTest makes a new fixture object for each test, and the handler with it.
    ApiHandler handler{core.phoneContext(), core.merge()};
};

TEST_F(ApiHandlerTest, EveryRouteNeedsTheTokenAndUnknownPathsAre404)
{
    // "/nothing" gets the same 403 as the others, so without a token the reply does not tell which
    // routes exist.
    for (const char *path : {"/stats", "/safety", "/last_sync", "/otg-keys", "/nothing", "/thumbnail_x"}) {
        SCOPED_TRACE(path);
        const HttpResponse refused = call(QString::fromLatin1(path), {}, false);
        EXPECT_EQ(refused.status, 403);
        EXPECT_EQ(refused.contentType, QByteArray("application/json"));
        EXPECT_EQ(refused.body, QByteArray(R"({"error":"unauthorized"})"));
    }
    // Without a token, only this program's own pages get the pictures: on
    // the loopback, with this run's key, addressed to the loopback by name.
    const QString key = QString::fromLatin1(core.phoneIdentity.loopbackKey);
    // The wrong-key case below relies on this length: 42 characters plus one other give a key of
    // full length that differs only at the end.
    ASSERT_EQ(key.size(), 43);
    EXPECT_NE(key.toLatin1(), newLoopbackKey()) << "a new key every run";
    // Unlike call(), this sends no token and does send a Host header, because the picture routes
    // decide by key, host and peer.
    auto page = [this](const QString &pathAndQuery, const QByteArray &host, const QHostAddress &peer) {
        HttpRequest request;
        request.method = "GET";
        const QUrl url(pathAndQuery);
        request.path = url.path();
        request.query = QUrlQuery(url);
        request.peer = peer;
        request.headers.insert("host", host);
        return await(handler.handle(request)).status;
    };
    const QString withKey = QStringLiteral("?k=") + key;
    const struct
    {
        const char *name;
        QString pathAndQuery;
        QByteArray host;
        QHostAddress peer;
        int status;
    } cases[] = {
        {"own page", QStringLiteral("/thumbnail") + withKey, "127.0.0.1:4321", QHostAddress::LocalHost, 400},
        {"own page by name", QStringLiteral("/image") + withKey, "LOCALHOST:4321", QHostAddress::LocalHost, 400},
        {"no key", QStringLiteral("/thumbnail"), "127.0.0.1:4321", QHostAddress::LocalHost, 403},
        {"wrong key", QStringLiteral("/thumbnail?k=") + key.left(42) + QLatin1Char('x'), "127.0.0.1:4321",
         QHostAddress::LocalHost, 403},
        {"short key", QStringLiteral("/thumbnail?k=") + key.left(10), "127.0.0.1:4321", QHostAddress::LocalHost, 403},
        {"another site's name", QStringLiteral("/thumbnail") + withKey, "evil.example:4321", QHostAddress::LocalHost, 403},
        {"not the loopback", QStringLiteral("/thumbnail") + withKey, "127.0.0.1:4321",
         QHostAddress(QStringLiteral("192.168.1.20")), 403},
        {"other routes", QStringLiteral("/stats") + withKey, "127.0.0.1:4321", QHostAddress::LocalHost, 403},
    };
    for (const auto &c : cases)
        EXPECT_EQ(page(c.pathAndQuery, c.host, c.peer), c.status) << c.name; // 400: let in, asked for nothing
    // A wrong token is refused like none.
    token = token.toUpper();
    EXPECT_EQ(call(QStringLiteral("/stats")).status, 403);
}

TEST_F(ApiHandlerTest, PairingCodeBranches)
{
    // The signal for the open pairing dialog lies in the program's own
    // folder, and a link left where it goes is replaced, never followed.
    EXPECT_TRUE(pairedSignalPath().startsWith(getAppDataDir() + QLatin1Char('/')));
    QTemporaryDir elsewhere;
    const QString victim = elsewhere.filePath(QStringLiteral("victim.txt"));
    {
        QFile file(victim);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("mine");
    }
    // The folder may not exist yet, and the link cannot be made without it.
    ASSERT_TRUE(QDir().mkpath(QFileInfo(pairedSignalPath()).absolutePath()));
    // The link points at a file outside the program's folder. Writing through it would replace
    // "mine", which is read back below, and would leave the signal path a link.
    ASSERT_TRUE(QFile::link(victim, pairedSignalPath()));

    // The code takes the place of the credentials: the request that follows carries no token and
    // is accepted.
    const QString code = core.phoneIdentity.pairingCodes.generate();
    const HttpResponse paired = call(QStringLiteral("/pairing_code?code=%1&device_id=p2&device_name=Galaxy").arg(code), {}, false, "GET");
    EXPECT_EQ(paired.status, 200);
    const auto json = nlohmann::json::parse(paired.body.toStdString());
    EXPECT_EQ(json.at("status"), "ok");
    EXPECT_EQ(json.at("deviceId"), "p2");
    const QString issued = QString::fromStdString(json.at("token").get<std::string>());
    // The token in the reply has to be valid for the id that was paired, not merely be present.
    EXPECT_TRUE(core.phoneIdentity.trustedDevices->isValid(QStringLiteral("p2"), issued));
    EXPECT_TRUE(QFile::exists(pairedSignalPath()));
    EXPECT_FALSE(QFileInfo(pairedSignalPath()).isSymLink());
    QFile untouched(victim);
    ASSERT_TRUE(untouched.open(QIODevice::ReadOnly));
    EXPECT_EQ(untouched.readAll(), QByteArray("mine"));
    EXPECT_EQ(await(core.prefs()->getSetting(QStringLiteral("device_name"), QStringLiteral("p2"))),
              std::optional<QString>(QStringLiteral("Galaxy")));

    // The same code again is an ordinary request: refused without a token.
    EXPECT_EQ(call(QStringLiteral("/pairing_code?code=%1&device_id=p3").arg(code), {}, false, "GET").status, 403);
    // A trusted phone without a code gets a new one.
    const HttpResponse fresh = call(QStringLiteral("/pairing_code"), {}, true, "GET");
    EXPECT_EQ(fresh.status, 200);
    EXPECT_TRUE(fresh.body.contains(R"("expires_in":300)")) << fresh.body.data();
    EXPECT_TRUE(core.phoneIdentity.pairingCodes.hasPending());

    // The right code without a device id spends it: 400, nobody paired.
    const QString spent = core.phoneIdentity.pairingCodes.generate();
    const HttpResponse missing = call(QStringLiteral("/pairing_code?code=%1").arg(spent), {}, false, "GET");
    EXPECT_EQ(missing.status, 400);
    EXPECT_EQ(missing.body, QByteArray(R"({"error":"device_id mancante"})"));
    EXPECT_FALSE(core.phoneIdentity.pairingCodes.hasPending());
    // "dispositivo" is the default name, and is not stored as a setting.
    // A device id with a control character in it is refused.
    const QString forged = core.phoneIdentity.pairingCodes.generate();
    // %0A decodes to a line feed inside the id. Joining with + keeps it away from arg(), which
    // takes a percent sign followed by a digit for a place marker.
    const HttpResponse refused =
        call(QStringLiteral("/pairing_code?code=") + forged + QStringLiteral("&device_id=p%0A9"), {}, false, "GET");
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(refused.body, QByteArray(R"({"error":"device_id non valido"})"));

    // p4 sends no device_name. The device list then shows the default, while the settings hold
    // nothing, so a name that was chosen can still be told from one that was not. last() relies on
    // the newest pairing standing at the end of the list.
    const QString third = core.phoneIdentity.pairingCodes.generate();
    EXPECT_EQ(call(QStringLiteral("/pairing_code?code=%1&device_id=p4").arg(third), {}, false, "GET").status, 200);
    EXPECT_EQ(core.phoneIdentity.trustedDevices->devices().last().deviceName, QStringLiteral("dispositivo"));
    EXPECT_FALSE(await(core.prefs()->getSetting(QStringLiteral("device_name"), QStringLiteral("p4"))).has_value());

    // Five minutes and one second later the code is refused.
    qint64 now = 1'000'000;
    // The clock is replaced before the code is made, so that its start and its check use the same
    // time. The code starts at 1,000,000 ms and is tried at 1,301,000 ms, one second past the 300
    // seconds announced as expires_in. The lambda refers to the local variable now, so the codes
    // must not be used after this test returns.
    core.phoneIdentity.pairingCodes.setClock([&now]() { return now; });
    const QString late = core.phoneIdentity.pairingCodes.generate();
    now += 301'000;
    EXPECT_EQ(call(QStringLiteral("/pairing_code?code=%1&device_id=p5").arg(late), {}, false, "GET").status, 403);
    // The status alone would not show a device that was refused but entered all the same.
    EXPECT_TRUE(std::none_of(core.phoneIdentity.trustedDevices->devices().begin(), core.phoneIdentity.trustedDevices->devices().end(),
                             [](const TrustedDevice &d) { return d.deviceId == QLatin1String("p5"); }));
}

TEST_F(ApiHandlerTest, CatalogueFacts)
{
    // Volume 2 is the only backup volume, and this decides the counts below. File 1 has a copy on
    // it; files 2 and 3 have only one copy each, on volume 1, and are therefore the two counted as
    // unsafe.
    sql("INSERT INTO volumes (id, label, root_path, is_backup) VALUES (1, 'A', '/a', 0), (2, 'Backup', '/b', 1)");
    sql("INSERT INTO files (id, hash, name, size, media_type) VALUES (1, 'h1', 'safe.jpg', 1, 0), "
        "(2, 'h2', 'loose.jpg', 1, 0), (3, 'h3', 'zero.mp3', 1, 2)");
    sql("INSERT INTO copies (file_id, device_id, path, status, volume_id) VALUES "
        "(1, '1', 'a/safe.jpg', 0, 1), (1, '2', 'b/safe.jpg', 0, 2), (1, 'phone', 'DCIM/safe.jpg', 1, NULL), "
        "(2, '1', 'a/loose.jpg', 1, 1), (3, '1', 'a/zero.mp3', 1, 1)");

    const HttpResponse stats = call(QStringLiteral("/stats"));
    EXPECT_EQ(stats.body, QByteArray(R"({"total":3,"unsafe":2})"));
    // The counts follow every change, whichever connection makes it.
    sql("UPDATE copies SET volume_id = 2 WHERE file_id = 2");
    EXPECT_EQ(call(QStringLiteral("/stats")).body, QByteArray(R"({"total":3,"unsafe":1})"));
    // This deletion goes through a second connection to the same database file. Counts that were
    // kept in memory and renewed only by the core's own writes would still say 3 and 1.
    sql::Connection::open(core.db()->path(), {})->execute(QStringLiteral("DELETE FROM files WHERE id = 3"));
    EXPECT_EQ(call(QStringLiteral("/stats")).body, QByteArray(R"({"total":2,"unsafe":0})"));
    sql("UPDATE copies SET volume_id = 1 WHERE file_id = 2");
    // File 3 returns without a new row in copies. It still has no copy on the backup volume, so
    // its name is listed beside loose.jpg.
    sql("INSERT INTO files (id, hash, name, size, media_type) VALUES (3, 'h3', 'zero.mp3', 1, 2)");
    EXPECT_EQ(call(QStringLiteral("/unsafe_names")).body, QByteArray(R"({"names":["loose.jpg","zero.mp3"]})"));
    EXPECT_EQ(call(QStringLiteral("/synced")).body, QByteArray(R"({"synced":["h1"]})"));
    EXPECT_EQ(call(QStringLiteral("/safe_status")).body, QByteArray(R"({"safe_ids":["h1"]})"));
    const auto safety = nlohmann::json::parse(call(QStringLiteral("/safety")).body.toStdString());
    // h1 has two copies on volumes and one on the phone, which gives 3; h2 has its single copy on
    // volume 1.
    EXPECT_EQ(safety.at("safety").at("h1"), 3) << "volumes 1 and 2 and a phone copy";
    EXPECT_EQ(safety.at("safety").at("h2"), 1);

    // With neither an upload time nor a stored handshake the answer is 0. Afterwards the copy says
    // 500 and the setting 900, and the reply is 900.
    EXPECT_EQ(call(QStringLiteral("/last_sync?device_id=phone")).body, QByteArray(R"({"last_sync":0})"));
    sql("UPDATE copies SET uploaded_at = 500 WHERE device_id = 'phone'");
    await(core.prefs()->setSetting(QStringLiteral("last_sync_handshake"), QStringLiteral("900"), QStringLiteral("phone")));
    EXPECT_EQ(call(QStringLiteral("/last_sync?device_id=phone")).body, QByteArray(R"({"last_sync":900})"));

    // The body is valid and the token is sent, so the method alone is the reason for the 404: keys
    // are accepted by POST only.
    EXPECT_EQ(call(QStringLiteral("/otg-keys"), R"({"keys":[{"serial":"S1","key_b64":"AAA="}]})", true, "GET").status, 404);
    // The second entry has an empty serial and the third has no key. Both are passed over without
    // failing the request, so one row is stored and the reply is still ok.
    const HttpResponse keys = call(QStringLiteral("/otg-keys"),
                                   R"({"keys":[{"serial":"S1","key_b64":"AAA="},{"serial":"","key_b64":"x"},{"serial":"S2"}]})");
    EXPECT_EQ(keys.body, QByteArray(R"({"ok":true})"));
    const auto rows = await(core.db()->query(QStringLiteral("SELECT serial FROM otg_keys")));
    ASSERT_EQ(rows.size(), 1);
    EXPECT_EQ(rows.first().stringOr(u"serial"), QStringLiteral("S1"));
    EXPECT_EQ(call(QStringLiteral("/otg-keys"), "not json").status, 500);

    EXPECT_EQ(call(QStringLiteral("/update_device"), R"({"device_name":"Pixel 9"})").body, QByteArray("{}"));
    EXPECT_EQ(await(core.prefs()->getSetting(QStringLiteral("device_name"), QStringLiteral("phone"))),
              std::optional<QString>(QStringLiteral("Pixel 9")));
    // Unlike /otg-keys, which answers unreadable JSON with 500, this route gives 200 and an empty
    // object.
    const HttpResponse broken = call(QStringLiteral("/update_device"), "[[[");
    EXPECT_EQ(broken.status, 200);
    EXPECT_EQ(broken.body, QByteArray("{}"));
    // The requests above must have left a time of last activity behind.
    EXPECT_TRUE(core.phoneActivity().lastMs().has_value());
}

TEST_F(ApiHandlerTest, NeededFilesAndVolumes)
{
    sql("INSERT INTO volumes (id, label, alias, type, root_path, last_seen, is_backup) VALUES "
        "(3, 'Disco', NULL, 3, '/media/d', 1700, 0), (4, 'Backup', 'B', 3, '/media/b', NULL, 1)");
    sql("INSERT INTO files (id, hash, name, size, media_type) VALUES (1, 'h1', 'a_b.jpg', 10, 0), "
        "(2, 'h2', 'other.jpg', NULL, NULL), (3, 'h3', 'mine.jpg', 5, 1)");
    // Where the copies lie decides the /needed replies. h1 is on volume 3, h2 is on another phone,
    // and h3 is only on the phone that asks. So h3 has to be sent, together with the ids the
    // catalogue does not know, in the order asked.
    sql("INSERT INTO copies (id, file_id, device_id, path, status, volume_id) VALUES "
        "(10, 1, '3', 'x/a/b/photo.jpg', 1, 3), (11, 2, 'other-phone', 'DCIM/other.jpg', 1, NULL), "
        "(12, 3, 'phone', 'DCIM/mine.jpg', 1, NULL), (13, 2, '3', 'x/gone.jpg', 2, 3)");
    // Volume 3 gets a mount point and volume 4 does not. This is what makes the first
    // "connected":true and the second false in the /volumes reply.
    core.volumeRoots.insert(3, paths::VolumeRoot{QStringLiteral("/media/d"), QStringLiteral("/media/d")});

    // The failures keep the "needed" array too, so the phone reads one shape whatever the status.
    // A body without device_id alone gives 200 and an empty list. The last row also lacks it, yet
    // its numeric id gives 500, so the ids are read even when no device is named.
    const struct
    {
        const char *name;
        QByteArray body;
        int status;
        QByteArray reply;
    } asked[] = {
        {"held on the PC or another phone; duplicates kept",
         R"({"device_id":"phone","files":[{"id":"h1"},{"id":"h3"},{"id":"h2"},{"id":"new"},{"id":"new"}]})", 200,
         R"({"needed":["h3","new","new"]})"},
        {"no device id", R"({"files":[{"id":"h3"}]})", 200, R"({"needed":[]})"},
        {"files absent", R"({"device_id":"phone"})", 500, R"({"needed":[]})"},
        {"not json", "{", 500, R"({"needed":[]})"},
        {"an id that is not text", R"({"files":[{"id":5}]})", 500, R"({"needed":[]})"},
    };
    for (const auto &c : asked) {
        SCOPED_TRACE(c.name);
        const HttpResponse reply = call(QStringLiteral("/needed"), c.body);
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(reply.body, c.reply);
    }

    // Parsed keeping the key order: the phone's protocol fixes it.
    const auto files = nlohmann::ordered_json::parse(call(QStringLiteral("/files?volumeId=3&search=a%5Cb"), {}, true, "GET").body.toStdString());
    // The search text decodes to a\b with a backslash, yet the copy found is stored under x/a/b
    // with slashes. Volume 3 also holds x/gone.jpg, which the search must leave out.
    ASSERT_EQ(files.at("files").size(), 1u);
    // The name comes from the files table and the path from the copy, so they may differ, as here.
    // The folder is the path without its last part. An alias that is NULL in the database becomes
    // an empty text here, while /volumes reports the same alias as null.
    EXPECT_EQ(files.at("files").at(0).dump(),
              R"({"id":10,"fileHash":"h1","name":"a_b.jpg","path":"x/a/b/photo.jpg","folder":"x/a/b","size":10,)"
              R"("mediaType":"photo","status":"local","volumeId":3,"volAlias":"","volLabel":"Disco","devAlias":"","devName":""})");
    const auto all = nlohmann::json::parse(call(QStringLiteral("/files")).body.toStdString());
    // One entry per copy, not per file: file 2 has two copies, so three files give four entries.
    // Copies on phones are included when no volume is asked for.
    EXPECT_EQ(all.at("files").size(), 4u);
    for (const auto &copy : all.at("files")) {
        // The file of this copy has neither size nor media type. The size stays null, while the
        // type is given as the text "other".
        if (copy.at("id") == 11) {
            EXPECT_EQ(copy.at("mediaType"), "other");
            EXPECT_TRUE(copy.at("size").is_null());
            EXPECT_TRUE(copy.at("volumeId").is_null());
        }
        // A copy with status 2 is still listed and is marked by its status, so clients have to
        // check that field.
        if (copy.at("id") == 13)
            EXPECT_EQ(copy.at("status"), "missing");
    }

    const auto volumes = nlohmann::ordered_json::parse(call(QStringLiteral("/volumes")).body.toStdString());
    // Both volumes are listed, whether connected or not.
    ASSERT_EQ(volumes.at("volumes").size(), 2u);
    EXPECT_EQ(volumes.at("volumes").at(0).dump(),
              R"({"id":3,"label":"Disco","alias":null,"type":3,"rootPath":"/media/d","lastSeen":1700,)"
              R"("totalSize":null,"freeSize":null,"isBackup":false,"connected":true})");
    EXPECT_EQ(volumes.at("volumes").at(1).at("connected"), false);
    EXPECT_EQ(volumes.at("volumes").at(1).at("isBackup"), true);
    // Only the type is checked, because the value depends on the machine the test runs on.
    EXPECT_TRUE(volumes.at("tailscale_ip").is_string());
}


// Over TLS 1.2 both servers speak only forward-secret suites with
// authenticated encryption: no static RSA key exchange, no CBC.
TEST_F(ApiHandlerTest, OnlyModernSuitesAreOfferedOverTls12)
{
    // The loop below dereferences both servers, so the test has to stop here if one was not
    // started.
    ASSERT_NE(core.httpsServer(), nullptr);
    ASSERT_NE(core.transferServer(), nullptr);
    // Each refused suite fails on one or both counts. AES256-GCM-SHA384 has authenticated
    // encryption but uses static RSA key exchange; ECDHE-RSA-AES128-SHA has forward secrecy but
    // uses CBC; AES128-SHA has neither quality.
    const struct
    {
        const char *suite;
        bool accepted;
    } cases[] = {{"ECDHE-RSA-AES128-GCM-SHA256", true}, {"ECDHE-RSA-CHACHA20-POLY1305", true},
                 {"AES128-SHA", false}, {"AES256-GCM-SHA384", false}, {"ECDHE-RSA-AES128-SHA", false}};
    for (const quint16 port : {core.httpsServer()->port(), core.transferServer()->port()}) {
        for (const auto &c : cases) {
            const QSslCipher suite(QString::fromLatin1(c.suite));
            if (suite.isNull())
                continue; // this OpenSSL does not even offer it
            SCOPED_TRACE(std::string(c.suite) + " on port " + std::to_string(port));
            QSslSocket client;
            QSslConfiguration configuration = client.sslConfiguration();
            // TLS 1.3 has suites of its own, chosen apart from the older ones. With the version
            // pinned to 1.2, the handshake can succeed only with the one suite offered here.
            configuration.setProtocol(QSsl::TlsV1_2);
            configuration.setCiphers({suite});
            // Certificate checks are off, so that a certificate error is not taken for a refused
            // suite.
            configuration.setPeerVerifyMode(QSslSocket::VerifyNone);
            client.setSslConfiguration(configuration);
            client.connectToHostEncrypted(QStringLiteral("127.0.0.1"), port);
            // The wait also ends when the connection is closed, so a refused suite need not cost
            // the full 5 seconds. As both outcomes end it, isEncrypted() is asked once more to
            // tell them apart.
            const bool encrypted = QTest::qWaitFor(
                [&]() { return client.isEncrypted() || client.state() == QAbstractSocket::UnconnectedState; }, 5000)
                                   && client.isEncrypted();
            EXPECT_EQ(encrypted, c.accepted);
        }
    }
}

TEST_F(ApiHandlerTest, TheServersStartedAtStartUpAnswer)
{
    ASSERT_NE(core.httpsServer(), nullptr);
    ASSERT_NE(core.loopbackServer(), nullptr);
    // The messages must name the ports the servers really listen on, which are read from the
    // servers and not assumed.
    const QString log = LogService::tail();
    EXPECT_TRUE(log.contains(QStringLiteral("HTTPS server avviato su porta %1").arg(core.httpsServer()->port())));
    EXPECT_TRUE(log.contains(QStringLiteral("HTTP WebView server avviato su 127.0.0.1:%1").arg(core.loopbackServer()->port())));

    QSslSocket phone;
    // The certificate is not checked against an authority. Its SHA-256 digest is compared with the
    // fingerprint of the core's identity below instead.
    phone.setPeerVerifyMode(QSslSocket::VerifyNone);
    phone.connectToHostEncrypted(QStringLiteral("127.0.0.1"), core.httpsServer()->port());
    ASSERT_TRUE(QTest::qWaitFor([&]() { return phone.isEncrypted(); }, 5000));
    EXPECT_EQ(QString::fromLatin1(phone.peerCertificate().digest(QCryptographicHash::Sha256).toHex()),
              core.phoneIdentity.tlsIdentity->fingerprint);
    const QByteArray headers = "X-Ombrisca-Device-Id: phone\r\nX-Ombrisca-Token: " + token.toLatin1() + "\r\n";
    // The header block already ends in a line break, so one more closes the request. The next
    // request uses the same socket without the headers and gets 403: being let in once does not
    // carry over to later requests.
    const QByteArray stats = exchange(phone, "GET /stats HTTP/1.1\r\n" + headers + "\r\n");
    EXPECT_TRUE(stats.startsWith("HTTP/1.1 200")) << stats.data();
    EXPECT_TRUE(stats.endsWith(R"({"total":0,"unsafe":0})")) << stats.data();
    EXPECT_TRUE(exchange(phone, "GET /stats HTTP/1.1\r\n\r\n").startsWith("HTTP/1.1 403"));

    // Without credentials a body is refused on the headers: a 256 MiB
    // announcement gets its 403 at once, and nothing is reserved for it.
    QSslSocket stranger;
    stranger.setPeerVerifyMode(QSslSocket::VerifyNone);
    stranger.connectToHostEncrypted(QStringLiteral("127.0.0.1"), core.httpsServer()->port());
    ASSERT_TRUE(QTest::qWaitFor([&]() { return stranger.isEncrypted(); }, 5000));
    // The header announces 268,435,456 bytes but only one is sent. A server that waited for the
    // whole body would not answer, so the reply itself shows that the decision was made on the
    // headers.
    const QByteArray turnedAway = exchange(stranger, "POST /merge HTTP/1.1\r\nContent-Length: 268435456\r\n\r\n{");
    EXPECT_TRUE(turnedAway.startsWith("HTTP/1.1 403")) << turnedAway.data();
    EXPECT_EQ(core.httpsServer()->bodyBytesInFlight(), 0);

    // A plain socket, since the loopback server speaks HTTP without TLS.
    QTcpSocket local;
    local.connectToHost(QHostAddress::LocalHost, core.loopbackServer()->port());
    ASSERT_TRUE(QTest::qWaitFor([&]() { return local.state() == QAbstractSocket::ConnectedState; }, 2000));
    // Coming from the loopback address is not enough: this request has neither token nor key, and
    // /stats is refused here as it is on the HTTPS server.
    const QByteArray refused = exchange(local, "GET /stats HTTP/1.1\r\n\r\n");
    EXPECT_TRUE(refused.startsWith("HTTP/1.1 403")) << refused.data();
    EXPECT_TRUE(refused.contains("Content-Type: application/json")) << refused.data();
}

} // namespace
