// The upload benchmark's sender: the commands made by upload_commands.sh,
// read into memory first, then each one over its own TLS connection to
// 127.0.0.1:PORT, ended with close_notify as the phone does, and the reply
// read to the end. One process and one TLS context for all of them, so that
// the sender costs a handshake per chunk and not a program start: it must
// not be what the benchmark measures.
//
//   upload_sender PORT FILE… [--raw]
//       prints the seconds from the first connection to the last reply;
//       exits 1 on the first reply that is not "ok" (--raw: to a receiver
//       that only stores the bytes, no reply looked for)
//
// Built by bench_upload.sh with the system compiler and OpenSSL.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

int fail(const std::string &why)
{
    std::fprintf(stderr, "upload_sender: %s\n", why.c_str());
    ERR_print_errors_fp(stderr);
    return 1;
}

// One command, one reply. Empty optional reply text on failure is told by
// the return value.
bool exchange(SSL_CTX *ctx, int port, const std::string &command, std::string &reply)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(uint16_t(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
    SSL *ssl = ok ? SSL_new(ctx) : nullptr;
    ok = ssl && SSL_set_fd(ssl, fd) == 1 && SSL_connect(ssl) == 1;
    for (size_t sent = 0; ok && sent < command.size();) {
        const int n = SSL_write(ssl, command.data() + sent, int(std::min<size_t>(command.size() - sent, 1 << 20)));
        ok = n > 0;
        sent += ok ? size_t(n) : 0;
    }
    ok = ok && SSL_shutdown(ssl) >= 0;
    reply.clear();
    char buffer[4096];
    for (int n; ok && (n = SSL_read(ssl, buffer, sizeof buffer)) > 0;)
        reply.append(buffer, size_t(n));
    SSL_free(ssl);
    ::close(fd);
    return ok;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 3)
        return fail("usage: upload_sender PORT FILE… [--raw]");
    const int port = std::atoi(argv[1]);
    bool raw = false;
    std::vector<std::string> commands;
    for (int i = 2; i < argc; ++i) {
        if (std::strcmp(argv[i], "--raw") == 0) {
            raw = true;
            continue;
        }
        std::ifstream in(argv[i], std::ios::binary);
        if (!in)
            return fail(std::string("cannot read ") + argv[i]);
        commands.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    SSL_CTX *ctx = SSL_CTX_new(TLS_client_method());
    if (!ctx)
        return fail("no TLS context");
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr); // loopback, the program's own certificate
    // The key exchange the phone offers: Android's TLS stack puts X25519
    // first, then P-256 and P-384. The system's own default may put a curve
    // first that costs ten times as much on both ends of every handshake.
    if (SSL_CTX_set1_groups_list(ctx, "X25519:P-256:P-384") != 1)
        return fail("cannot set the key exchange groups");
    const auto start = std::chrono::steady_clock::now();
    std::string reply;
    for (size_t i = 0; i < commands.size(); ++i) {
        if (!exchange(ctx, port, commands[i], reply) && !raw)
            return fail("command " + std::to_string(i) + " got no reply");
        if (!raw && reply.rfind("{\"status\":\"ok\"", 0) != 0)
            return fail("command " + std::to_string(i) + ": " + reply);
    }
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    std::printf("%.6f\n", took.count());
    SSL_CTX_free(ctx);
    return 0;
}
