/*
 * Sends one request over TLS to a server known by its certificate's fingerprint and returns the
 * bytes that come back until the server closes. A single deadline is fixed at the start and shared
 * by the connect, handshake, send and read steps, which run on a non-blocking socket and wait in
 * poll. The order matters: the fingerprint is compared after the handshake but before the first
 * request byte leaves, and the sending side is closed before the reply is read. Failures come back
 * as an empty optional, with a readable reason for the caller who wants one.
 */
#include "tools/phone_client/tls_request_client.h"

#include "core/base/format.h"
#include "core/phonelink/transport/tls_socket.h"

#include <QCryptographicHash>
#include <QHostAddress>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>
#include <utility>

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace ombrisca::phonelink {

namespace {

using Clock = std::chrono::steady_clock;

// One deleter with an overload for each OpenSSL handle, so both unique_ptr types below can share
// it.
struct SslDeleter
{
    void operator()(SSL *ssl) const { SSL_free(ssl); }
    void operator()(SSL_CTX *context) const { SSL_CTX_free(context); }
};

// Sole owner of a descriptor, with -1 standing for none. It cannot be copied, as two owners would
// close the same number twice.
class Fd
{
public:
    explicit Fd(int fd = -1) : m_fd(fd) {}
    ~Fd()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    int get() const { return m_fd; }
    int release() { return std::exchange(m_fd, -1); }

private:
    int m_fd;
};

// The oldest OpenSSL error on this thread, or the socket's errno when
// OpenSSL has none; the thread's queue is left empty.
QString sslErrorText(int savedErrno = 0)
{
    return transport::sslErrorText(savedErrno, QStringLiteral("connection closed"));
}

// The outcome of one driven OpenSSL call. Call why() before the next OpenSSL step on this thread,
// because drive() clears the error queue it reads from.
struct Step
{
    enum Result { Done, TimedOut, Failed } result;
    int sslError = SSL_ERROR_NONE; // when Failed
    int savedErrno = 0;            // when Failed

    QString why() const { return sslErrorText(savedErrno); }
};

// The blocking side of a non-blocking socket: waits for it within the
// deadline of the whole exchange.
class Exchange
{
public:
    explicit Exchange(Clock::time_point deadline) : m_deadline(deadline) {}

    // Returns true once poll reports anything for the socket, including an error or hang-up, so
    // the caller must repeat its own call to learn what happened. False means the deadline passed
    // or poll itself failed.
    bool wait(int fd, short events) const
    {
        for (;;) {
            // Rounds down to whole milliseconds, so less than 1 ms left already counts as time up.
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(m_deadline - Clock::now());
            if (left.count() <= 0)
                return false;
            pollfd p{fd, events, 0};
            // The cap keeps the value within poll's int: with 150 s left, a silent socket is
            // polled for 60, 60 and then about 30 s.
            const int n = ::poll(&p, 1, int(std::min<long long>(left.count(), 60'000)));
            if (n > 0)
                return true;
            // An interrupted poll or an elapsed slice goes round again, with the time left worked
            // out afresh.
            if (n < 0 && errno != EINTR)
                return false;
        }
    }

    void sleep(int ms) const
    {
        // Never sleeps past the deadline: a 500 ms pause with 200 ms left lasts 200 ms.
        const auto until = std::min(Clock::now() + std::chrono::milliseconds(ms), m_deadline);
        std::this_thread::sleep_until(until);
    }

    // Repeats one OpenSSL call (returning above 0 on success) whenever it
    // needs the socket to be readable or writable, until it succeeds,
    // fails or the time is up.
    template<typename Call>
    Step drive(SSL *ssl, int fd, Call call) const
    {
        for (;;) {
            // SSL_get_error also looks at this thread's error queue, so an entry left by an
            // earlier call could make a plain WANT_READ look like a failure.
            ERR_clear_error();
            errno = 0;
            const int result = call();
            // Saved at once, before later calls can overwrite errno.
            const int savedErrno = errno;
            if (result > 0)
                return {Step::Done};
            const int error = SSL_get_error(ssl, result);
            if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE)
                return {Step::Failed, error, savedErrno};
            // The direction comes from the error, not from the kind of call: a TLS write may need
            // to read first, and a read may need to write.
            if (!wait(fd, error == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT))
                return {Step::TimedOut};
        }
    }

private:
    // A point on the steady clock, so changes to the system time do not move it.
    Clock::time_point m_deadline;
};

// Returns a connected non-blocking socket that the caller must close, or -1 with the reason in
// why.
int connectTo(const QString &host, quint16 port, const Exchange &exchange, QString &why)
{
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo *found = nullptr;
    const int resolved = ::getaddrinfo(host.toUtf8().constData(), QByteArray::number(port).constData(), &hints, &found);
    if (resolved != 0) {
        why = QStringLiteral("cannot resolve %1: %2").arg(host, QString::fromLocal8Bit(gai_strerror(resolved)));
        return -1;
    }
    std::unique_ptr<addrinfo, void (*)(addrinfo *)> addresses(found, freeaddrinfo);
    // Each address in turn, as a name may stand for both IPv6 and IPv4.
    int lastError = 0;
    for (const addrinfo *a = found; a; a = a->ai_next) {
        // Lives for one pass of the loop, so each continue closes the failed socket before the
        // next address is tried.
        Fd fd(::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol));
        if (fd.get() < 0) {
            lastError = errno;
            continue;
        }
        if (::connect(fd.get(), a->ai_addr, a->ai_addrlen) != 0) {
            if (errno != EINPROGRESS) {
                lastError = errno;
                continue;
            }
            // Running out of time ends the whole search, as the remaining addresses share the same
            // deadline.
            if (!exchange.wait(fd.get(), POLLOUT)) {
                why = QStringLiteral("timed out connecting to %1:%2").arg(argText(host), argText(port));
                return -1;
            }
            // Writable only means the connect has finished. SO_ERROR tells how: 0 is connected,
            // anything else is the errno of the failure.
            socklen_t length = sizeof lastError;
            if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &lastError, &length) != 0)
                lastError = errno;
            if (lastError != 0)
                continue;
        }
        return fd.release();
    }
    // Only the last failure is reported when several addresses were tried.
    why = QStringLiteral("cannot connect to %1:%2: %3")
              .arg(argText(host), argText(port), argText(QString::fromLocal8Bit(std::strerror(lastError))));
    return -1;
}

} // namespace

std::optional<QByteArray> tlsRequest(const QString &host, quint16 port, const QString &fingerprint,
                                     const QByteArray &request, const TlsRequestOptions &options, QString *error)
{
    const auto fail = [error](const QString &why) -> std::optional<QByteArray> {
        if (error)
            *error = why;
        return std::nullopt;
    };
    // Taken before the name is resolved, so time spent resolving counts against it.
    const Exchange exchange(Clock::now() + std::chrono::milliseconds(options.timeoutMs));
    const auto timedOut = [&]() { return fail(QStringLiteral("timed out after %1 ms").arg(options.timeoutMs)); };

    QString why;
    // Declared before the SSL objects, hence destroyed after them: the socket stays open until
    // SSL_free has run.
    Fd fd(connectTo(host, port, exchange, why));
    if (fd.get() < 0)
        return fail(why);

    std::unique_ptr<SSL_CTX, SslDeleter> context(SSL_CTX_new(TLS_client_method()));
    if (!context)
        return fail(QStringLiteral("TLS: %1").arg(sslErrorText()));
    // The certificate is self-signed: it is trusted by its fingerprint alone,
    // checked below once the handshake is done.
    SSL_CTX_set_verify(context.get(), SSL_VERIFY_NONE, nullptr);
    SSL_CTX_set_min_proto_version(context.get(), TLS1_2_VERSION);
    // Pins the version by moving one bound: Tls12 lowers the ceiling to 1.2, Tls13 raises the
    // floor to 1.3. Other values accept 1.2 and up.
    if (options.version == TlsVersion::Tls12)
        SSL_CTX_set_max_proto_version(context.get(), TLS1_2_VERSION);
    else if (options.version == TlsVersion::Tls13)
        SSL_CTX_set_min_proto_version(context.get(), TLS1_3_VERSION);
    // The reply ends where the server closes, with or without close_notify.
    SSL_CTX_set_options(context.get(), SSL_OP_IGNORE_UNEXPECTED_EOF);

    std::unique_ptr<SSL, SslDeleter> ssl(SSL_new(context.get()));
    if (!ssl || !transport::attachSocket(ssl.get(), fd.get()))
        return fail(QStringLiteral("TLS: %1").arg(sslErrorText()));
    SSL_set_connect_state(ssl.get());
    // The server name extension carries host names only, so a literal IP address is not sent.
    if (QHostAddress(host).isNull())
        SSL_set_tlsext_host_name(ssl.get(), host.toUtf8().constData());

    const Step handshake = exchange.drive(ssl.get(), fd.get(), [&]() { return SSL_connect(ssl.get()); });
    if (handshake.result == Step::TimedOut)
        return timedOut();
    if (handshake.result == Step::Failed)
        return fail(QStringLiteral("TLS handshake: %1").arg(handshake.why()));

    // Borrowed from the SSL object, so it must not be freed here.
    X509 *certificate = SSL_get0_peer_certificate(ssl.get());
    const int derLength = certificate ? i2d_X509(certificate, nullptr) : 0;
    if (derLength <= 0)
        return fail(QStringLiteral("the server sent no certificate"));
    QByteArray der(derLength, Qt::Uninitialized);
    // i2d_X509 moves the pointer it is given past the bytes written, so it gets a copy and der
    // keeps its start.
    auto *out = reinterpret_cast<unsigned char *>(der.data());
    i2d_X509(certificate, &out);
    const QString seen = QString::fromLatin1(QCryptographicHash::hash(der, QCryptographicHash::Sha256).toHex());
    // The computed digest is lower-case hex without separators, so the pinned one may differ in
    // letter case but not in form.
    if (seen != fingerprint.toLower())
        return fail(QStringLiteral("certificate fingerprint %1 is not the pinned one").arg(seen));

    // Without a piece size the request goes out as one piece. With 10 bytes and pieces of 4, the
    // loop sends 4, 4 and 2, pausing twice.
    const qint64 piece = options.pieceBytes > 0 ? options.pieceBytes : std::max<qint64>(request.size(), 1);
    for (qint64 at = 0; at < request.size(); at += piece) {
        if (at > 0 && options.pauseMs > 0)
            exchange.sleep(options.pauseMs);
        const char *data = request.constData() + at;
        const size_t size = size_t(std::min(piece, request.size() - at));
        size_t written = 0;
        // data and size stay fixed while drive() repeats the call, as OpenSSL expects a retried
        // write to have the same arguments.
        const Step sent = exchange.drive(ssl.get(), fd.get(), [&]() {
            return SSL_write_ex(ssl.get(), data, size, &written);
        });
        if (sent.result == Step::TimedOut)
            return timedOut();
        if (sent.result == Step::Failed)
            return fail(QStringLiteral("cannot send the request: %1").arg(sent.why()));
    }

    // Any other mode closes just the TCP sending side, without a close_notify, and still leaves
    // the socket readable.
    if (options.halfClose == HalfClose::CloseNotify) {
        // One SSL_shutdown sends close_notify; the reply is read after it
        // (a second call would wait for the server's own close_notify).
        const Step ended = exchange.drive(ssl.get(), fd.get(), [&]() {
            const int result = SSL_shutdown(ssl.get());
            return result == 0 ? 1 : result; // 0: sent, the server's not yet seen
        });
        if (ended.result == Step::TimedOut)
            return timedOut();
        if (ended.result == Step::Failed)
            return fail(QStringLiteral("cannot end the request: %1").arg(ended.why()));
    } else if (::shutdown(fd.get(), SHUT_WR) != 0) {
        return fail(QStringLiteral("cannot end the request: %1").arg(QString::fromLocal8Bit(std::strerror(errno))));
    }

    QByteArray reply;
    for (;;) {
        char buffer[64 * 1024];
        size_t got = 0;
        const Step read = exchange.drive(ssl.get(), fd.get(), [&]() {
            return SSL_read_ex(ssl.get(), buffer, sizeof buffer, &got);
        });
        if (read.result == Step::Done) {
            reply.append(buffer, qsizetype(got));
            continue;
        }
        // A timeout or failure here drops the part of the reply already read.
        if (read.result == Step::TimedOut)
            return timedOut();
        if (read.sslError == SSL_ERROR_ZERO_RETURN) {
            ERR_clear_error();
            return reply; // the server's close_notify, or its bare close
        }
        return fail(QStringLiteral("cannot read the reply: %1").arg(read.why()));
    }
}

// Shorthand that sets the closing mode and timeout and leaves the other options at their defaults.
std::optional<QByteArray> tlsRequest(const QString &host, quint16 port, const QString &fingerprint,
                                     const QByteArray &request, HalfClose mode, int timeoutMs, QString *error)
{
    TlsRequestOptions options;
    options.halfClose = mode;
    options.timeoutMs = timeoutMs;
    return tlsRequest(host, port, fingerprint, request, options, error);
}

} // namespace ombrisca::phonelink
