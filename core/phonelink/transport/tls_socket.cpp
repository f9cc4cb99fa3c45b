/*
 * Connects OpenSSL to a raw non-blocking socket through a custom BIO and turns its failures into
 * text. attachSocket gives an SSL object one BIO whose state is a SocketBio: the descriptor and an
 * end-of-stream flag. OpenSSL then calls the read, write and control callbacks, which report "try
 * again later" through the BIO's retry flags. A separate check recognises accepted cipher suites
 * by name.
 */
#include "core/phonelink/transport/tls_socket.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <cerrno>
#include <cstring>

#include <sys/socket.h>

namespace ombrisca::phonelink::transport {

QString sslErrorText(int savedErrno, const QString &whenNone)
{
    // The error is taken first and the rest cleared after, so only the oldest one is reported and
    // none is left to confuse a later OpenSSL call on this thread.
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code != 0) {
        char text[256];
        ERR_error_string_n(code, text, sizeof text);
        return QString::fromLatin1(text);
    }
    if (savedErrno != 0)
        return QString::fromLocal8Bit(std::strerror(savedErrno));
    return whenNone;
}

namespace {

struct SocketBio
{
    int fd = -1;
    bool eof = false;
};

SocketBio *socketOf(BIO *bio)
{
    return static_cast<SocketBio *>(BIO_get_data(bio));
}

// EINTR counts as a retry too: an interrupted call moved no data and the connection is still good.
bool wouldBlock(int error)
{
    return error == EAGAIN || error == EWOULDBLOCK || error == EINTR;
}

int bioRead(BIO *bio, char *data, size_t size, size_t *done)
{
    // Flags left from an earlier call would make a real error or an end of stream look like a
    // pending retry.
    BIO_clear_retry_flags(bio);
    SocketBio *socket = socketOf(bio);
    const ssize_t n = ::recv(socket->fd, data, size, 0);
    if (n > 0) {
        *done = size_t(n);
        return 1;
    }
    *done = 0;
    if (n == 0)
        socket->eof = true; // told to OpenSSL through BIO_CTRL_EOF
    else if (wouldBlock(errno))
        BIO_set_retry_read(bio);
    return 0;
}

int bioWrite(BIO *bio, const char *data, size_t size, size_t *done)
{
    BIO_clear_retry_flags(bio);
    const ssize_t n = ::send(socketOf(bio)->fd, data, size, MSG_NOSIGNAL);
    if (n >= 0) {
        *done = size_t(n);
        return 1;
    }
    *done = 0;
    if (wouldBlock(errno))
        BIO_set_retry_write(bio);
    return 0;
}

long bioControl(BIO *bio, int command, long, void *)
{
    switch (command) {
    case BIO_CTRL_FLUSH:
        return 1; // nothing is held back here
    case BIO_CTRL_EOF:
        // OpenSSL asks this after a read of 0 bytes: only a real end of the
        // stream, not a pending retry, may count as the peer's end (and, with
        // SSL_OP_IGNORE_UNEXPECTED_EOF, as a clean one).
        return socketOf(bio)->eof ? 1 : 0;
    default:
        return 0;
    }
}

int bioCreate(BIO *bio)
{
    BIO_set_data(bio, new SocketBio);
    BIO_set_init(bio, 1);
    return 1;
}

int bioDestroy(BIO *bio)
{
    delete socketOf(bio);
    BIO_set_data(bio, nullptr);
    return 1;
}

const BIO_METHOD *socketMethod()
{
    // Made once and kept for the life of the process.
    static const BIO_METHOD *method = []() -> BIO_METHOD * {
        BIO_METHOD *m = BIO_meth_new(BIO_TYPE_SOURCE_SINK | BIO_get_new_index(), "ombrisca socket");
        if (!m)
            return nullptr;
        BIO_meth_set_read_ex(m, bioRead);
        BIO_meth_set_write_ex(m, bioWrite);
        BIO_meth_set_ctrl(m, bioControl);
        BIO_meth_set_create(m, bioCreate);
        BIO_meth_set_destroy(m, bioDestroy);
        return m;
    }();
    return method;
}

} // namespace

bool attachSocket(ssl_st *ssl, int fd)
{
    const BIO_METHOD *method = socketMethod();
    BIO *bio = method ? BIO_new(method) : nullptr;
    if (!bio)
        return false;
    // The descriptor must be set before any I/O, since a new SocketBio starts at -1.
    socketOf(bio)->fd = fd;
    SSL_set_bio(ssl, bio, bio); // the SSL owns it from here
    return true;
}

bool isAcceptedSuite(const QString &name)
{
    if (name.startsWith(QLatin1String("TLS_")))
        return true;
    // ECDHE-RSA-AES128-GCM-SHA256 passes, while ECDHE-RSA-AES128-SHA256, which uses CBC, does not.
    return name.startsWith(QLatin1String("ECDHE-"))
           && (name.contains(QLatin1String("-GCM-")) || name.contains(QLatin1String("CHACHA20")));
}

} // namespace ombrisca::phonelink::transport
