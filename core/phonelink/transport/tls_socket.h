#pragma once

#include <QString>

struct ssl_st;

// What the TLS request server and its test client share on a raw
// non-blocking socket.
namespace ombrisca::phonelink::transport {

// Puts `ssl` on the non-blocking socket `fd` through a BIO that reads with
// recv() and writes with send(MSG_NOSIGNAL): a write to a peer that has gone
// away fails with EPIPE instead of raising SIGPIPE, which would end the whole
// program (OpenSSL's own socket BIO uses write(), and a library must not
// change the process-wide signal disposition). `fd` stays the caller's to
// close. False when OpenSSL cannot make the BIO.
bool attachSocket(ssl_st *ssl, int fd);

// The text of the oldest OpenSSL error on this thread, else of `savedErrno`
// (as after a reset connection), else `whenNone`; leaves the thread's error
// queue empty for whatever else on the thread uses OpenSSL.
QString sslErrorText(int savedErrno, const QString &whenNone);

// The TLS 1.2 suites the servers accept, in OpenSSL's notation: forward
// secret key exchange (ECDHE) with authenticated encryption (GCM,
// ChaCha20-Poly1305) only. TLS 1.3 suites are all of that kind already.
inline constexpr const char *kTls12Suites = "ECDHE+AESGCM:ECDHE+CHACHA20";

// Whether a suite, by its OpenSSL name, is one of those (a TLS 1.3 suite
// always is).
bool isAcceptedSuite(const QString &name);

} // namespace ombrisca::phonelink::transport
