#pragma once

#include <QByteArray>
#include <QString>

#include <optional>


namespace ombrisca::phonelink {

// How the phone ends its sending direction once the request is out.
enum class HalfClose {
    CloseNotify, // a TLS close_notify, the socket still open for the reply
    TcpFin,      // shutdown(SHUT_WR) alone, with no close_notify first
};

enum class TlsVersion { Any, Tls12, Tls13 };

struct TlsRequestOptions
{
    HalfClose halfClose = HalfClose::CloseNotify;
    int timeoutMs = 30'000; // the whole exchange, connection to last byte
    TlsVersion version = TlsVersion::Any;
    // A slow phone link: the request goes out in pieces of pieceBytes with
    // pauseMs between two of them. 0 sends it in one go.
    qint64 pieceBytes = 0;
    int pauseMs = 0;
};

// One request the way the phone sends it: connects, checks that the server
// certificate's SHA-256 (of its DER, lowercase hex) is `fingerprint` — the
// certificate is self-signed and pinned, nothing else about it is checked —
// writes `request`, ends its sending direction, and reads the reply until the
// server closes. Returns the reply (empty when the server closed without
// one), or none with `error` set when the connection, the TLS handshake or
// the pinning fails or the time runs out.
//
// Blocking, with no Qt event loop: callable from any thread.
std::optional<QByteArray> tlsRequest(const QString &host, quint16 port, const QString &fingerprint,
                                     const QByteArray &request, const TlsRequestOptions &options,
                                     QString *error = nullptr);

std::optional<QByteArray> tlsRequest(const QString &host, quint16 port, const QString &fingerprint,
                                     const QByteArray &request, HalfClose mode, int timeoutMs,
                                     QString *error = nullptr);

} // namespace ombrisca::phonelink
