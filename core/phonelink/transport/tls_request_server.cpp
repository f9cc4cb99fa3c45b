#include "core/phonelink/transport/tls_request_server.h"

#include <QMetaObject>
#include <QPointer>
#include <QDir>
#include <QSocketNotifier>
#include <QTcpServer>
#include <QTemporaryFile>
#include <QTimer>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <utility>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/base/async.h"
#include "core/base/format.h"
#include "core/base/log_service.h"
#include "core/phonelink/identity/tls_identity.h"
#include "core/phonelink/transport/tls_socket.h"

namespace ombrisca::phonelink {

namespace {

// Room made in the buffer for each read: more than a TLS record's 16 KiB,
// so that no read is cut short by it.
constexpr qsizetype kReadPiece = 64 * 1024;
// What OpenSSL asks of the socket at a time.
constexpr size_t kSocketRead = 256 * 1024;
// Past this much read in one turn the rest waits for the next turn of the
// event loop, so that a fast sender on a fast link cannot hold the loop.
constexpr qsizetype kReadPerTurn = 8 * 1024 * 1024;
// After refusing a request the server still reads, and drops, what the
// client goes on sending for this long and up to this much, so that the
// refusal reaches it instead of a reset.
constexpr int kLingerMs = 2000;
constexpr qint64 kLingerBytes = 1024 * 1024;

QString sslErrorText(int savedErrno)
{
    return transport::sslErrorText(savedErrno, QStringLiteral("connessione chiusa"));
}

QHostAddress peerOf(int fd)
{
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (::getpeername(fd, reinterpret_cast<sockaddr *>(&address), &length) != 0)
        return {};
    return QHostAddress(reinterpret_cast<const sockaddr *>(&address));
}

struct BioDeleter
{
    void operator()(BIO *bio) const { BIO_free(bio); }
};

std::shared_ptr<SSL_CTX> makeContext(const TlsIdentity &identity)
{
    const auto fail = [](const char *what) -> std::shared_ptr<SSL_CTX> {
        ERR_clear_error();
        throw std::runtime_error(std::string("TLS server: ") + what);
    };
    std::shared_ptr<SSL_CTX> context(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
    if (!context)
        return fail("cannot make a TLS context");
    SSL_CTX *ctx = context.get();
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    if (SSL_CTX_set_cipher_list(ctx, transport::kTls12Suites) != 1)
        return fail("cannot set the cipher suites");
    // The phone may end its request with a bare TCP FIN: read as the clean
    // end of the stream (SSL_ERROR_ZERO_RETURN), like a close_notify.
    SSL_CTX_set_options(ctx, SSL_OP_IGNORE_UNEXPECTED_EOF | SSL_OP_NO_RENEGOTIATION);
    // SSL_write reports each record it gets out, so a large reply moves on
    // as the socket drains instead of all or nothing.
    SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE);
    // The phone pins this certificate; it presents none of its own.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
    // A chunk is megabytes in 16 KiB records: read what the socket holds
    // in large pieces rather than each record's header and body apart.
    SSL_CTX_set_read_ahead(ctx, 1);
    SSL_CTX_set_default_read_buffer_len(ctx, kSocketRead);

    std::unique_ptr<BIO, BioDeleter> certificateText(
        BIO_new_mem_buf(identity.certificatePem.constData(), int(identity.certificatePem.size())));
    X509 *certificate = certificateText ? PEM_read_bio_X509(certificateText.get(), nullptr, nullptr, nullptr) : nullptr;
    if (!certificate)
        return fail("the certificate cannot be used");
    const int certificateUsed = SSL_CTX_use_certificate(ctx, certificate);
    X509_free(certificate); // the context holds its own reference
    if (certificateUsed != 1)
        return fail("the certificate cannot be used");

    std::unique_ptr<BIO, BioDeleter> keyText(
        BIO_new_mem_buf(identity.privateKeyPem.constData(), int(identity.privateKeyPem.size())));
    EVP_PKEY *key = keyText ? PEM_read_bio_PrivateKey(keyText.get(), nullptr, nullptr, nullptr) : nullptr;
    if (!key)
        return fail("the key cannot be used");
    const int keyUsed = SSL_CTX_use_PrivateKey(ctx, key);
    EVP_PKEY_free(key);
    if (keyUsed != 1 || SSL_CTX_check_private_key(ctx) != 1)
        return fail("the key does not match the certificate");
    ERR_clear_error();
    return context;
}

} // namespace

// Takes accepted sockets as bare descriptors: a QTcpSocket must never own
// them, since it would drop the connection at the peer's half-close.
class TlsRequestServer::Listener : public QTcpServer
{
public:
    explicit Listener(TlsRequestServer &server) : QTcpServer(&server), m_server(server) {}

protected:
    void incomingConnection(qintptr fd) override { m_server.accept(fd); }

private:
    TlsRequestServer &m_server;
};

// One phone connection: handshake, the request up to the end of the
// phone's stream, the handler, the reply, close. Owns its descriptor and its
// SSL object.
class TlsRequestServer::Connection : public QObject, public ConnectionRoster::Member
{
public:
    Connection(TlsRequestServer &server, int fd, SSL *ssl, QHostAddress peer)
        : QObject(&server), m_fd(fd), m_ssl(ssl), m_peer(std::move(peer)), m_handler(server.m_handler),
          m_gate(server.m_gate ? server.m_gate() : nullptr), m_limits(server.m_limits), m_roster(server.m_roster),
          m_bytesInFlight(server.m_bytesInFlight), m_bytesSpilled(server.m_bytesSpilled),
          m_readable(fd, QSocketNotifier::Read), m_writable(fd, QSocketNotifier::Write)
    {
        m_roster->join(this, m_peer);
        m_readable.setEnabled(false);
        m_writable.setEnabled(false);
        connect(&m_readable, &QSocketNotifier::activated, this, [this]() { pump(); });
        connect(&m_writable, &QSocketNotifier::activated, this, [this]() { pump(); });
        m_timer.setSingleShot(true);
        connect(&m_timer, &QTimer::timeout, this, &Connection::timedOut);
        m_timer.start(m_limits.handshakeMs);
        pump();
    }

    ~Connection() override
    {
        // Still open when torn down with the server: closed without a word.
        if (m_state != State::Closed) {
            waitFor(SSL_ERROR_NONE);
            SSL_free(m_ssl);
            ::close(m_fd);
        }
        release();
        m_roster->leave(this);
    }

    // Room is needed for a newer connection, and this one has not shown
    // the gate its credentials and has been silent longest.
    void evict() override
    {
        LogService::writeThrottled("tcp-evicted", QStringLiteral("[TCP] troppe connessioni: chiusa quella non autenticata "
                                                                 "in silenzio da più tempo, di %1")
                                                      .arg(m_peer.toString()));
        closeNow(false);
    }

private:
    enum class State { Handshake, Reading, Handling, Writing, ShuttingDown, Draining, Closed };

    void pump()
    {
        switch (m_state) {
        case State::Handshake: return handshake();
        case State::Reading: return read();
        case State::Writing: return write();
        case State::ShuttingDown: return shutdown();
        case State::Draining: return drain();
        case State::Handling:
        case State::Closed: return;
        }
    }

    // Waits for what OpenSSL asked for, and only that: the notifiers are
    // level-triggered, so one left on would fire without end.
    void waitFor(int sslError)
    {
        m_readable.setEnabled(sslError == SSL_ERROR_WANT_READ);
        m_writable.setEnabled(sslError == SSL_ERROR_WANT_WRITE);
    }

    bool isWait(int sslError) const { return sslError == SSL_ERROR_WANT_READ || sslError == SSL_ERROR_WANT_WRITE; }

    void handshake()
    {
        m_roster->touch(this);
        ERR_clear_error();
        errno = 0;
        const int result = SSL_accept(m_ssl);
        if (result == 1) {
            m_state = State::Reading;
            // A connection that has said nothing yet only holds a place.
            m_timer.start(m_limits.firstByteMs);
            return read();
        }
        const int error = SSL_get_error(m_ssl, result);
        if (isWait(error))
            return waitFor(error);
        const int savedErrno = errno;
        // A connection closed before its first byte (a reachability probe,
        // a port scan) is no error worth a line.
        if (BIO_number_read(SSL_get_rbio(m_ssl)) == 0) {
            ERR_clear_error();
            return closeNow(false);
        }
        refuse("tcp-handshake", QStringLiteral("[TCP] connessione rifiutata: %1").arg(sslErrorText(savedErrno)), false);
    }

    void read()
    {
        qsizetype readThisTurn = 0;
        for (;;) {
            if (readThisTurn >= kReadPerTurn) {
                // The rest may sit inside OpenSSL, where the notifier cannot
                // see it: come back on the next turn rather than wait for it.
                QMetaObject::invokeMethod(this, [this]() { pump(); }, Qt::QueuedConnection);
                return waitFor(SSL_ERROR_NONE);
            }
            const qsizetype at = m_request.size();
            m_request.resize(at + kReadPiece);
            size_t got = 0;
            ERR_clear_error();
            errno = 0;
            const int result = SSL_read_ex(m_ssl, m_request.data() + at, size_t(kReadPiece), &got);
            m_request.resize(at + (result == 1 ? qsizetype(got) : 0));
            if (result == 1) {
                readThisTurn += qsizetype(got);
                if (m_verdict == RequestGate::Verdict::Undecided)
                    m_roster->touch(this);
                // Without a gate a request proves itself by being sent.
                if (!m_gate && m_received == 0)
                    m_roster->markProven(this);
                m_received += qint64(got);
                if (m_verdict == RequestGate::Verdict::Undecided) {
                    m_verdict = m_gate->feed(m_request.constData() + at, qsizetype(got));
                    if (m_verdict == RequestGate::Verdict::Refuse)
                        return turnAway();
                    if (m_verdict == RequestGate::Verdict::Admit)
                        m_roster->markProven(this);
                }
                if (m_received > m_limits.maxRequestBytes)
                    return refuse("tcp-oversize", QStringLiteral("Errore TCP: richiesta da %1 oltre %2 byte")
                                      .arg(argText(m_peer.toString()), argText(m_limits.maxRequestBytes)));
                if (!m_spill && *m_bytesInFlight + qint64(got) > m_limits.maxBytesInFlight)
                    return refuseTooMuch();
                m_share += qint64(got);
                *m_bytesInFlight += qint64(got);
                if ((m_spill || (m_verdict == RequestGate::Verdict::Undecided
                                 && m_request.size() > m_limits.maxUnjudgedInMemory))
                    && !spill())
                    return;
                m_timer.start(m_limits.idleMs); // any progress resets it
                continue;
            }
            const int error = SSL_get_error(m_ssl, result);
            if (isWait(error))
                return waitFor(error);
            if (error == SSL_ERROR_ZERO_RETURN)
                return requestEnded();
            const int savedErrno = errno;
            // Reset before a byte of request: nothing was asked, as with a
            // plain close (a client that gave up on the certificate does it).
            if (error == SSL_ERROR_SYSCALL && m_received == 0) {
                ERR_clear_error();
                return closeNow(false);
            }
            return refuse("tcp-interrupted", QStringLiteral("Errore TCP: richiesta da %1 interrotta: %2")
                              .arg(m_peer.toString(), sslErrorText(savedErrno)),
                          false);
        }
    }

    // The phone has ended its stream, with close_notify or a bare FIN.
    void requestEnded()
    {
        if (m_received == 0)
            return closeNow(true); // nothing asked, nothing to answer
        if (m_verdict == RequestGate::Verdict::Undecided) {
            m_verdict = m_gate->finish();
            if (m_verdict != RequestGate::Verdict::Admit)
                return turnAway();
            m_roster->markProven(this);
        }
        if (m_spill && !takeBackSpill())
            return;
        LogService::write(QStringLiteral("Buffer ricevuto: %1 bytes").arg(m_request.size()));
        m_state = State::Handling;
        m_timer.stop();
        waitFor(SSL_ERROR_NONE);
        // The handler may finish at once, and this object with it: nothing
        // here may touch it after the launch.
        async::launch(handle(QPointer<Connection>(this), m_handler, std::exchange(m_request, QByteArray()), m_peer),
                      QStringLiteral("Errore TCP"));
    }

    // Moves what is held of an unjudged request into a private file, and
    // each piece after it. False when it cannot (the connection is then
    // closed).
    bool spill()
    {
        if (!m_spill) {
            if (m_limits.spillFolder.isEmpty()) {
                refuse("tcp-unjudged", QStringLiteral("Errore TCP: richiesta da %1 senza credenziali nel primo MiB, chiusa")
                                           .arg(m_peer.toString()));
                return false;
            }
            m_spill = std::make_unique<QTemporaryFile>(QDir(m_limits.spillFolder).filePath(QStringLiteral("upload-XXXXXX.part")));
            if (!m_spill->open()) {
                refuseSpill("creato");
                return false;
            }
        }
        const qint64 size = m_request.size();
        if (*m_bytesSpilled + size > m_limits.maxSpillBytes) {
            refuseTooMuch();
            return false;
        }
        if (m_spill->write(m_request) != size) {
            refuseSpill("scritto");
            return false;
        }
        m_spilled += size;
        *m_bytesSpilled += size;
        m_request.clear();
        release();
        return true;
    }

    // Past the bytes all requests may hold at once.
    void refuseTooMuch()
    {
        refuse("tcp-oversize",
               QStringLiteral("Errore TCP: troppi dati in arrivo, richiesta da %1 chiusa").arg(m_peer.toString()));
    }

    // The private file could not be made, written or read back.
    void refuseSpill(const char *failed)
    {
        refuse("tcp-spill", QStringLiteral("Errore TCP: richiesta da %1 chiusa, file temporaneo non %2: %3")
                                .arg(m_peer.toString(), QLatin1String(failed), m_spill->errorString()));
    }

    // The admitted request, whole in memory again for its handler.
    bool takeBackSpill()
    {
        if (!spill()) // the last pieces
            return false;
        if (*m_bytesInFlight + m_spilled > m_limits.maxBytesInFlight) {
            refuseTooMuch();
            return false;
        }
        if (!m_spill->seek(0)) {
            refuseSpill("letto");
            return false;
        }
        m_request = m_spill->readAll();
        if (m_request.size() != m_spilled) {
            refuseSpill("letto");
            return false;
        }
        dropSpill();
        m_share += m_request.size();
        *m_bytesInFlight += m_request.size();
        return true;
    }

    void dropSpill()
    {
        m_spill.reset(); // removes the file
        *m_bytesSpilled -= m_spilled;
        m_spilled = 0;
    }

    // The gate refused the request: nothing more of it is read, and it gets
    // the gate's answer, if any.
    void turnAway()
    {
        LogService::writeThrottled("tcp-unauthorized",
                                   QStringLiteral("[TCP] richiesta non autorizzata da %1, chiusa").arg(m_peer.toString()));
        m_request = QByteArray();
        release();
        dropSpill();
        const QByteArray answer = m_gate->refusal();
        if (answer.isEmpty())
            return closeNow(true);
        m_lingering = true;
        m_state = State::Handling;
        waitFor(SSL_ERROR_NONE);
        startReply(answer);
    }

    static QCoro::Task<> handle(QPointer<Connection> self, Handler handler, QByteArray request, QHostAddress peer)
    {
        std::optional<QByteArray> reply;
        QString failure;
        try {
            reply = co_await handler(std::move(request), std::move(peer));
        } catch (const std::exception &e) {
            failure = QString::fromUtf8(e.what());
        } catch (...) {
            failure = QStringLiteral("errore sconosciuto");
        }
        if (!failure.isEmpty()) {
            if (self)
                self->refuse("tcp-handler", QStringLiteral("Errore TCP: %1").arg(failure));
            else
                LogService::write(QStringLiteral("Errore TCP: %1").arg(failure));
            co_return;
        }
        if (!self)
            co_return; // the connection, or the whole server, went away meanwhile
        self->startReply(std::move(reply));
    }

    void startReply(std::optional<QByteArray> reply)
    {
        if (m_state != State::Handling)
            return;
        if (!reply)
            return closeNow(true);
        m_reply = std::move(*reply);
        m_written = 0;
        m_state = State::Writing;
        m_timer.start(m_limits.idleMs);
        write();
    }

    void write()
    {
        while (m_written < m_reply.size()) {
            size_t sent = 0;
            ERR_clear_error();
            errno = 0;
            const int result = SSL_write_ex(m_ssl, m_reply.constData() + m_written,
                                            size_t(m_reply.size() - m_written), &sent);
            if (result == 1) {
                m_written += qsizetype(sent);
                m_timer.start(m_limits.idleMs);
                continue;
            }
            const int error = SSL_get_error(m_ssl, result);
            if (isWait(error))
                return waitFor(error);
            const int savedErrno = errno;
            return refuse("tcp-reply", QStringLiteral("Errore TCP: risposta a %1 non inviata: %2")
                              .arg(m_peer.toString(), sslErrorText(savedErrno)),
                          false);
        }
        m_reply = QByteArray();
        release();
        m_state = State::ShuttingDown;
        shutdown();
    }

    // Our close_notify after the reply. Best effort: the reply is already
    // with the kernel, which delivers it on close anyway; the only wait is
    // for room in a full socket buffer.
    void shutdown()
    {
        ERR_clear_error();
        const int result = SSL_shutdown(m_ssl);
        if (result < 0 && SSL_get_error(m_ssl, result) == SSL_ERROR_WANT_WRITE)
            return waitFor(SSL_ERROR_WANT_WRITE);
        if (!m_lingering)
            return closeNow(false);
        // The rest of a refused request may still be on its way: closing
        // on it would reset the connection and lose the answer. What comes
        // is read and thrown away, for a short while and up to a little.
        ::shutdown(m_fd, SHUT_WR);
        m_state = State::Draining;
        m_timer.start(kLingerMs);
        drain();
    }

    void drain()
    {
        char scrap[16 * 1024];
        for (;;) {
            const ssize_t got = ::recv(m_fd, scrap, sizeof scrap, MSG_DONTWAIT);
            if (got > 0 && (m_drained += got) <= kLingerBytes)
                continue;
            if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                m_readable.setEnabled(true);
                m_writable.setEnabled(false);
                return;
            }
            if (got < 0 && errno == EINTR)
                continue;
            return closeNow(false);
        }
    }

    void timedOut()
    {
        switch (m_state) {
        case State::Handshake:
            return refuse("tcp-handshake-timeout", QStringLiteral("[TCP] connessione rifiutata: handshake TLS di %1 non concluso in %2 ms")
                              .arg(argText(m_peer.toString()), argText(m_limits.handshakeMs)),
                          false);
        case State::Reading:
            return refuse("tcp-idle", QStringLiteral("Errore TCP: tempo scaduto, nessun dato da %1 per %2 ms")
                              .arg(argText(m_peer.toString()), argText(m_limits.idleMs)));
        case State::Writing:
            return refuse("tcp-slow-reader", QStringLiteral("Errore TCP: tempo scaduto, %1 non legge la risposta da %2 ms")
                              .arg(argText(m_peer.toString()), argText(m_limits.idleMs)));
        case State::ShuttingDown:
        case State::Draining: return closeNow(false);
        case State::Handling:
        case State::Closed: return;
        }
    }

    // Logs once and closes without a reply; a close_notify goes out first
    // when the TLS session is still sound enough to carry it.
    // Anyone can cause these: each kind reaches the log at most once a second.
    void refuse(const char *kind, const QString &line, bool notify = true)
    {
        if (m_state == State::Closed)
            return;
        LogService::writeThrottled(kind, line);
        closeNow(notify);
    }

    void closeNow(bool notify)
    {
        if (m_state == State::Closed)
            return;
        if (notify) {
            ERR_clear_error();
            SSL_shutdown(m_ssl); // one try, whatever it says
            ERR_clear_error();
        }
        m_state = State::Closed;
        m_timer.stop();
        // The notifiers let go of the descriptor before it is closed and
        // its number handed out again.
        waitFor(SSL_ERROR_NONE);
        release();
        dropSpill();
        m_roster->leave(this);
        SSL_free(std::exchange(m_ssl, nullptr));
        ::close(std::exchange(m_fd, -1));
        deleteLater();
    }

    // Gives back this connection's share of the bytes in flight.
    void release()
    {
        *m_bytesInFlight -= m_share;
        m_share = 0;
    }

    int m_fd;
    SSL *m_ssl;
    const QHostAddress m_peer;
    const Handler m_handler;
    const std::unique_ptr<RequestGate> m_gate;
    // Without a gate every request is admitted as it comes.
    RequestGate::Verdict m_verdict = m_gate ? RequestGate::Verdict::Undecided : RequestGate::Verdict::Admit;
    const Limits m_limits;
    std::shared_ptr<ConnectionRoster> m_roster;
    std::shared_ptr<qint64> m_bytesInFlight;
    std::shared_ptr<qint64> m_bytesSpilled;
    qint64 m_share = 0; // this request's part of *m_bytesInFlight
    qint64 m_received = 0; // in memory and spilled
    std::unique_ptr<QTemporaryFile> m_spill;
    qint64 m_spilled = 0; // this request's part of *m_bytesSpilled
    QByteArray m_request;
    QByteArray m_reply;
    qsizetype m_written = 0;
    bool m_lingering = false; // after the reply, drain what the client still sends
    qint64 m_drained = 0;
    State m_state = State::Handshake;
    QSocketNotifier m_readable;
    QSocketNotifier m_writable;
    QTimer m_timer;
};

TlsRequestServer::TlsRequestServer(Handler handler, Limits limits, QObject *parent)
    : QObject(parent), m_handler(std::move(handler)), m_limits(std::move(limits)),
      m_roster(std::make_shared<ConnectionRoster>(m_limits.maxConnections, m_limits.maxPerPeer,
                                                  m_limits.newPerPeerPerSecond))
{
}

TlsRequestServer::~TlsRequestServer() = default;

bool TlsRequestServer::listen(const QHostAddress &address, quint16 port, const TlsIdentity &identity)
{
    std::shared_ptr<SSL_CTX> context = makeContext(identity);
    if (m_listener) {
        m_error = QStringLiteral("già in ascolto sulla porta %1").arg(m_listener->serverPort());
        return false;
    }
    auto *listener = new Listener(*this);
    if (!listener->listen(address, port)) {
        m_error = listener->errorString();
        delete listener;
        return false;
    }
    m_error.clear();
    m_context = std::move(context);
    m_listener = listener;
    return true;
}

quint16 TlsRequestServer::port() const
{
    return m_listener ? m_listener->serverPort() : 0;
}

void TlsRequestServer::accept(qintptr handle)
{
    const int fd = int(handle);
    const QHostAddress peer = peerOf(fd);
    if (!m_roster->makeRoom(peer)) {
        // A flood would otherwise fill the log: a line a second at most.
        LogService::writeThrottled("tcp-full",
                                   QStringLiteral("[TCP] troppe connessioni: chiusa quella di %1").arg(peer.toString()));
        ::close(fd);
        return;
    }
    const int flags = ::fcntl(fd, F_GETFL);
    SSL *ssl = SSL_new(m_context.get());
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0 || !ssl || !transport::attachSocket(ssl, fd)) {
        const int savedErrno = errno;
        LogService::writeThrottled("tcp-refused",
                                   QStringLiteral("[TCP] connessione rifiutata: %1").arg(sslErrorText(savedErrno)));
        SSL_free(ssl);
        ::close(fd);
        return;
    }
    SSL_set_accept_state(ssl);
    new Connection(*this, fd, ssl, peer);
}

} // namespace ombrisca::phonelink
