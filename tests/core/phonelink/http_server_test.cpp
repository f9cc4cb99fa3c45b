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

TEST_F(HttpServerTest, TooManyConnectionsAreTurnedAway)
{
    HttpServer::Limits limits;
    limits.maxConnections = 2;
    start(limits);
    QTcpSocket a, b, c;
    connect(a);
    connect(b);
    QTest::qWait(100);
    EXPECT_EQ(server->connectionCount(), 2);
    connect(c);
    EXPECT_TRUE(exchange(c, "GET / HTTP/1.1\r\n\r\n", 800).startsWith("HTTP/1.1 503"));
    EXPECT_EQ(server->connectionCount(), 2);
}

TEST_F(HttpServerTest, BodiesInFlightShareOneBudget)
{
    HttpServer::Limits limits;
    limits.maxBodyBytes = 1000;
    limits.maxBodyBytesInFlight = 1500;
    start(limits);
    QTcpSocket a, b, c;
    connect(a);
    connect(b);
    // The first body is announced and half sent: its share stays reserved.
    exchange(a, "POST /a HTTP/1.1\r\nContent-Length: 1000\r\n\r\n" + QByteArray(500, 'a'), 200);
    EXPECT_EQ(server->bodyBytesInFlight(), 1000);
    EXPECT_TRUE(exchange(b, "POST /b HTTP/1.1\r\nContent-Length: 600\r\n\r\n", 800).startsWith("HTTP/1.1 503"));
    // Once it is answered, its share is free again.
    EXPECT_TRUE(exchange(a, QByteArray(500, 'a'), 800).contains("POST /a"));
    EXPECT_EQ(server->bodyBytesInFlight(), 0);
    connect(c);
    EXPECT_TRUE(exchange(c, "POST /c HTTP/1.1\r\nContent-Length: 600\r\n\r\n" + QByteArray(600, 'c'), 800)
                    .contains("POST /c"));
    // A client that goes away mid-body gives its share back.
    exchange(c, "POST /c HTTP/1.1\r\nContent-Length: 900\r\n\r\nxx", 200);
    EXPECT_EQ(server->bodyBytesInFlight(), 900);
    c.abort();
    EXPECT_TRUE(QTest::qWaitFor([&]() { return server->bodyBytesInFlight() == 0; }, 2000));
}

// A request the gate turns away is answered on its headers alone: its body
// is never waited for, and none of the body budget is held for it.
TEST_F(HttpServerTest, TheGateAnswersBeforeAnyBody)
{
    start();
    server->setGate([](const HttpRequest &head) -> std::optional<HttpResponse> {
        if (head.header("x-ombrisca-device-id") == QStringLiteral("phone"))
            return std::nullopt;
        return HttpResponse::json(R"({"error":"unauthorized"})", 403);
    });
    QTcpSocket stranger;
    connect(stranger);
    const QByteArray refused =
        exchange(stranger, "POST /merge HTTP/1.1\r\nContent-Length: 268435456\r\n\r\n" + QByteArray(1000, 'x'), 800);
    EXPECT_TRUE(refused.startsWith("HTTP/1.1 403")) << refused.data();
    EXPECT_TRUE(refused.endsWith(R"({"error":"unauthorized"})")) << refused.data();
    EXPECT_EQ(stranger.state(), QAbstractSocket::UnconnectedState);
    EXPECT_EQ(server->bodyBytesInFlight(), 0);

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
