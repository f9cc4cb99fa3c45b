#include "core/platform/app_paths.h"
#include "core/phonelink/transport/tls_request_server.h"

#include "core/base/async.h"
#include "core/base/log_service.h"
#include "core/phonelink/identity/tls_identity.h"
#include "support/test_support.h"
#include "tools/phone_client/tls_request_client.h"

#include <QDir>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>

using namespace ombrisca;
using namespace ombrisca::phonelink;

namespace {

using Reply = QCoro::Task<std::optional<QByteArray>>;

// One RSA key for the whole suite: making one takes a while.
const TlsIdentity &identity()
{
    static QTemporaryDir dir;
    static const TlsIdentity made = TlsCertManager::loadOrCreate(dir.path());
    return made;
}

// A phone on its own thread, as the real one is another machine: the
// client blocks, while the server under test needs this thread's loop.
class Phone
{
public:
    Phone(quint16 port, QByteArray request, TlsRequestOptions options, QString fingerprint = identity().fingerprint)
        : m_timeoutMs(options.timeoutMs)
    {
        m_thread = std::thread([=, this]() {
            m_reply = tlsRequest(QStringLiteral("127.0.0.1"), port, fingerprint, request, options, &m_error);
            m_done = true;
        });
    }
    ~Phone()
    {
        if (m_thread.joinable())
            m_thread.join();
    }

    // Turns the event loop until the phone is done; its reply, or none.
    std::optional<QByteArray> wait()
    {
        EXPECT_TRUE(QTest::qWaitFor([this]() { return m_done.load(); }, m_timeoutMs + 5000));
        m_thread.join();
        return m_reply;
    }
    QString error() const { return m_error; }

private:
    int m_timeoutMs;
    std::atomic<bool> m_done{false};
    std::optional<QByteArray> m_reply;
    QString m_error;
    std::thread m_thread;
};

TlsRequestOptions options(HalfClose halfClose = HalfClose::CloseNotify, TlsVersion version = TlsVersion::Any)
{
    TlsRequestOptions o;
    o.halfClose = halfClose;
    o.version = version;
    o.timeoutMs = 10'000;
    return o;
}

class TlsRequestServerTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        LogService::resetForTesting();
        LogService::init(ensureAppDataDir);
    }
    void TearDown() override
    {
        server.reset();
        LogService::resetForTesting();
    }

    void start(TlsRequestServer::Limits limits = {}, TlsRequestServer::Handler handler = {})
    {
        if (!handler)
            handler = [this](QByteArray request, QHostAddress peer) -> Reply {
                ++calls;
                EXPECT_EQ(peer, QHostAddress(QHostAddress::LocalHost));
                co_return "echo:" + request;
            };
        server = std::make_unique<TlsRequestServer>(std::move(handler), limits);
        ASSERT_TRUE(server->listen(QHostAddress::LocalHost, 0, identity())) << server->errorString().toStdString();
    }

    std::optional<QByteArray> send(const QByteArray &request, TlsRequestOptions o = options())
    {
        return Phone(server->port(), request, o).wait();
    }

    // Every connection gone, and every byte it held given back.
    void expectAllClosed()
    {
        EXPECT_TRUE(QTest::qWaitFor([this]() { return server->connectionCount() == 0; }, 3000));
        EXPECT_EQ(server->bytesInFlight(), 0);
    }

    static qsizetype logged(const QString &text) { return LogService::tail().count(text); }

    test::TempProfile profile; // the log goes to its data folder
    std::unique_ptr<TlsRequestServer> server;
    int calls = 0;
};

TEST_F(TlsRequestServerTest, AnswersAfterEitherHalfCloseOnBothTlsVersions)
{
    start();
    // Several MiB each way: the request arrives in many reads and the reply
    // leaves in many partial writes.
    QByteArray large(6 * 1024 * 1024 + 7, Qt::Uninitialized);
    for (qsizetype i = 0; i < large.size(); ++i)
        large[i] = char(i * 31 + i / 4096);
    const struct
    {
        const char *name;
        HalfClose halfClose;
        TlsVersion version;
        QByteArray request;
    } cases[] = {
        {"close_notify, TLS 1.3", HalfClose::CloseNotify, TlsVersion::Tls13, R"({"op":"ping"})"},
        {"close_notify, TLS 1.2", HalfClose::CloseNotify, TlsVersion::Tls12, R"({"op":"ping"})"},
        {"bare FIN, TLS 1.3", HalfClose::TcpFin, TlsVersion::Tls13, R"({"op":"ping"})"},
        {"bare FIN, TLS 1.2", HalfClose::TcpFin, TlsVersion::Tls12, R"({"op":"ping"})"},
        {"large, close_notify", HalfClose::CloseNotify, TlsVersion::Any, large},
        {"large, bare FIN, TLS 1.2", HalfClose::TcpFin, TlsVersion::Tls12, large},
    };
    int expectedCalls = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Phone phone(server->port(), c.request, options(c.halfClose, c.version));
        const std::optional<QByteArray> reply = phone.wait();
        ASSERT_TRUE(reply) << phone.error().toStdString();
        EXPECT_EQ(reply->size(), c.request.size() + 5);
        EXPECT_TRUE(*reply == "echo:" + c.request);
        EXPECT_EQ(calls, ++expectedCalls);
        EXPECT_TRUE(LogService::tail().contains(QStringLiteral("Buffer ricevuto: %1 bytes").arg(c.request.size())));
        expectAllClosed();
    }
    EXPECT_EQ(logged(QStringLiteral("Errore TCP")), 0);
}

TEST_F(TlsRequestServerTest, EmptyConnectionsCloseQuietly)
{
    start();
    // A TLS request with nothing in it, either way of ending it.
    for (const HalfClose halfClose : {HalfClose::CloseNotify, HalfClose::TcpFin}) {
        const std::optional<QByteArray> reply = send({}, options(halfClose));
        ASSERT_TRUE(reply);
        EXPECT_TRUE(reply->isEmpty());
    }
    // A bare TCP connection that closes before its first byte.
    QTcpSocket probe;
    probe.connectToHost(QHostAddress::LocalHost, server->port());
    ASSERT_TRUE(QTest::qWaitFor([&]() { return probe.state() == QAbstractSocket::ConnectedState; }, 2000));
    ASSERT_TRUE(QTest::qWaitFor([&]() { return server->connectionCount() == 1; }, 2000));
    probe.disconnectFromHost();
    expectAllClosed();

    EXPECT_EQ(calls, 0);
    const QString log = LogService::tail();
    EXPECT_FALSE(log.contains(QStringLiteral("Errore TCP"))) << log.toStdString();
    EXPECT_FALSE(log.contains(QStringLiteral("[TCP]"))) << log.toStdString();
    EXPECT_FALSE(log.contains(QStringLiteral("Buffer ricevuto"))) << log.toStdString();
}

TEST_F(TlsRequestServerTest, HandlerWithoutAReplyOrFailingClosesWithNothing)
{
    const struct
    {
        const char *name;
        TlsRequestServer::Handler handler;
        qsizetype errorLines;
    } cases[] = {
        {"no reply", [](QByteArray, QHostAddress) -> Reply { co_return std::nullopt; }, 0},
        {"throws after a wait",
         [](QByteArray, QHostAddress) -> Reply {
             co_await async::sleepMs(20);
             throw std::runtime_error("disco pieno");
         },
         1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        start({}, c.handler);
        const std::optional<QByteArray> reply = send("{}");
        ASSERT_TRUE(reply);
        EXPECT_TRUE(reply->isEmpty());
        EXPECT_EQ(logged(QStringLiteral("Errore TCP: disco pieno")), c.errorLines);
        expectAllClosed();
    }
}

TEST_F(TlsRequestServerTest, ClientRefusesAnotherCertificate)
{
    start();
    Phone phone(server->port(), "secret", options(), QString(64, QLatin1Char('0')));
    EXPECT_FALSE(phone.wait());
    EXPECT_TRUE(phone.error().contains(QStringLiteral("fingerprint"))) << phone.error().toStdString();
    // The pin is checked before a byte of the request leaves.
    expectAllClosed();
    EXPECT_EQ(calls, 0);
    // The same certificate pinned in capitals is still itself.
    EXPECT_TRUE(Phone(server->port(), "x", options(), identity().fingerprint.toUpper()).wait());
}

TEST_F(TlsRequestServerTest, RequestOverItsBoundIsClosedWithoutReply)
{
    TlsRequestServer::Limits limits;
    limits.maxRequestBytes = 100'000;
    start(limits);
    EXPECT_EQ(send(QByteArray(100'000, 'a')).value_or(QByteArray()).size(), 100'005);

    const std::optional<QByteArray> refused = send(QByteArray(100'001, 'a'));
    EXPECT_TRUE(!refused || refused->isEmpty());
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(logged(QStringLiteral("Errore TCP: ")), 1);
    expectAllClosed();
}

TEST_F(TlsRequestServerTest, RequestsInFlightShareOneBudget)
{
    TlsRequestServer::Limits limits;
    limits.maxRequestBytes = 1000;
    limits.maxBytesInFlight = 1500;
    bool holding = true;
    start(limits, [&](QByteArray request, QHostAddress) -> Reply {
        ++calls;
        while (holding && request.size() == 1000)
            co_await async::sleepMs(10);
        co_return QByteArray::number(request.size());
    });

    // The first request is held by its handler: its bytes stay counted.
    Phone first(server->port(), QByteArray(1000, 'a'), options());
    ASSERT_TRUE(QTest::qWaitFor([&]() { return calls == 1; }, 5000));
    EXPECT_EQ(server->bytesInFlight(), 1000);
    const std::optional<QByteArray> refused = send(QByteArray(600, 'b'));
    EXPECT_TRUE(!refused || refused->isEmpty());
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(logged(QStringLiteral("Errore TCP: troppi dati in arrivo")), 1);
    EXPECT_EQ(server->bytesInFlight(), 1000) << "the refused request gave back what it had";

    // Once the first is answered, its share is free again.
    holding = false;
    EXPECT_EQ(first.wait(), QByteArray("1000"));
    EXPECT_EQ(send(QByteArray(600, 'c')), QByteArray("600"));
    expectAllClosed();
}

TEST_F(TlsRequestServerTest, SilentSenderIsClosedAfterTheIdleLimitAndASlowOneIsServed)
{
    TlsRequestServer::Limits limits;
    limits.idleMs = 500;
    start(limits);

    TlsRequestOptions slow = options(HalfClose::TcpFin);
    slow.pieceBytes = 10;
    slow.pauseMs = 150; // over a second in all, twice the idle limit
    EXPECT_EQ(send(QByteArray(80, 's'), slow), "echo:" + QByteArray(80, 's'));

    TlsRequestOptions silent = options();
    silent.pieceBytes = 10;
    silent.pauseMs = 1500;
    Phone phone(server->port(), QByteArray(20, 'q'), silent);
    // While it keeps silent its piece is held and counted.
    ASSERT_TRUE(QTest::qWaitFor([&]() { return server->bytesInFlight() == 10; }, 3000));
    ASSERT_TRUE(QTest::qWaitFor([&]() { return server->connectionCount() == 0; }, 3000));
    EXPECT_EQ(server->bytesInFlight(), 0);
    EXPECT_EQ(logged(QStringLiteral("Errore TCP: tempo scaduto")), 1);
    const std::optional<QByteArray> reply = phone.wait();
    EXPECT_TRUE(!reply || reply->isEmpty());
    EXPECT_EQ(calls, 1);
}

TEST_F(TlsRequestServerTest, PhoneThatGaveUpCostsALogLineNotTheProcess)
{
    bool finished = false;
    start({}, [&](QByteArray, QHostAddress) -> Reply {
        co_await async::sleepMs(1000);
        finished = true;
        co_return QByteArray(8 * 1024 * 1024, 'r');
    });
    TlsRequestOptions impatient = options();
    impatient.timeoutMs = 400;
    Phone phone(server->port(), "{}", impatient);
    EXPECT_FALSE(phone.wait());
    EXPECT_TRUE(phone.error().contains(QStringLiteral("timed out"))) << phone.error().toStdString();
    // The reply then meets a closed socket: the writes fail with a broken
    // pipe or a reset, where a write() would have raised SIGPIPE.
    ASSERT_TRUE(QTest::qWaitFor([&]() { return finished; }, 5000));
    expectAllClosed();
    EXPECT_EQ(logged(QStringLiteral("Errore TCP: risposta a 127.0.0.1 non inviata")), 1);
}

// Admits a request once "GOOD" has passed, refuses it at "BAD", and
// cannot tell before: the credentials may come after the content.
class WordGate : public TlsRequestServer::RequestGate
{
public:
    Verdict feed(const char *data, qsizetype size) override
    {
        m_seen = m_seen.right(3) + QByteArray(data, size);
        if (m_seen.contains("GOOD"))
            return Verdict::Admit;
        return m_seen.contains("BAD") ? Verdict::Refuse : Verdict::Undecided;
    }
    Verdict finish() override { return Verdict::Refuse; }
    QByteArray refusal() const override { return "refused"; }

private:
    QByteArray m_seen;
};

// A full server drops the connection silent longest among those the gate
// has not admitted, for a newcomer; connections whose request was admitted are kept, and only
// when every place is theirs is a newcomer closed, logged once a burst.
TEST_F(TlsRequestServerTest, AFullServerDropsItsOldestStrangerForTheNewcomer)
{
    TlsRequestServer::Limits limits;
    limits.maxConnections = 2;
    bool holding = true;
    start(limits, [&](QByteArray request, QHostAddress) -> Reply {
        ++calls;
        while (holding && request.startsWith("GOOD hold"))
            co_await async::sleepMs(10);
        co_return "echo:" + request;
    });
    server->setGate([]() { return std::make_unique<WordGate>(); });
    QTcpSocket a, b;
    for (QTcpSocket *socket : {&a, &b})
        socket->connectToHost(QHostAddress::LocalHost, server->port());
    ASSERT_TRUE(QTest::qWaitFor([&]() { return server->connectionCount() == 2; }, 3000));
    EXPECT_EQ(send("GOOD 1"), QByteArray("echo:GOOD 1"));
    EXPECT_TRUE(QTest::qWaitFor([&]() { return a.state() == QAbstractSocket::UnconnectedState; }, 2000));
    EXPECT_EQ(logged(QStringLiteral("[TCP] troppe connessioni: chiusa quella non autenticata in silenzio da più tempo, di 127.0.0.1")), 1);

    // Two admitted requests held by their handler fill the server.
    Phone first(server->port(), "GOOD hold 1", options());
    Phone second(server->port(), "GOOD hold 2", options());
    ASSERT_TRUE(QTest::qWaitFor([&]() { return calls == 3; }, 5000));
    for (int i = 0; i < 2; ++i) {
        Phone phone(server->port(), "GOOD 2", options());
        EXPECT_FALSE(phone.wait());
    }
    EXPECT_EQ(calls, 3);
    EXPECT_EQ(logged(QStringLiteral("[TCP] troppe connessioni: chiusa quella di 127.0.0.1")), 1);
    holding = false;
    EXPECT_EQ(first.wait(), QByteArray("echo:GOOD hold 1"));
    EXPECT_EQ(second.wait(), QByteArray("echo:GOOD hold 2"));
    expectAllClosed();
}

// Until the gate has judged a request, only a little of it is held in
// memory: the rest waits in a private file, or, without a folder for one,
// the request is closed. A request judged bad is not read any further.
TEST_F(TlsRequestServerTest, AnUnjudgedRequestWaitsOnDiskAndABadOneIsCutShort)
{
    QTemporaryDir spillDir;
    TlsRequestServer::Limits limits;
    limits.maxUnjudgedInMemory = 64 * 1024;
    limits.spillFolder = spillDir.path();
    QByteArray seen;
    start(limits, [&](QByteArray request, QHostAddress) -> Reply {
        ++calls;
        seen = request;
        co_return QByteArray("stored");
    });
    server->setGate([]() { return std::make_unique<WordGate>(); });
    QByteArray content(3 * 1024 * 1024, Qt::Uninitialized);
    for (qsizetype i = 0; i < content.size(); ++i)
        content[i] = char('a' + i % 23);

    // Credentials after the content: it comes back from disk intact, and
    // the file is gone.
    EXPECT_EQ(send(content + "GOOD"), QByteArray("stored"));
    EXPECT_EQ(seen, content + "GOOD");
    EXPECT_TRUE(QDir(spillDir.path()).isEmpty());
    EXPECT_EQ(server->bytesSpilled(), 0);

    // Bad credentials after the content: the gate's answer, nothing kept.
    EXPECT_EQ(send(content + "BAD"), QByteArray("refused"));
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(QDir(spillDir.path()).isEmpty());

    // Bad credentials first: the connection closes while the sender is
    // still writing its 40 MiB.
    const std::optional<QByteArray> cut = send("BAD" + QByteArray(40 * 1024 * 1024, 'x'));
    EXPECT_TRUE(!cut || *cut == "refused");
    EXPECT_EQ(calls, 1);
    EXPECT_GE(logged(QStringLiteral("[TCP] richiesta non autorizzata da 127.0.0.1")), 1);
    expectAllClosed();
    EXPECT_EQ(server->bytesSpilled(), 0);

    // No folder to wait in: past the memory allowance it is closed.
    server.reset();
    limits.spillFolder.clear();
    start(limits);
    server->setGate([]() { return std::make_unique<WordGate>(); });
    const std::optional<QByteArray> closed = send(content + "GOOD");
    EXPECT_TRUE(!closed || closed->isEmpty());
    EXPECT_EQ(send("GOOD small"), QByteArray("echo:GOOD small"));
    expectAllClosed();
}

TEST_F(TlsRequestServerTest, FailedHandshakesAreLoggedAndClosed)
{
    TlsRequestServer::Limits limits;
    limits.handshakeMs = 300;
    start(limits);
    const struct
    {
        const char *name;
        QByteArray bytes;
        QString line;
    } cases[] = {
        {"plain HTTP", "GET / HTTP/1.1\r\nHost: x\r\n\r\n", QStringLiteral("[TCP] connessione rifiutata: error:")},
        {"half a hello, then nothing", QByteArray::fromHex("160301"),
         QStringLiteral("[TCP] connessione rifiutata: handshake TLS di 127.0.0.1 non concluso in 300 ms")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const qsizetype before = logged(c.line);
        QTcpSocket socket;
        socket.connectToHost(QHostAddress::LocalHost, server->port());
        ASSERT_TRUE(QTest::qWaitFor([&]() { return socket.state() == QAbstractSocket::ConnectedState; }, 2000));
        socket.write(c.bytes);
        EXPECT_TRUE(QTest::qWaitFor([&]() { return socket.state() == QAbstractSocket::UnconnectedState; }, 3000));
        expectAllClosed();
        EXPECT_EQ(logged(c.line), before + 1) << LogService::tail().toStdString();
    }
    // Still serving.
    EXPECT_EQ(send("{}"), QByteArray("echo:{}"));
}

TEST_F(TlsRequestServerTest, ServerDestroyedWhileAHandlerRuns)
{
    bool started = false;
    bool finished = false;
    start({}, [&](QByteArray request, QHostAddress) -> Reply {
        started = true;
        co_await async::sleepMs(200);
        finished = true;
        co_return request;
    });
    Phone phone(server->port(), "{}", options());
    ASSERT_TRUE(QTest::qWaitFor([&]() { return started; }, 5000));
    server.reset();
    // The phone sees the connection end with no reply.
    const std::optional<QByteArray> reply = phone.wait();
    EXPECT_TRUE(!reply || reply->isEmpty());
    // The handler finishes into a connection that no longer exists.
    ASSERT_TRUE(QTest::qWaitFor([&]() { return finished; }, 3000));
    QTest::qWait(50);
}

TEST_F(TlsRequestServerTest, ListenReportsAnUnusableIdentityAndATakenPort)
{
    start();
    TlsRequestServer other([](QByteArray, QHostAddress) -> Reply { co_return std::nullopt; }, {});
    TlsIdentity broken = identity();
    broken.privateKeyPem = "-----BEGIN RSA PRIVATE KEY-----\nAAAA\n-----END RSA PRIVATE KEY-----";
    EXPECT_THROW(other.listen(QHostAddress::LocalHost, 0, broken), std::runtime_error);
    broken = identity();
    broken.certificatePem.clear();
    EXPECT_THROW(other.listen(QHostAddress::LocalHost, 0, broken), std::runtime_error);

    EXPECT_FALSE(other.listen(QHostAddress::LocalHost, server->port(), identity()));
    EXPECT_FALSE(other.errorString().isEmpty());
    EXPECT_EQ(other.port(), 0);
}

} // namespace
