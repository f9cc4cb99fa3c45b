#include "core/phonelink/transport/http_server.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QPointer>
#include <QSslSocket>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QUrl>

#include <algorithm>
#include <memory>
#include <utility>

#include <sys/socket.h>
#include <unistd.h>

#include "core/base/async.h"
#include "core/base/atomic_file.h"
#include "core/base/format.h"
#include "core/base/log_service.h"

namespace ombrisca::phonelink {

std::optional<QString> HttpRequest::header(const char *lowerName) const
{
    const auto it = headers.constFind(QByteArray(lowerName));
    if (it == headers.constEnd())
        return std::nullopt;
    return QString::fromUtf8(*it);
}

HttpResponse HttpResponse::json(QByteArray body, int status)
{
    return {status, "application/json", std::move(body), {}, {}};
}

HttpResponse HttpResponse::text(QByteArray body, int status)
{
    return {status, "text/plain; charset=utf-8", std::move(body), {}, {}};
}

namespace {

QByteArray reason(int status)
{
    switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 411: return "Length Required";
    case 413: return "Payload Too Large";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Status";
    }
}

QByteArray head(const HttpResponse &response, bool keepAlive, qint64 contentLength)
{
    QByteArray out = "HTTP/1.1 " + QByteArray::number(response.status) + ' ' + reason(response.status) + "\r\n";
    out += "Content-Type: " + response.contentType + "\r\n";
    out += "Content-Length: " + QByteArray::number(contentLength) + "\r\n";
    for (const auto &[name, value] : response.headers)
        out += name + ": " + value + "\r\n";
    out += keepAlive ? "Connection: keep-alive\r\n\r\n" : "Connection: close\r\n\r\n";
    return out;
}

// A refused request's remaining bytes are read and dropped until the client
// has been quiet this long, for this long at most, before the connection
// closes.
constexpr int kLingerQuietMs = 1000;
constexpr int kLingerMaxMs = 10'000;

QByteArray serialize(const HttpResponse &response, bool keepAlive)
{
    return head(response, keepAlive, response.body.size()) + response.body;
}

} // namespace

// One client connection: reads a request, runs the handler, writes the
// reply, and goes on with the next request on the same connection.
class HttpServer::Connection : public QObject, public ConnectionRoster::Member
{
public:
    Connection(HttpServer &server, QTcpSocket *socket, const QHostAddress &peer)
        : QObject(&server), m_server(server), m_socket(socket), m_peer(peer), m_roster(server.m_roster),
          m_bodyBytes(server.m_bodyBytes)
    {
        socket->setParent(this);
        // While a request is being handled the socket is not read; a bounded
        // buffer makes a sender that goes on sending wait instead of filling
        // memory.
        socket->setReadBufferSize(1024 * 1024);
        m_roster->join(this, m_peer);
        m_timer.setSingleShot(true);
        connect(&m_timer, &QTimer::timeout, this, [this]() {
            if (m_state == State::Closing)
                endLinger();
            else if (m_state == State::Idle || m_state == State::Streaming)
                close(); // idle, or a client that stopped taking a file
            else
                refuse(408, "tempo scaduto");
        });
        connect(socket, &QTcpSocket::readyRead, this, &Connection::readMore);
        connect(socket, &QTcpSocket::bytesWritten, this, &Connection::feedFile);
        connect(socket, &QTcpSocket::bytesWritten, this, &Connection::endOurStream);
        connect(socket, &QTcpSocket::disconnected, this, &Connection::close);
        if (auto *tls = qobject_cast<QSslSocket *>(socket)) {
            // Its queue of encrypted bytes drains with a signal of its own.
            connect(tls, &QSslSocket::encryptedBytesWritten, this, &Connection::feedFile);
            // A handshake that fails ends the connection; later errors come
            // with a disconnection of their own.
            connect(tls, &QSslSocket::errorOccurred, this, [this, tls]() {
                if (!tls->isEncrypted())
                    close();
            });
            connect(tls, &QSslSocket::encrypted, this, [this]() { m_roster->touch(this); });
        }
        // A connection that never says anything only holds a place: it gets
        // less time than one that has been answered and stays open.
        startWaiting(m_server.m_limits.firstRequestMs, State::Idle);
        readMore();
    }
    ~Connection() override
    {
        m_roster->leave(this);
        releaseBody();
    }

    // Room is needed for a newer connection, and this one has shown the
    // gate nothing and has been silent longest.
    void evict() override
    {
        LogService::writeThrottled("http-evicted", QStringLiteral("[HTTP] %1: troppe connessioni, chiusa quella non "
                                                                  "autenticata in silenzio da più tempo, di %2")
                                                       .arg(m_server.m_name, m_peer.toString()));
        close();
    }

private:
    enum class State { Idle, Header, Body, Handling, Streaming, Closing };

    void startWaiting(int ms, State state)
    {
        m_state = state;
        m_timer.start(ms);
    }

    void readMore()
    {
        if (m_state == State::Closing && m_lingering) {
            if (!m_socket->readAll().isEmpty() && !m_lingerDeadline.hasExpired())
                m_timer.start(kLingerQuietMs); // the rest of a refused request, dropped
            return;
        }
        if (m_state == State::Handling || m_state == State::Streaming || m_state == State::Closing)
            return; // the next request waits in the socket until the reply is out
        const QByteArray arrived = m_socket->readAll();
        if (!arrived.isEmpty() && !m_proven)
            m_roster->touch(this);
        m_buffer += arrived;
        while (m_state == State::Idle || m_state == State::Header || m_state == State::Body) {
            if (m_state == State::Idle) {
                if (m_buffer.isEmpty())
                    return;
                startWaiting(m_server.m_limits.headerTimeoutMs, State::Header);
            }
            if (m_state == State::Header && !parseHeader()) {
                if (m_state == State::Idle)
                    continue; // answered on its headers alone
                return;
            }
            if (m_state == State::Body) {
                // The budget counts what has arrived: a body announced but
                // never sent holds nothing of it.
                const qint64 arrived = std::min<qint64>(m_buffer.size() - m_bodyStart, m_expected);
                if (arrived > m_reserved) {
                    if (*m_bodyBytes + (arrived - m_reserved) > m_server.m_limits.maxBodyBytesInFlight) {
                        refuse(503, "troppi dati in arrivo");
                        return;
                    }
                    *m_bodyBytes += arrived - m_reserved;
                    m_reserved = arrived;
                }
                const qint64 missing = m_expected - (m_buffer.size() - m_bodyStart);
                if (missing > 0) {
                    m_timer.start(m_server.m_limits.bodyStallMs); // any progress resets it
                    return;
                }
                if (m_buffer.size() == m_bodyStart + m_expected) {
                    // The usual case: nothing pipelined behind the body, which
                    // then moves into the request without a copy.
                    m_buffer.remove(0, m_bodyStart);
                    m_request.body = std::exchange(m_buffer, QByteArray());
                } else {
                    m_request.body = m_buffer.mid(m_bodyStart, m_expected);
                    m_buffer.remove(0, m_bodyStart + m_expected);
                }
                dispatch();
            }
        }
    }

    // True when a whole header block was read (the state then moved on).
    bool parseHeader()
    {
        const qsizetype end = m_buffer.indexOf("\r\n\r\n");
        if (end < 0) {
            if (m_buffer.size() > m_server.m_limits.maxHeaderBytes)
                refuse(431, "intestazioni troppo grandi");
            return false;
        }
        if (end > m_server.m_limits.maxHeaderBytes) {
            refuse(431, "intestazioni troppo grandi");
            return false;
        }
        const QList<QByteArray> lines = m_buffer.left(end).split('\n');
        const QList<QByteArray> requestLine = lines.first().trimmed().split(' ');
        if (requestLine.size() != 3 || !requestLine[2].startsWith("HTTP/1.")) {
            refuse(400, "richiesta non valida");
            return false;
        }
        m_request = HttpRequest{};
        m_request.method = requestLine[0];
        const QUrl url(QString::fromLatin1(requestLine[1]));
        if (!url.isValid()) {
            refuse(400, "indirizzo non valido");
            return false;
        }
        m_request.path = url.path();
        if (!m_request.path.startsWith(QLatin1Char('/')))
            m_request.path.prepend(QLatin1Char('/'));
        m_request.query = QUrlQuery(url);
        m_request.peer = m_socket->peerAddress();
        for (qsizetype i = 1; i < lines.size(); ++i) {
            const QByteArray line = lines[i].trimmed();
            const qsizetype colon = line.indexOf(':');
            if (colon <= 0) {
                refuse(400, "intestazione non valida");
                return false;
            }
            m_request.headers.insert(line.left(colon).trimmed().toLower(), line.mid(colon + 1).trimmed());
        }
        m_keepAlive = !requestLine[2].endsWith("1.0")
                      && m_request.headers.value("connection").toLower() != "close";
        if (m_request.headers.contains("transfer-encoding")) {
            refuse(411, "serve Content-Length");
            return false;
        }
        bool ok = true;
        const QByteArray length = m_request.headers.value("content-length", "0");
        m_expected = length.toLongLong(&ok);
        if (!ok || m_expected < 0) {
            refuse(400, "Content-Length non valido");
            return false;
        }
        m_bodyStart = end + 4;
        bool proven = true;
        if (m_server.m_gate) {
            HttpServer::GateVerdict verdict = m_server.m_gate(m_request);
            if (verdict.refusal) {
                turnAway(*verdict.refusal);
                return false;
            }
            proven = verdict.proven;
        }
        if (proven && !m_proven) {
            m_proven = true;
            m_roster->markProven(this);
        }
        if (m_expected > m_server.m_limits.maxBodyBytes) {
            refuse(413, "corpo troppo grande");
            return false;
        }
        // Room for the whole body at once rather than doubling on the way,
        // for a sender whose credentials were seen.
        if (m_expected > 0 && proven)
            m_buffer.reserve(end + 4 + m_expected);
        m_state = State::Body;
        m_timer.start(m_server.m_limits.bodyStallMs);
        return true;
    }

    void dispatch()
    {
        m_state = State::Handling;
        m_timer.stop();
        async::launch(handle(QPointer<Connection>(this), m_server.m_handler, std::move(m_request)),
                      QStringLiteral("[HTTP] errore"));
    }

    static QCoro::Task<> handle(QPointer<Connection> self, Handler handler, HttpRequest request)
    {
        HttpResponse response;
        try {
            response = co_await handler(std::move(request));
        } catch (const std::exception &e) {
            LogService::write(QStringLiteral("[HTTP] errore: %1").arg(QString::fromUtf8(e.what())));
            response = HttpResponse::text("Internal error", 500);
        }
        if (!self)
            co_return; // the client went away meanwhile
        self->reply(response);
    }

    void releaseBody()
    {
        *m_bodyBytes -= m_reserved;
        m_reserved = 0;
    }

    void reply(const HttpResponse &response)
    {
        releaseBody();
        if (!response.bodyFile.isEmpty()) {
            // Not through a final link, and only a regular file.
            auto file = std::make_unique<QFile>();
            const int fd = openRegularFileNoFollow(response.bodyFile, nullptr);
            if (fd < 0 || !file->open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
                LogService::write(QStringLiteral("[HTTP] %1: file non leggibile: %2").arg(m_server.m_name, response.bodyFile));
                reply(HttpResponse::text(reason(500), 500));
                return;
            }
            m_fileLeft = file->size();
            m_file = std::move(file);
            m_socket->write(head(response, m_keepAlive, m_fileLeft));
            m_state = State::Streaming;
            feedFile();
            return;
        }
        // Head and body apart: a large body is not copied once more.
        m_socket->write(head(response, m_keepAlive, response.body.size()));
        m_socket->write(response.body);
        replied();
    }

    // What the socket still holds to send. A TLS socket counts as "to
    // write" only what it has not encrypted yet, and it encrypts at once
    // into a queue of its own: unless that queue counts too, a file body
    // would pile up there whole, however slow the client.
    qint64 queuedBytes() const
    {
        const auto *tls = qobject_cast<const QSslSocket *>(m_socket);
        return m_socket->bytesToWrite() + (tls ? tls->encryptedBytesToWrite() : 0);
    }

    // A file body goes out a piece at a time, as the client takes it.
    void feedFile()
    {
        if (!m_file || m_state != State::Streaming)
            return;
        constexpr qint64 kPiece = 256 * 1024;
        while (m_fileLeft > 0 && queuedBytes() < 4 * kPiece) {
            const QByteArray piece = m_file->read(std::min(kPiece, m_fileLeft));
            if (piece.isEmpty()) {
                // The file shrank under us: the length promised cannot be kept.
                LogService::write(QStringLiteral("[HTTP] %1: file accorciato durante l'invio: %2")
                                      .arg(m_server.m_name, m_file->fileName()));
                close();
                return;
            }
            m_fileLeft -= piece.size();
            m_socket->write(piece);
        }
        m_timer.start(m_server.m_limits.bodyStallMs); // any progress resets it
        if (m_fileLeft == 0) {
            m_file.reset();
            replied();
        }
    }

    void replied()
    {
        if (!m_keepAlive) {
            m_state = State::Closing;
            m_socket->disconnectFromHost();
            return;
        }
        startWaiting(m_server.m_limits.keepAliveMs, State::Idle);
        readMore();
    }

    // The gate's answer, before any body (whatever body follows is never
    // kept).
    void turnAway(const HttpResponse &response)
    {
        if (m_state == State::Closing)
            return;
        LogService::writeThrottled("http-gate", QStringLiteral("[HTTP] %1: richiesta non autorizzata da %2 (%3)")
                                                    .arg(m_server.m_name, m_socket->peerAddress().toString(),
                                                         QString::number(response.status)));
        if (m_expected > 0)
            return answerAndClose(response);
        // Nothing follows the headers: the connection may carry on, as
        // after any other answer (the reading loop goes on with what was
        // sent behind it).
        m_buffer.remove(0, m_bodyStart);
        m_socket->write(serialize(response, m_keepAlive));
        if (!m_keepAlive) {
            m_state = State::Closing;
            m_socket->disconnectFromHost();
            return;
        }
        startWaiting(m_server.m_limits.keepAliveMs, State::Idle);
    }

    void refuse(int status, const char *why)
    {
        if (m_state == State::Closing)
            return;
        LogService::writeThrottled("http-refused", QStringLiteral("[HTTP] %1: richiesta rifiutata da %2 (%3 %4)")
                                                       .arg(m_server.m_name, m_socket->peerAddress().toString(),
                                                            QString::number(status), QString::fromUtf8(why)));
        answerAndClose(HttpResponse::text(reason(status), status));
    }

    // Sends `response`, then the connection closes. A client may still be
    // sending the body of the refused request and read the answer only
    // after it: closing on unread bytes would reset the connection and lose
    // the answer. So once the answer is out our side ends its stream (plain
    // TCP), what the client still sends is read and dropped until it has
    // been quiet for a moment, and then the connection closes.
    void answerAndClose(const HttpResponse &response)
    {
        m_state = State::Closing;
        m_timer.stop();
        m_socket->write(serialize(response, false));
        m_buffer.clear();
        releaseBody(); // whatever was read of it is dropped
        m_lingering = true;
        m_lingerDeadline.setRemainingTime(kLingerMaxMs);
        m_socket->readAll();
        m_socket->flush();
        endOurStream();
        m_timer.start(kLingerQuietMs);
    }

    void endLinger()
    {
        if (!m_lingering)
            return;
        m_lingering = false;
        m_socket->disconnectFromHost();
        QTimer::singleShot(2000, this, &Connection::close);
    }

    // Once every byte of the answer is with the kernel: a FIN after it.
    // (Over TLS the client would take a FIN without close_notify as a
    // broken connection and drop the answer: there the close waits.)
    void endOurStream()
    {
        if (!m_lingering || m_streamEnded || m_socket->socketDescriptor() < 0
            || qobject_cast<QSslSocket *>(m_socket) || m_socket->bytesToWrite() > 0)
            return;
        m_streamEnded = true;
        ::shutdown(int(m_socket->socketDescriptor()), SHUT_WR);
    }

    void close()
    {
        if (m_closed)
            return;
        m_closed = true;
        m_roster->leave(this);
        m_state = State::Closing;
        m_timer.stop();
        m_socket->abort();
        deleteLater();
    }

    HttpServer &m_server;
    QTcpSocket *m_socket;
    const QHostAddress m_peer;
    std::shared_ptr<ConnectionRoster> m_roster;
    std::shared_ptr<qint64> m_bodyBytes;
    qint64 m_reserved = 0; // this request's share of the bodies in flight
    std::unique_ptr<QFile> m_file; // the file body being sent
    qint64 m_fileLeft = 0;
    QByteArray m_buffer;
    HttpRequest m_request;
    qint64 m_expected = 0;
    qsizetype m_bodyStart = 0;
    bool m_keepAlive = true;
    bool m_closed = false;
    bool m_proven = false;
    bool m_lingering = false; // after a refusal, dropping what still comes
    bool m_streamEnded = false;
    QDeadlineTimer m_lingerDeadline;
    State m_state = State::Idle;
    QTimer m_timer;
};

// Takes each accepted socket itself, TLS ones before their handshake, so
// that a connection holds a place — and can be dropped for a newer one —
// from its first moment.
class HttpServer::Listener : public QTcpServer
{
public:
    explicit Listener(HttpServer &server) : QTcpServer(&server), m_server(server) {}

protected:
    void incomingConnection(qintptr fd) override
    {
        QTcpSocket *socket = nullptr;
        if (m_server.m_tls) {
            auto *tls = new QSslSocket;
            tls->setSslConfiguration(*m_server.m_tls);
            socket = tls;
        } else {
            socket = new QTcpSocket;
        }
        if (!socket->setSocketDescriptor(fd)) {
            delete socket;
            ::close(int(fd));
            return;
        }
        m_server.accept(socket);
    }

private:
    HttpServer &m_server;
};

HttpServer::HttpServer(QString name, Handler handler, Limits limits, QObject *parent)
    : QObject(parent), m_name(std::move(name)), m_handler(std::move(handler)), m_limits(limits),
      m_roster(std::make_shared<ConnectionRoster>(m_limits.maxConnections, m_limits.maxPerPeer,
                                                  m_limits.newPerPeerPerSecond))
{
}

HttpServer::~HttpServer() = default;

bool HttpServer::listen(const QHostAddress &address, quint16 port, std::optional<QSslConfiguration> tls)
{
    if (m_server)
        return true;
    m_tls = std::move(tls);
    auto *server = new Listener(*this);
    if (!server->listen(address, port)) {
        delete server;
        return false;
    }
    m_server = server;
    return true;
}

quint16 HttpServer::port() const
{
    return m_server ? m_server->serverPort() : 0;
}

void HttpServer::accept(QTcpSocket *socket)
{
    const QHostAddress peer = socket->peerAddress();
    if (!m_roster->makeRoom(peer)) {
        // The address opens connections too fast, or every place is held
        // by a proven connection.
        LogService::writeThrottled("http-full", QStringLiteral("[HTTP] %1: troppe connessioni, rifiutata quella di %2")
                                                    .arg(m_name, peer.toString()));
        if (m_tls) {
            // Nothing can be said before a handshake.
            socket->abort();
            socket->deleteLater();
            return;
        }
        socket->write(serialize(HttpResponse::text("Service Unavailable", 503), false));
        socket->disconnectFromHost();
        connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        QTimer::singleShot(2000, socket, &QObject::deleteLater);
        return;
    }
    // Encrypted from its first byte: nothing may be read from it in clear.
    if (auto *tls = qobject_cast<QSslSocket *>(socket))
        tls->startServerEncryption();
    new Connection(*this, socket, peer);
}

} // namespace ombrisca::phonelink
