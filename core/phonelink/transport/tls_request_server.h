#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QObject>
#include <QString>

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <optional>

struct ssl_ctx_st;

namespace ombrisca::phonelink {

struct TlsIdentity;

// The phone's one-request-per-connection channel over TLS. The phone writes
// one request, then ends its sending direction — with a TLS close_notify or
// with a bare TCP FIN, no close_notify — and only then reads; the server
// writes one reply and closes. QSslSocket cannot carry this (it drops the
// connection as soon as the peer half-closes), so OpenSSL is driven directly
// on the raw socket from the event loop.
//
// Everything is bounded: the request's size, the bytes held across all
// connections, the time between two received pieces, the handshake's time
// and the number of connections. What breaks a bound is closed without a
// reply and logged once. Main thread only.
class TlsRequestServer : public QObject
{
    Q_OBJECT
public:
    struct Limits
    {
        qint64 maxRequestBytes = 768LL * 1024 * 1024;   // one request; a whole file travels Base64-encoded in one
        qint64 maxBytesInFlight = 1536LL * 1024 * 1024; // all requests being received or handled at once
        int idleMs = 120'000;     // longest gap between two received pieces (long enough for a slow phone link)
        int handshakeMs = 30'000; // the TLS handshake
        int maxConnections = 32;
    };

    // Receives the whole request (never empty); returns the reply to write,
    // or none to close without a reply.
    using Handler = std::function<QCoro::Task<std::optional<QByteArray>>(QByteArray request, QHostAddress peer)>;

    TlsRequestServer(Handler handler, Limits limits, QObject *parent = nullptr);
    ~TlsRequestServer() override;

    // Builds the server's TLS context from the identity (its certificate and
    // key, no trusted roots, no client certificate asked, TLS 1.2 at least)
    // and listens on `address`:`port` (0 = a free port). Throws
    // std::runtime_error when the identity is unusable; false, with
    // errorString() saying why, when the port cannot be had.
    bool listen(const QHostAddress &address, quint16 port, const TlsIdentity &identity);
    QString errorString() const { return m_error; }
    quint16 port() const;
    int connectionCount() const { return *m_connections; }
    qint64 bytesInFlight() const { return *m_bytesInFlight; }

private:
    class Listener;
    class Connection;
    void accept(qintptr fd);

    Handler m_handler;
    Limits m_limits;
    Listener *m_listener = nullptr;
    std::shared_ptr<ssl_ctx_st> m_context;
    QString m_error;
    bool m_turningAway = false; // logged once until a connection is taken again
    // Shared with the connections, which may be torn down after the server
    // object itself during its destruction.
    std::shared_ptr<int> m_connections = std::make_shared<int>(0);
    std::shared_ptr<qint64> m_bytesInFlight = std::make_shared<qint64>(0);
};

} // namespace ombrisca::phonelink
