#pragma once

#include <QByteArray>
#include <QHash>
#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QSslConfiguration>
#include <QUrlQuery>

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <utility>
#include <optional>

#include "core/phonelink/transport/connection_roster.h"

class QTcpServer;
class QTcpSocket;

namespace ombrisca::phonelink {

struct HttpRequest
{
    QByteArray method;
    QString path;                        // decoded, without the query, always starting with "/"
    QUrlQuery query;
    QHash<QByteArray, QByteArray> headers; // names in lower case
    QByteArray body;
    QHostAddress peer;

    std::optional<QString> header(const char *lowerName) const;
};

struct HttpResponse
{
    int status = 200;
    QByteArray contentType = "text/plain; charset=utf-8";
    QByteArray body;
    // Further headers (Cache-Control, Content-Disposition, …), written as given.
    QList<std::pair<QByteArray, QByteArray>> headers;
    // When set, the body is this file's content, read as the client takes
    // it rather than held in memory whole (a video may be gigabytes).
    QString bodyFile;
    // Whatever `body` or `bodyFile` rests on, kept for as long as the reply
    // is: a body that only views memory it does not own, a temporary file
    // removed once nobody needs it (the server holds the file open while it
    // sends it). Initialised here so that replies written field by field
    // need not name it.
    std::shared_ptr<const void> bodyOwner = nullptr;

    static HttpResponse json(QByteArray body, int status = 200);
    static HttpResponse text(QByteArray body, int status);
};

// A small HTTP/1.1 server for the phone's API: keep-alive, one request at a
// time per connection, bodies by Content-Length, everything bounded — the
// header block, the body, the time a sender may take, the number of
// connections in all and per peer address. What breaks a bound gets its
// error status (400, 408, 413, 431, 503) and the connection is closed,
// logged once per connection. A full server makes room for a newcomer by
// dropping, of its connections that have not proven themselves to the
// gate, the one silent longest.
// Plain or TLS (with the given server configuration). Main thread only.
class HttpServer : public QObject
{
    Q_OBJECT
public:
    using Handler = std::function<QCoro::Task<HttpResponse>(HttpRequest)>;

    struct Limits
    {
        qint64 maxHeaderBytes = 64 * 1024;
        qint64 maxBodyBytes = 256LL * 1024 * 1024; // a 200,000-file batch is well under this
        int headerTimeoutMs = 15'000;              // the whole header block
        int bodyStallMs = 30'000;                  // no body byte for this long
        int keepAliveMs = 60'000;                  // idle between requests
        int firstRequestMs = 10'000;               // a new connection that has sent nothing yet
        int maxConnections = 128;
        int maxPerPeer = 32;
        int newPerPeerPerSecond = 100; // new connections an address may open each second
        // All the bodies being received or handled at once, counted as
        // their bytes arrive, whatever the number of connections: past it a
        // request is turned away with 503.
        qint64 maxBodyBytesInFlight = 512LL * 1024 * 1024;
    };

    // Looks at a request's line and headers before its body is read: a
    // refusal is sent at once and the connection closed, so a caller
    // without credentials cannot make the server hold a body. A request the
    // gate calls proven makes its connection one that is never dropped to
    // make room (without a gate, every request that gets this far is).
    struct GateVerdict
    {
        std::optional<HttpResponse> refusal;
        bool proven = false;
    };
    using Gate = std::function<GateVerdict(const HttpRequest &head)>;

    HttpServer(QString name, Handler handler, Limits limits, QObject *parent = nullptr);
    void setGate(Gate gate) { m_gate = std::move(gate); }
    ~HttpServer() override;

    // Listens on `address`:`port` (0 = a free port); TLS when a
    // configuration is given. False when the port cannot be had.
    bool listen(const QHostAddress &address, quint16 port, std::optional<QSslConfiguration> tls = std::nullopt);
    quint16 port() const;
    int connectionCount() const { return m_roster->size(); }
    qint64 bodyBytesInFlight() const { return *m_bodyBytes; }

private:
    class Connection;
    class Listener;
    void accept(QTcpSocket *socket);

    QString m_name;
    Handler m_handler;
    Gate m_gate;
    Limits m_limits;
    Listener *m_server = nullptr;
    std::optional<QSslConfiguration> m_tls;
    // Shared with the connections, which may be torn down after the server
    // object itself during its destruction.
    std::shared_ptr<ConnectionRoster> m_roster;
    std::shared_ptr<qint64> m_bodyBytes = std::make_shared<qint64>(0);
};

} // namespace ombrisca::phonelink
