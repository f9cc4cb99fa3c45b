#include "core/phonelink/transport/http_server.h"
#include "core/phonelink/identity/tls_identity.h"
#include "support/test_support.h"

#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QFile>
#include <QSslSocket>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <memory>
#include <vector>

using namespace ombrisca::phonelink;

using ombrisca::test::exchange;

namespace {

// Echoes what it understood of the request.
QCoro::Task<HttpResponse> echo(HttpRequest request)
{
    if (request.path == QLatin1String("/file")) {
        HttpResponse response = HttpResponse::text({}, 200);
        response.bodyFile = request.query.queryItemValue(QStringLiteral("path"), QUrl::FullyDecoded);
        co_return response;
    }
    if (request.path == QLatin1String("/headers")) {
        HttpResponse response = HttpResponse::text("x", 200);
        response.headers = {{"Cache-Control", "public, max-age=86400"}, {"Content-Disposition", "attachment"}};
        co_return response;
    }
    co_return HttpResponse::json(request.method + ' ' + request.path.toUtf8() + " q=" +
                                 request.query.queryItemValue(QStringLiteral("x"), QUrl::FullyDecoded).toUtf8() +
                                 " h=" + request.header("x-ombrisca-device-id").value_or(QString()).toUtf8() +
                                 " body=" + request.body);
}


class HttpServerTest : public ::testing::Test
{
protected:
    void start(HttpServer::Limits limits = {})
    {
        server = std::make_unique<HttpServer>(QStringLiteral("test"), echo, limits);
        ASSERT_TRUE(server->listen(QHostAddress::LocalHost, 0));
    }
    void connect(QTcpSocket &socket)
    {
        socket.connectToHost(QHostAddress::LocalHost, server->port());
        ASSERT_TRUE(QTest::qWaitFor([&]() { return socket.state() == QAbstractSocket::ConnectedState; }, 2000));
    }
    std::unique_ptr<HttpServer> server;
};

TEST_F(HttpServerTest, KeepAliveRequestsAreAnsweredInTurn)
{
    start();
    QTcpSocket socket;
    connect(socket);
    const QByteArray two = "POST /needed?x=a%20b HTTP/1.1\r\nX-Ombrisca-Device-Id: phone\r\nContent-Length: 4\r\n\r\n"
                           "abcd"
                           "GET stats HTTP/1.1\r\nHost: x\r\n\r\n";
    const QByteArray got = exchange(socket, two, 800);
    EXPECT_TRUE(got.contains("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n")) << got.data();
    EXPECT_TRUE(got.contains("POST /needed q=a b h=phone body=abcd")) << got.data();
    EXPECT_TRUE(got.contains("GET /stats q= h= body=")) << got.data();
    EXPECT_LT(got.indexOf("POST /needed"), got.indexOf("GET /stats"));
    EXPECT_EQ(socket.state(), QAbstractSocket::ConnectedState) << "kept alive";
    EXPECT_TRUE(exchange(socket, "GET /headers HTTP/1.1\r\n\r\n")
                    .contains("Cache-Control: public, max-age=86400\r\nContent-Disposition: attachment\r\n"));
}

TEST_F(HttpServerTest, AFileBodyIsSentWholeAsTheClientTakesIt)
{
    start();
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("big.bin"));
    QByteArray content(5 * 1024 * 1024 + 123, Qt::Uninitialized);
    for (qsizetype i = 0; i < content.size(); ++i)
        content[i] = char(i * 7 + i / 4096);
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(content);
    file.close();
    QTcpSocket socket;
    connect(socket);
    const QByteArray got = exchange(socket, "GET /file?path=" + QUrl::toPercentEncoding(path) + " HTTP/1.1\r\n\r\n", 3000);
    const qsizetype split = got.indexOf("\r\n\r\n");
    ASSERT_GT(split, 0) << got.left(200).data();
    EXPECT_TRUE(got.left(split).contains("Content-Length: " + QByteArray::number(content.size())));
    EXPECT_TRUE(got.mid(split + 4) == content) << "received " << got.size() - split - 4 << " bytes";
    // The connection serves on; a file that cannot be read is a 500.
    EXPECT_TRUE(exchange(socket, "GET /file?path=/nonexistent/x HTTP/1.1\r\n\r\n").startsWith("HTTP/1.1 500"));
    EXPECT_EQ(socket.state(), QAbstractSocket::ConnectedState);
}

TEST_F(HttpServerTest, BoundsAreEnforcedWithAStatusAndAClose)
{
    HttpServer::Limits limits;
    limits.maxHeaderBytes = 1024;
    limits.maxBodyBytes = 1000;
    limits.headerTimeoutMs = 300;
    limits.bodyStallMs = 300;
    start(limits);
    const struct
    {
        const char *name;
        QByteArray bytes;
        const char *status;
    } cases[] = {
        {"body too large", "POST /x HTTP/1.1\r\nContent-Length: 1001\r\n\r\n", "HTTP/1.1 413"},
        {"header too large", "GET /x HTTP/1.1\r\nX-Big: " + QByteArray(2000, 'a'), "HTTP/1.1 431"},
        {"not http", "HELLO\r\n\r\n", "HTTP/1.1 400"},
        {"bad length", "POST /x HTTP/1.1\r\nContent-Length: -5\r\n\r\n", "HTTP/1.1 400"},
        {"chunked", "POST /x HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", "HTTP/1.1 411"},
        {"slow header", "GET /x HTTP/1.1\r\nHost: a", "HTTP/1.1 408"},
        {"stalled body", "POST /x HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc", "HTTP/1.1 408"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        QTcpSocket socket;
        connect(socket);
        const QByteArray got = exchange(socket, c.bytes, 2000);
        EXPECT_TRUE(got.startsWith(c.status)) << got.data();
        EXPECT_NE(socket.state(), QAbstractSocket::ConnectedState);
    }
    // Still serving.
    QTcpSocket socket;
    connect(socket);
    EXPECT_TRUE(exchange(socket, "GET /ok HTTP/1.1\r\n\r\n", 500).contains("GET /ok"));
}

// A connection that sends nothing is closed sooner than one kept alive
// after an answer.
TEST_F(HttpServerTest, SilentConnectionsAreClosedFirst)
{
    HttpServer::Limits limits;
    limits.firstRequestMs = 300;
    limits.keepAliveMs = 3000;
    start(limits);
    QTcpSocket silent, answered;
    connect(silent);
    connect(answered);
    EXPECT_TRUE(exchange(answered, "GET /ok HTTP/1.1\r\n\r\n", 200).contains("GET /ok"));
    EXPECT_TRUE(QTest::qWaitFor([&]() { return silent.state() == QAbstractSocket::UnconnectedState; }, 2000));
    EXPECT_EQ(answered.state(), QAbstractSocket::ConnectedState);
}

// The phone's requests carry this header; strangers' do not.
HttpServer::GateVerdict phoneGate(const HttpRequest &head)
{
    if (head.header("x-ombrisca-device-id") == QStringLiteral("phone"))
        return {std::nullopt, true};
    if (head.path == QLatin1String("/open"))
        return {std::nullopt, false}; // answered, but proves nothing
    return {HttpResponse::json(R"({"error":"unauthorized"})", 403), false};
}

// A full server, or a peer at its own limit, makes room by dropping the
// connection silent longest among those that have not proven themselves;
// proven ones are kept, and only when every place is theirs is a newcomer
// turned away.
TEST_F(HttpServerTest, AFullServerDropsItsOldestStrangerForANewcomer)
{
    HttpServer::Limits limits;
    limits.maxConnections = 4;
    limits.maxPerPeer = 2;
    start(limits);
    server->setGate(phoneGate);
    const auto from = [this](QTcpSocket &socket, const char *address) {
        ASSERT_TRUE(socket.bind(QHostAddress(QString::fromLatin1(address)), 0));
        connect(socket);
        ASSERT_TRUE(QTest::qWaitFor([&]() { return server->connectionCount() > 0; }, 1000));
    };
    const auto closed = [](QTcpSocket &socket) {
        return QTest::qWaitFor([&]() { return socket.state() == QAbstractSocket::UnconnectedState; }, 2000);
    };
    QTcpSocket a1, b1, a2, a3, b2, c1;
    from(a1, "127.0.0.1");
    from(b1, "127.0.0.2");
    from(a2, "127.0.0.1");
    // 127.0.0.1 is at its own limit: its longest silent stranger goes, not b1.
    from(a3, "127.0.0.1");
    EXPECT_TRUE(closed(a1));
    // One that asked for an open page without credentials is still a
    // stranger.
    EXPECT_TRUE(exchange(a2, "GET /open HTTP/1.1\r\n\r\n", 500).contains("GET /open"));
    from(b2, "127.0.0.2");
    QTest::qWait(100);
    EXPECT_EQ(server->connectionCount(), 4);
    // The server is full: the stranger silent longest of all goes — not
    // b1, the first to come, which has spoken since.
    EXPECT_TRUE(exchange(b1, "GET /open HTTP/1.1\r\n\r\n", 500).contains("GET /open"));
    from(c1, "127.0.0.3");
    EXPECT_TRUE(closed(a3));
    EXPECT_EQ(b1.state(), QAbstractSocket::ConnectedState);
    EXPECT_EQ(a2.state(), QAbstractSocket::ConnectedState);
    EXPECT_EQ(server->connectionCount(), 4);

    // Proven connections are never dropped for a newcomer.
    for (QTcpSocket *phone : {&a2, &b1, &b2, &c1})
        EXPECT_TRUE(exchange(*phone, "GET /p HTTP/1.1\r\nX-Ombrisca-Device-Id: phone\r\n\r\n", 500).contains("GET /p"));
    QTcpSocket late;
    connect(late);
    EXPECT_TRUE(exchange(late, "GET / HTTP/1.1\r\n\r\n", 800).startsWith("HTTP/1.1 503"));
    for (QTcpSocket *phone : {&a2, &b1, &b2, &c1})
        EXPECT_EQ(phone->state(), QAbstractSocket::ConnectedState);
}

// An address that opens connections faster than it may has the rest
// closed at once; other addresses are not held back by it.
TEST_F(HttpServerTest, AFloodOfNewConnectionsFromOneAddressIsCutShort)
{
    HttpServer::Limits limits;
    limits.newPerPeerPerSecond = 3;
    start(limits);
    std::vector<std::unique_ptr<QTcpSocket>> flood;
    int answered = 0, refused = 0;
    for (int i = 0; i < 6; ++i) {
        flood.push_back(std::make_unique<QTcpSocket>());
        connect(*flood.back());
    }
    for (auto &socket : flood) {
        const QByteArray got = exchange(*socket, "GET /f HTTP/1.1\r\n\r\n", 100);
        answered += got.contains("GET /f");
        refused += got.startsWith("HTTP/1.1 503");
    }
    EXPECT_EQ(answered, 3);
    EXPECT_EQ(refused, 3);
    QTcpSocket other;
    ASSERT_TRUE(other.bind(QHostAddress(QStringLiteral("127.0.0.2")), 0));
    connect(other);
    EXPECT_TRUE(exchange(other, "GET /o HTTP/1.1\r\n\r\n", 300).contains("GET /o"));
    // The allowance comes back with time.
    QTest::qWait(700);
    QTcpSocket later;
    connect(later);
    EXPECT_TRUE(exchange(later, "GET /l HTTP/1.1\r\n\r\n", 300).contains("GET /l"));
}

// Strangers sitting in, or never finishing, a TLS handshake do not keep the
// phone out of the HTTPS port.
TEST_F(HttpServerTest, SilentTlsConnectionsDoNotKeepThePhoneOut)
{
    QTemporaryDir dir;
    const TlsIdentity identity = TlsCertManager::loadOrCreate(dir.path());
    HttpServer::Limits limits;
    limits.maxConnections = 3;
    HttpServer tls(QStringLiteral("tls"), echo, limits);
    tls.setGate(phoneGate);
    ASSERT_TRUE(tls.listen(QHostAddress::LocalHost, 0, TlsCertManager::serverConfiguration(identity)));
    std::vector<std::unique_ptr<QTcpSocket>> silent; // no handshake at all
    std::vector<std::unique_ptr<QSslSocket>> idle;   // handshake, then nothing
    for (int i = 0; i < 3; ++i) {
        silent.push_back(std::make_unique<QTcpSocket>());
        silent.back()->connectToHost(QHostAddress::LocalHost, tls.port());
        idle.push_back(std::make_unique<QSslSocket>());
        idle.back()->setPeerVerifyMode(QSslSocket::VerifyNone);
        idle.back()->connectToHostEncrypted(QStringLiteral("127.0.0.1"), tls.port());
    }
    QTest::qWait(500);
    for (int round = 0; round < 3; ++round) {
        QSslSocket phone;
        phone.setPeerVerifyMode(QSslSocket::VerifyNone);
        phone.connectToHostEncrypted(QStringLiteral("127.0.0.1"), tls.port());
        ASSERT_TRUE(QTest::qWaitFor([&]() { return phone.isEncrypted(); }, 3000)) << round;
        EXPECT_TRUE(exchange(phone, "GET /stats HTTP/1.1\r\nX-Ombrisca-Device-Id: phone\r\n\r\n", 800)
                        .contains("GET /stats"))
            << round;
    }
    EXPECT_LE(tls.connectionCount(), 3);
}

TEST_F(HttpServerTest, BodiesInFlightShareOneBudgetCountedAsTheyArrive)
{
    HttpServer::Limits limits;
    limits.maxBodyBytes = 1000;
    limits.maxBodyBytesInFlight = 1500;
    start(limits);
    QTcpSocket a, b, c;
    connect(a);
    connect(b);
    exchange(a, "POST /a HTTP/1.1\r\nContent-Length: 1000\r\n\r\n" + QByteArray(500, 'a'), 200);
    EXPECT_EQ(server->bodyBytesInFlight(), 500);
    // Announcing a body holds none of the budget; sending it does.
    exchange(b, "POST /b HTTP/1.1\r\nContent-Length: 1000\r\n\r\n", 200);
    EXPECT_EQ(server->bodyBytesInFlight(), 500);
    exchange(b, QByteArray(900, 'b'), 200);
    EXPECT_EQ(server->bodyBytesInFlight(), 1400);
    // Past the budget, the sender that breaks it is turned away.
    EXPECT_TRUE(exchange(a, QByteArray(200, 'a'), 800).startsWith("HTTP/1.1 503"));
    EXPECT_TRUE(QTest::qWaitFor([&]() { return server->bodyBytesInFlight() == 900; }, 2000));
    // Once answered, a body's share is free again.
    EXPECT_TRUE(exchange(b, QByteArray(100, 'b'), 800).contains("POST /b"));
    EXPECT_EQ(server->bodyBytesInFlight(), 0);
    // A client that goes away mid-body gives its share back.
    connect(c);
    exchange(c, "POST /c HTTP/1.1\r\nContent-Length: 900\r\n\r\nxx", 200);
    EXPECT_EQ(server->bodyBytesInFlight(), 2);
    c.abort();
    EXPECT_TRUE(QTest::qWaitFor([&]() { return server->bodyBytesInFlight() == 0; }, 2000));
}

// A request the gate turns away is answered on its headers alone: its body
// is never waited for, and none of the body budget is held for it.
TEST_F(HttpServerTest, TheGateAnswersBeforeAnyBody)
{
    start();
    server->setGate(phoneGate);
    QTcpSocket stranger;
    connect(stranger);
    const QByteArray refused =
        exchange(stranger, "POST /merge HTTP/1.1\r\nContent-Length: 268435456\r\n\r\n" + QByteArray(1000, 'x'), 800);
    EXPECT_TRUE(refused.startsWith("HTTP/1.1 403")) << refused.data();
    EXPECT_TRUE(refused.endsWith(R"({"error":"unauthorized"})")) << refused.data();
    EXPECT_EQ(stranger.state(), QAbstractSocket::UnconnectedState);
    EXPECT_EQ(server->bodyBytesInFlight(), 0);

    // Without a body there is nothing to keep out: the connection carries
    // on, through any number of refusals sent at once.
    QTcpSocket asker;
    connect(asker);
    QByteArray many;
    for (int i = 0; i < 5000; ++i)
        many += "GET /stats HTTP/1.1\r\n\r\n";
    asker.write(many);
    QByteArray answers;
    EXPECT_TRUE(QTest::qWaitFor([&]() {
        answers += asker.readAll();
        return answers.count("HTTP/1.1 403") == 5000;
    }, 10000)) << answers.count("HTTP/1.1 403");
    EXPECT_EQ(asker.state(), QAbstractSocket::ConnectedState);

    QTcpSocket phone;
    connect(phone);
    EXPECT_TRUE(exchange(phone, "POST /a HTTP/1.1\r\nX-Ombrisca-Device-Id: phone\r\nContent-Length: 2\r\n\r\nok", 800)
                    .contains("body=ok"));
}

TEST_F(HttpServerTest, TlsWithTheProgramsIdentity)
{
    QTemporaryDir dir;
    const TlsIdentity identity = TlsCertManager::loadOrCreate(dir.path());
    HttpServer tls(QStringLiteral("tls"), echo, {});
    ASSERT_TRUE(tls.listen(QHostAddress::LocalHost, 0, TlsCertManager::serverConfiguration(identity)));
    QSslSocket socket;
    socket.setPeerVerifyMode(QSslSocket::VerifyNone);
    socket.connectToHostEncrypted(QStringLiteral("127.0.0.1"), tls.port());
    ASSERT_TRUE(QTest::qWaitFor([&]() { return socket.isEncrypted(); }, 5000)) << socket.errorString().toStdString();
    // The phone pins the certificate by this fingerprint.
    EXPECT_EQ(QString::fromLatin1(socket.peerCertificate().digest(QCryptographicHash::Sha256).toHex()),
              identity.fingerprint);
    EXPECT_TRUE(exchange(socket, "GET /stats HTTP/1.1\r\n\r\n", 800).contains("GET /stats"));
}

} // namespace
