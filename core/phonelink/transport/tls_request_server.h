#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QObject>
#include <QString>

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <optional>

#include "core/phonelink/transport/connection_roster.h"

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
// and the number of connections, in all and per peer address. What breaks a
// bound is closed without a reply and logged once. Main thread only.
//
// A gate, when set, judges each request from its first bytes as they
// arrive: a stranger's request is closed as soon as its credentials are
// known to be wrong, and until they are known at all only a little of it is
// held in memory (the rest goes to a private file, when a folder for it is
// given). A full server drops, of its connections whose request the gate
// has not admitted, the one silent longest to make room for a new one.
class TlsRequestServer : public QObject
{
    Q_OBJECT
public:
    struct Limits
    {
        qint64 maxRequestBytes = 768LL * 1024 * 1024;   // one request; a whole file travels Base64-encoded in one
        qint64 maxBytesInFlight = 1536LL * 1024 * 1024; // all requests being received or handled at once, in memory
        int idleMs = 120'000;     // longest gap between two received pieces (long enough for a slow phone link)
        int handshakeMs = 10'000; // the TLS handshake
        int firstByteMs = 10'000; // from the handshake to the request's first byte
        int maxConnections = 32;
        int maxPerPeer = 16;
        int newPerPeerPerSecond = 100; // new connections an address may open each second
        // A request the gate has not yet judged: held in memory up to this,
        // then written on into a private file in `spillFolder` (no folder:
        // closed instead), all such files together at most `maxSpillBytes`.
        qint64 maxUnjudgedInMemory = 1024 * 1024;
        qint64 maxSpillBytes = 1024LL * 1024 * 1024;
        QString spillFolder;
    };

    // Judges one request from its bytes as they arrive.
    class RequestGate
    {
    public:
        enum class Verdict { Undecided, Admit, Refuse };
        virtual ~RequestGate() = default;
        virtual Verdict feed(const char *data, qsizetype size) = 0;
        // The request has ended: Admit or Refuse.
        virtual Verdict finish() = 0;
        // What a refused request is answered; empty closes without a reply.
        virtual QByteArray refusal() const = 0;
    };
    using GateFactory = std::function<std::unique_ptr<RequestGate>()>;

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
    void setGate(GateFactory gate) { m_gate = std::move(gate); }
    QString errorString() const { return m_error; }
    quint16 port() const;
    int connectionCount() const { return m_roster->size(); }
    qint64 bytesInFlight() const { return *m_bytesInFlight; }
    qint64 bytesSpilled() const { return *m_bytesSpilled; }

private:
    class Listener;
    class Connection;
    void accept(qintptr fd);

    Handler m_handler;
    GateFactory m_gate;
    Limits m_limits;
    Listener *m_listener = nullptr;
    std::shared_ptr<ssl_ctx_st> m_context;
    QString m_error;
    // Shared with the connections, which may be torn down after the server
    // object itself during its destruction.
    std::shared_ptr<ConnectionRoster> m_roster;
    std::shared_ptr<qint64> m_bytesInFlight = std::make_shared<qint64>(0);
    std::shared_ptr<qint64> m_bytesSpilled = std::make_shared<qint64>(0);
};

} // namespace ombrisca::phonelink
