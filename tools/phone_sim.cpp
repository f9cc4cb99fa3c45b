// ombrisca-phone-sim: a command-line phone. It speaks to a running Ombrisca
// exactly as the phone app does: pins the PC's certificate by the SHA-256
// fingerprint of the pairing QR code, pairs with the code, keeps its device
// id and token in a state file, and presents them on every later request.
//
//   ombrisca-phone-sim pair STATE PAYLOAD_JSON DEVICE_ID [DEVICE_NAME]
//   ombrisca-phone-sim call STATE METHOD PATH [BODY]      (BODY "@file" reads a file)
//   ombrisca-phone-sim ping STATE UDP_PORT
//
// Prints the reply's status code on the first line and its body after it.
// Exit code 0 when a reply came (whatever its status), 1 otherwise.

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkDatagram>
#include <QSslSocket>
#include <QUdpSocket>
#include <QUrlQuery>

#include <cstdio>

namespace {

constexpr int kTimeoutMs = 15'000;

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

// One HTTPS request over a connection whose certificate must match the
// pinned fingerprint. Returns the status, or 0 on any failure.
int request(const State &state, const QByteArray &method, const QString &pathAndQuery, const QByteArray &body,
            bool withToken, QByteArray &replyBody)
{
    QSslSocket socket;
    // The certificate is self-signed: it is trusted by its fingerprint only.
    socket.setPeerVerifyMode(QSslSocket::VerifyNone);
    socket.connectToHostEncrypted(state.host, quint16(state.port));
    if (!socket.waitForEncrypted(kTimeoutMs)) {
        fail(QStringLiteral("TLS: %1").arg(socket.errorString()));
        return 0;
    }
    const QString seen = QString::fromLatin1(socket.peerCertificate().digest(QCryptographicHash::Sha256).toHex());
    if (seen != state.fingerprint) {
        fail(QStringLiteral("certificate fingerprint %1 is not the paired one").arg(seen));
        return 0;
    }
    QByteArray head = method + ' ' + pathAndQuery.toUtf8() + " HTTP/1.1\r\nHost: " + state.host.toUtf8()
                      + "\r\nConnection: close\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\n";
    if (withToken)
        head += "x-ombrisca-device-id: " + state.deviceId.toUtf8() + "\r\nx-ombrisca-token: " + state.token.toUtf8()
                + "\r\n";
    socket.write(head + "\r\n" + body);
    QByteArray reply;
    while (socket.state() == QAbstractSocket::ConnectedState && socket.waitForReadyRead(kTimeoutMs))
        reply += socket.readAll();
    reply += socket.readAll();
    const qsizetype split = reply.indexOf("\r\n\r\n");
    if (split < 0 || !reply.startsWith("HTTP/1.1 ")) {
        fail(QStringLiteral("no reply"));
        return 0;
    }
    replyBody = reply.mid(split + 4);
    return reply.mid(9, 3).toInt();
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
    if (args.size() < 3)
        return fail(QStringLiteral("call STATE METHOD PATH [BODY]"));
    State state;
    if (!loadState(args[0], state))
        return fail(QStringLiteral("no state in %1: pair first").arg(args[0]));
    QByteArray body;
    if (args.size() > 3) {
        if (args[3].startsWith(QLatin1Char('@'))) {
            QFile file(args[3].mid(1));
            if (!file.open(QIODevice::ReadOnly))
                return fail(QStringLiteral("cannot read %1").arg(args[3].mid(1)));
            body = file.readAll();
        } else {
            body = args[3].toUtf8();
        }
    }
    QByteArray reply;
    const int status = request(state, args[1].toLatin1(), args[2], body, true, reply);
    if (status == 0)
        return 1;
    std::printf("%d\n%s\n", status, reply.constData());
    return 0;
}

int ping(const QStringList &args)
{
    if (args.size() < 2)
        return fail(QStringLiteral("ping STATE UDP_PORT"));
    State state;
    if (!loadState(args[0], state))
        return fail(QStringLiteral("no state in %1: pair first").arg(args[0]));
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

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QStringList args = app.arguments().mid(1);
    if (args.isEmpty())
        return fail(QStringLiteral("usage: pair | call | ping (see the source's head)"));
    const QString command = args.takeFirst();
    if (command == QLatin1String("pair"))
        return pair(args);
    if (command == QLatin1String("call"))
        return call(args);
    if (command == QLatin1String("ping"))
        return ping(args);
    return fail(QStringLiteral("unknown command %1").arg(command));
}
