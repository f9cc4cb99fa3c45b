// ombrisca-phone-sim: a command-line phone. It speaks to a running Ombrisca
// exactly as the phone app does: pins the PC's certificate by the SHA-256
// fingerprint of the pairing QR code, pairs with the code, keeps its device
// id and token in a state file, and presents them on every later request.
//
//   ombrisca-phone-sim pair STATE PAYLOAD_JSON DEVICE_ID [DEVICE_NAME]
//   ombrisca-phone-sim call STATE METHOD PATH [BODY]      (BODY "@file" reads a file)
//   ombrisca-phone-sim ping STATE UDP_PORT
//   ombrisca-phone-sim bench STATE METHOD PATH COUNT [BODY]
//       COUNT requests one after the other on one keep-alive connection;
//       prints the statuses seen and the requests per second.
//   ombrisca-phone-sim merge STATE BATCH_SIZE REQUEST_FILE
//       sends the merge request of the file (its `files` array cut into
//       batches, every batch but the last with is_last false; the tags and
//       the deletion lists travel with the last) and prints the last reply.
//   ombrisca-phone-sim tcp STATE TCP_PORT COMMAND_JSON [--fin]
//       one command on the upload socket (device id and token added).
//   ombrisca-phone-sim upload STATE TCP_PORT FILE [--folder F] [--name N]
//         [--created-at MS] [--chunk-size BYTES] [--stop-after CHUNKS] [--fin]
//       sends a file: whole, or in chunks after asking check_chunks where to
//       resume; --stop-after ends early, as a phone that loses the network.
//       --fin ends each request with a bare TCP FIN instead of close_notify.
//   ombrisca-phone-sim stress STATE CONNECTIONS SECONDS
//       opens CONNECTIONS connections at once, each sending a request one
//       byte a second; when all are answered, or after SECONDS, prints how
//       each one ended.
//
// BODY "@file" reads a file; "#N" is N bytes of filler.
// Prints the reply's status code on the first line and its body after it.
// Exit code 0 when a reply came (whatever its status), 1 otherwise.

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMap>
#include <QNetworkDatagram>
#include <QSslSocket>
#include <QTimer>
#include <QUdpSocket>
#include <QUrlQuery>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <vector>

#include "core/media/content_hash.h"
#include "tools/phone_client/tls_request_client.h"

namespace {

constexpr int kTimeoutMs = 120'000; // a whole merge of a large catalogue takes a while

struct State
{
    QString host;
    int port = 0;
    QString fingerprint;
    QString deviceId;
    QString token;
};

int fail(const QString &message)
{
    std::fprintf(stderr, "phone-sim: %s\n", qPrintable(message));
    return 1;
}

bool loadState(const QString &path, State &state)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    const QJsonObject o = QJsonDocument::fromJson(file.readAll()).object();
    state = {o.value(QStringLiteral("host")).toString(), o.value(QStringLiteral("port")).toInt(),
             o.value(QStringLiteral("fp")).toString(), o.value(QStringLiteral("device_id")).toString(),
             o.value(QStringLiteral("token")).toString()};
    return !state.host.isEmpty() && state.port > 0;
}

bool saveState(const QString &path, const State &state)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    file.setPermissions(QFile::ReadOwner | QFile::WriteOwner); // holds a token
    const QJsonObject o{{QStringLiteral("host"), state.host}, {QStringLiteral("port"), state.port},
                        {QStringLiteral("fp"), state.fingerprint}, {QStringLiteral("device_id"), state.deviceId},
                        {QStringLiteral("token"), state.token}};
    return file.write(QJsonDocument(o).toJson(QJsonDocument::Compact)) > 0;
}

// The status on one line, then the body as it came (it may be binary).
void printReply(int status, const QByteArray &body)
{
    std::printf("%d\n", status);
    std::fwrite(body.constData(), 1, size_t(body.size()), stdout);
    std::printf("\n");
}

// Checks the argument count and loads the paired state named first.
bool usable(const QStringList &args, int needed, const char *usage, State &state)
{
    if (args.size() < needed) {
        fail(QString::fromLatin1(usage));
        return false;
    }
    if (!loadState(args[0], state)) {
        fail(QStringLiteral("no state in %1: pair first").arg(args[0]));
        return false;
    }
    return true;
}

// Opens a TLS connection and checks that the certificate is the pinned one.
bool connectPinned(QSslSocket &socket, const State &state)
{
    // The certificate is self-signed: it is trusted by its fingerprint only.
    socket.setPeerVerifyMode(QSslSocket::VerifyNone);
    socket.connectToHostEncrypted(state.host, quint16(state.port));
    if (!socket.waitForEncrypted(kTimeoutMs)) {
        fail(QStringLiteral("TLS: %1").arg(socket.errorString()));
        return false;
    }
    const QString seen = QString::fromLatin1(socket.peerCertificate().digest(QCryptographicHash::Sha256).toHex());
    if (seen != state.fingerprint) {
        fail(QStringLiteral("certificate fingerprint %1 is not the paired one").arg(seen));
        return false;
    }
    return true;
}

QByteArray requestBytes(const State &state, const QByteArray &method, const QString &pathAndQuery,
                        const QByteArray &body, bool withToken, bool keepAlive)
{
    QByteArray head = method + ' ' + pathAndQuery.toUtf8() + " HTTP/1.1\r\nHost: " + state.host.toUtf8()
                      + (keepAlive ? "\r\n" : "\r\nConnection: close\r\n")
                      + "Content-Length: " + QByteArray::number(body.size()) + "\r\n";
    if (withToken)
        head += "x-ombrisca-device-id: " + state.deviceId.toUtf8() + "\r\nx-ombrisca-token: " + state.token.toUtf8()
                + "\r\n";
    return head + "\r\n" + body;
}

// Reads one reply (headers and a Content-Length body) from the socket.
// Returns the status, or 0 when none came whole.
int readReply(QSslSocket &socket, QByteArray &pending, QByteArray &replyBody)
{
    qsizetype split = -1;
    qint64 length = 0;
    while (split < 0 || pending.size() < split + 4 + length) {
        if (!socket.waitForReadyRead(kTimeoutMs) && socket.bytesAvailable() == 0) {
            fail(QStringLiteral("no reply"));
            return 0;
        }
        pending += socket.readAll();
        if (split < 0 && (split = pending.indexOf("\r\n\r\n")) >= 0) {
            for (const QByteArray &line : pending.left(split).split('\n'))
                if (line.toLower().startsWith("content-length:"))
                    length = line.mid(15).trimmed().toLongLong();
        }
    }
    if (!pending.startsWith("HTTP/1.1 ")) {
        fail(QStringLiteral("not an HTTP reply"));
        return 0;
    }
    const int status = pending.mid(9, 3).toInt();
    replyBody = pending.mid(split + 4, length);
    pending.remove(0, split + 4 + length);
    return status;
}

// One HTTPS request over a connection whose certificate must match the
// pinned fingerprint. Returns the status, or 0 on any failure.
int request(const State &state, const QByteArray &method, const QString &pathAndQuery, const QByteArray &body,
            bool withToken, QByteArray &replyBody)
{
    QSslSocket socket;
    if (!connectPinned(socket, state))
        return 0;
    // A piece at a time, as a phone streams a large body: the server may
    // answer before the end (a body over its limit), and then the rest is
    // not sent.
    const QByteArray bytes = requestBytes(state, method, pathAndQuery, body, withToken, false);
    constexpr qsizetype kPiece = 1024 * 1024;
    for (qsizetype at = 0; at < bytes.size(); at += kPiece) {
        socket.write(bytes.constData() + at, std::min(kPiece, bytes.size() - at));
        while (socket.bytesToWrite() + socket.encryptedBytesToWrite() > 4 * kPiece && socket.bytesAvailable() == 0
               && socket.waitForBytesWritten(kTimeoutMs)) {
        }
        if (socket.bytesAvailable() > 0 || socket.state() != QAbstractSocket::ConnectedState)
            break;
    }
    QByteArray pending;
    return readReply(socket, pending, replyBody);
}

// "@file" is the file's content, "#N" N bytes of filler, anything else itself.
bool bodyArgument(const QString &arg, QByteArray &body)
{
    if (arg.startsWith(QLatin1Char('@'))) {
        QFile file(arg.mid(1));
        if (!file.open(QIODevice::ReadOnly)) {
            fail(QStringLiteral("cannot read %1").arg(arg.mid(1)));
            return false;
        }
        body = file.readAll();
    } else if (arg.startsWith(QLatin1Char('#'))) {
        body = QByteArray(arg.mid(1).toLongLong(), 'x');
    } else {
        body = arg.toUtf8();
    }
    return true;
}

int pair(const QStringList &args)
{
    if (args.size() < 3)
        return fail(QStringLiteral("pair STATE PAYLOAD_JSON DEVICE_ID [DEVICE_NAME]"));
    const QJsonObject payload = QJsonDocument::fromJson(args[1].toUtf8()).object();
    State state{payload.value(QStringLiteral("ip")).toString(), payload.value(QStringLiteral("port")).toInt(),
                payload.value(QStringLiteral("fp")).toString(), args[2], QString()};
    QUrlQuery query;
    query.addQueryItem(QStringLiteral("code"), payload.value(QStringLiteral("code")).toString());
    query.addQueryItem(QStringLiteral("device_id"), args[2]);
    if (args.size() > 3)
        query.addQueryItem(QStringLiteral("device_name"), args[3]);
    QByteArray body;
    const int status = request(state, "GET", QStringLiteral("/pairing_code?") + query.toString(QUrl::FullyEncoded),
                               {}, false, body);
    if (status == 0)
        return 1;
    std::printf("%d\n%s\n", status, body.constData());
    if (status == 200) {
        state.token = QJsonDocument::fromJson(body).object().value(QStringLiteral("token")).toString();
        if (!saveState(args[0], state))
            return fail(QStringLiteral("cannot write %1").arg(args[0]));
    }
    return 0;
}

int call(const QStringList &args)
{
    State state;
    if (!usable(args, 3, "call STATE METHOD PATH [BODY]", state))
        return 1;
    QByteArray body;
    if (args.size() > 3 && !bodyArgument(args[3], body))
        return 1;
    QByteArray reply;
    const int status = request(state, args[1].toLatin1(), args[2], body, true, reply);
    if (status == 0)
        return 1;
    printReply(status, reply);
    return 0;
}

int ping(const QStringList &args)
{
    State state;
    if (!usable(args, 2, "ping STATE UDP_PORT", state))
        return 1;
    QUdpSocket socket;
    const QJsonObject ping{{QStringLiteral("type"), QStringLiteral("ombrisca_ping")},
                           {QStringLiteral("device_id"), state.deviceId},
                           {QStringLiteral("token"), state.token}};
    socket.writeDatagram(QJsonDocument(ping).toJson(QJsonDocument::Compact), QHostAddress(state.host),
                         quint16(args[1].toUInt()));
    if (!socket.waitForReadyRead(3000))
        return fail(QStringLiteral("no pong"));
    const QNetworkDatagram pong = socket.receiveDatagram();
    std::printf("%s\n", pong.data().constData());
    return 0;
}

int bench(const QStringList &args)
{
    State state;
    if (!usable(args, 4, "bench STATE METHOD PATH COUNT [BODY]", state))
        return 1;
    QByteArray body;
    if (args.size() > 4 && !bodyArgument(args[4], body))
        return 1;
    const int count = args[3].toInt();
    const QByteArray bytes = requestBytes(state, args[1].toLatin1(), args[2], body, true, true);
    QSslSocket socket;
    if (!connectPinned(socket, state))
        return 1;
    QMap<int, int> statuses;
    QByteArray pending, reply;
    QElapsedTimer clock;
    clock.start();
    for (int i = 0; i < count; ++i) {
        socket.write(bytes);
        const int status = readReply(socket, pending, reply);
        if (status == 0)
            return 1;
        ++statuses[status];
    }
    const double seconds = double(clock.nsecsElapsed()) / 1e9;
    for (auto it = statuses.cbegin(); it != statuses.cend(); ++it)
        std::printf("status %d: %d\n", it.key(), it.value());
    std::printf("%d requests in %.3f s: %.1f requests/s\n", count, seconds, count / seconds);
    return 0;
}

int merge(const QStringList &args)
{
    State state;
    if (!usable(args, 3, "merge STATE BATCH_SIZE REQUEST_FILE", state))
        return 1;
    const qsizetype batchSize = std::max(1, args[1].toInt());
    QFile file(args[2]);
    if (!file.open(QIODevice::ReadOnly))
        return fail(QStringLiteral("cannot read %1").arg(args[2]));
    const QJsonObject whole = QJsonDocument::fromJson(file.readAll()).object();
    const QJsonArray files = whole.value(QStringLiteral("files")).toArray();
    const qsizetype batches = std::max<qsizetype>(1, (files.size() + batchSize - 1) / batchSize);
    int status = 0;
    QByteArray reply;
    for (qsizetype b = 0; b < batches; ++b) {
        const bool last = b + 1 == batches;
        QJsonObject batch = last ? whole : QJsonObject{};
        batch.insert(QStringLiteral("device_id"), state.deviceId);
        QJsonArray slice;
        for (qsizetype i = b * batchSize; i < std::min(files.size(), (b + 1) * batchSize); ++i)
            slice.append(files[i]);
        batch.insert(QStringLiteral("files"), slice);
        batch.insert(QStringLiteral("is_last"), last);
        status = request(state, "POST", QStringLiteral("/merge"), QJsonDocument(batch).toJson(QJsonDocument::Compact),
                         true, reply);
        if (status != 200)
            break;
    }
    if (status == 0)
        return 1;
    printReply(status, reply);
    return 0;
}

// One command on the upload socket; prints the reply (or "(no reply)").
// `bytes`, when given, is the file content: it travels as the Base64 text of
// the command's "bytes" key, appended as text rather than through a JSON
// document, which would copy several megabytes of it twice more.
std::optional<QJsonObject> transfer(const State &state, quint16 port, QJsonObject command, bool fin,
                                    const QByteArray &bytes = {})
{
    command.insert(QStringLiteral("device_id"), state.deviceId);
    command.insert(QStringLiteral("token"), state.token);
    QByteArray text = QJsonDocument(command).toJson(QJsonDocument::Compact);
    if (!bytes.isNull()) {
        text.chop(1); // the closing brace
        text += ",\"bytes\":\"" + bytes.toBase64() + "\"}";
    }
    QString error;
    ombrisca::phonelink::TlsRequestOptions options;
    options.halfClose = fin ? ombrisca::phonelink::HalfClose::TcpFin : ombrisca::phonelink::HalfClose::CloseNotify;
    options.timeoutMs = 120'000;
    const auto reply = ombrisca::phonelink::tlsRequest(state.host, port, state.fingerprint, text, options, &error);
    if (!reply) {
        fail(error);
        return std::nullopt;
    }
    std::printf("%s\n", reply->isEmpty() ? "(no reply)" : reply->constData());
    std::fflush(stdout);
    return QJsonDocument::fromJson(*reply).object();
}

QString option(const QStringList &args, const char *name, const QString &fallback = {})
{
    const qsizetype at = args.indexOf(QLatin1String(name));
    return at >= 0 && at + 1 < args.size() ? args[at + 1] : fallback;
}

int tcp(const QStringList &args)
{
    State state;
    if (!usable(args, 3, "tcp STATE TCP_PORT COMMAND_JSON [--fin]", state))
        return 1;
    return transfer(state, quint16(args[1].toUInt()), QJsonDocument::fromJson(args[2].toUtf8()).object(),
                    args.contains(QLatin1String("--fin")))
               ? 0
               : 1;
}

int upload(const QStringList &args)
{
    State state;
    if (!usable(args, 3, "upload STATE TCP_PORT FILE [options]", state))
        return 1;
    const quint16 port = quint16(args[1].toUInt());
    QFile file(args[2]);
    if (!file.open(QIODevice::ReadOnly))
        return fail(QStringLiteral("cannot read %1").arg(args[2]));
    const bool fin = args.contains(QLatin1String("--fin"));
    QString hash;
    try {
        hash = ombrisca::media::quickHashFilePath(args[2]);
    } catch (const std::exception &e) {
        return fail(QString::fromUtf8(e.what()));
    }
    QJsonObject record{{QStringLiteral("id"), hash},
                       {QStringLiteral("name"), option(args, "--name", QFileInfo(args[2]).fileName())},
                       {QStringLiteral("size"), file.size()},
                       {QStringLiteral("folder"), option(args, "--folder", QStringLiteral("Camera"))}};
    if (const QString created = option(args, "--created-at"); !created.isEmpty())
        record.insert(QStringLiteral("created_at"), created.toLongLong());
    const qint64 chunkSize = option(args, "--chunk-size", QStringLiteral("0")).toLongLong();
    if (chunkSize <= 0) {
        const auto reply = transfer(state, port,
                                    {{QStringLiteral("command"), QStringLiteral("send_file")},
                                     {QStringLiteral("file"), record}},
                                    fin, file.readAll());
        return reply && reply->value(QStringLiteral("status")) == QLatin1String("ok") ? 0 : 1;
    }
    const qint64 total = std::max<qint64>(1, (file.size() + chunkSize - 1) / chunkSize);
    const auto resume = transfer(state, port,
                                 {{QStringLiteral("command"), QStringLiteral("check_chunks")},
                                  {QStringLiteral("file"), record},
                                  {QStringLiteral("total_chunks"), total},
                                  {QStringLiteral("chunk_size"), chunkSize}},
                                 fin);
    if (!resume)
        return 1;
    qint64 sent = 0;
    const qint64 stopAfter = option(args, "--stop-after", QStringLiteral("-1")).toLongLong();
    for (qint64 i = resume->value(QStringLiteral("next_chunk")).toInteger(); i < total; ++i) {
        if (stopAfter >= 0 && sent == stopAfter)
            return 0;
        file.seek(i * chunkSize);
        const auto reply = transfer(state, port,
                                    {{QStringLiteral("command"), QStringLiteral("send_file_chunk")},
                                     {QStringLiteral("file"), record},
                                     {QStringLiteral("chunk_index"), i},
                                     {QStringLiteral("total_chunks"), total}},
                                    fin, file.read(chunkSize));
        if (!reply || reply->value(QStringLiteral("status")) != QLatin1String("ok"))
            return 1;
        ++sent;
    }
    return 0;
}

// Many connections at once, each a client that sends one byte a second.
int stress(const QStringList &args)
{
    State state;
    if (!usable(args, 3, "stress STATE CONNECTIONS SECONDS", state))
        return 1;
    const QByteArray bytes = requestBytes(state, "GET", QStringLiteral("/stats"), {}, true, true);
    struct Client
    {
        QSslSocket socket;
        qsizetype sent = 0;
        QByteArray received;
    };
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < args[1].toInt(); ++i) {
        auto client = std::make_unique<Client>();
        client->socket.setPeerVerifyMode(QSslSocket::VerifyNone);
        QObject::connect(&client->socket, &QSslSocket::readyRead, [c = client.get()]() { c->received += c->socket.readAll(); });
        client->socket.connectToHostEncrypted(state.host, quint16(state.port));
        clients.push_back(std::move(client));
    }
    QTimer drip;
    QObject::connect(&drip, &QTimer::timeout, [&]() {
        bool allAnswered = true;
        for (auto &c : clients) {
            allAnswered = allAnswered && c->received.startsWith("HTTP/1.1 ");
            if (c->socket.isEncrypted() && c->sent < bytes.size())
                c->socket.write(bytes.mid(c->sent++, 1));
        }
        if (allAnswered)
            QCoreApplication::quit();
    });
    drip.start(1000);
    QTimer::singleShot(args[2].toInt() * 1000, qApp, &QCoreApplication::quit);
    qApp->exec();
    QMap<QString, int> outcomes;
    for (auto &c : clients) {
        c->received += c->socket.readAll();
        QString outcome;
        if (c->received.startsWith("HTTP/1.1 "))
            outcome = QStringLiteral("answered %1").arg(QString::fromLatin1(c->received.mid(9, 3)));
        else if (c->socket.state() == QAbstractSocket::ConnectedState)
            outcome = c->socket.isEncrypted() ? QStringLiteral("still sending") : QStringLiteral("handshaking");
        else
            outcome = QStringLiteral("closed");
        ++outcomes[outcome];
    }
    for (auto it = outcomes.cbegin(); it != outcomes.cend(); ++it)
        std::printf("%s: %d\n", qPrintable(it.key()), it.value());
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QStringList args = app.arguments().mid(1);
    if (args.isEmpty())
        return fail(QStringLiteral("usage: pair | call | ping | bench | stress | merge | tcp | upload (see the source's head)"));
    const QString command = args.takeFirst();
    if (command == QLatin1String("pair"))
        return pair(args);
    if (command == QLatin1String("call"))
        return call(args);
    if (command == QLatin1String("ping"))
        return ping(args);
    if (command == QLatin1String("bench"))
        return bench(args);
    if (command == QLatin1String("stress"))
        return stress(args);
    if (command == QLatin1String("merge"))
        return merge(args);
    if (command == QLatin1String("tcp"))
        return tcp(args);
    if (command == QLatin1String("upload"))
        return upload(args);
    return fail(QStringLiteral("unknown command %1").arg(command));
}
