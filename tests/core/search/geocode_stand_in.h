#pragma once

#include <QByteArray>
#include <QHash>
#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QTcpServer>
#include <QTcpSocket>

#include <functional>
#include <memory>

namespace ombrisca::test {

// A key of the form the service hands out.
inline const QString kKey = QStringLiteral("0123456789abcdef0123456789abcdef");

// A stand-in for the geocoding service: a plain HTTP server on the loopback
// address of this thread's event loop. Each request is recorded; `respond`
// writes the answer (by default `answer`, then the connection closes).
class GeocodeStandIn : public QObject
{
public:
    struct Request
    {
        QByteArray method;
        QByteArray target; // path and query, as sent
        QHash<QByteArray, QByteArray> headers; // names lower-cased
    };

    GeocodeStandIn()
    {
        m_server.listen(QHostAddress::LocalHost, 0);
        connect(&m_server, &QTcpServer::newConnection, this, [this]() {
            while (QTcpSocket *socket = m_server.nextPendingConnection())
                accept(socket);
        });
    }

    QString baseUrl() const { return QStringLiteral("http://127.0.0.1:%1").arg(m_server.serverPort()); }

    static QByteArray response(int status, const QByteArray &body, const QByteArray &contentType = "application/json")
    {
        return "HTTP/1.1 " + QByteArray::number(status) + " X\r\nContent-Type: " + contentType
               + "\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    }
    // One answer that lists one place with these properties (JSON text).
    static QByteArray placeAnswer(const QByteArray &properties)
    {
        return response(200, R"({"type":"FeatureCollection","features":[{"type":"Feature","properties":)" + properties
                                 + "}]}");
    }

    QByteArray answer = response(200, R"({"features":[]})");
    std::function<void(QTcpSocket *socket, const Request &request)> respond;
    QList<Request> requests;

private:
    void accept(QTcpSocket *socket)
    {
        connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        auto received = std::make_shared<QByteArray>();
        auto answered = std::make_shared<bool>(false);
        connect(socket, &QTcpSocket::readyRead, this, [this, socket, received, answered]() {
            *received += socket->readAll();
            const qsizetype end = received->indexOf("\r\n\r\n");
            if (*answered || end < 0)
                return;
            *answered = true;
            Request request;
            const QList<QByteArray> lines = received->left(end).split('\n');
            const QList<QByteArray> first = lines.value(0).trimmed().split(' ');
            request.method = first.value(0);
            request.target = first.value(1);
            for (qsizetype i = 1; i < lines.size(); ++i) {
                const qsizetype colon = lines[i].indexOf(':');
                if (colon > 0)
                    request.headers.insert(lines[i].left(colon).trimmed().toLower(), lines[i].mid(colon + 1).trimmed());
            }
            requests << request;
            if (respond) {
                respond(socket, request);
            } else {
                socket->write(answer);
                socket->disconnectFromHost();
            }
        });
    }

    QTcpServer m_server;
};

} // namespace ombrisca::test
