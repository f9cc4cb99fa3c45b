/*
 * Answers phones that look for this computer over UDP. start() binds the socket and connects it to
 * readPending(), which drains the waiting datagrams and passes them to answer(). That method
 * checks the JSON and asks the validator about the device id and token; a reply carrying the host
 * name goes back to the sender only if both steps pass, otherwise nothing is sent.
 */
#include "core/phonelink/discovery.h"

#include <QNetworkDatagram>
#include <QSysInfo>
#include <QUdpSocket>

#include <nlohmann/json.hpp>

namespace ombrisca::phonelink {

namespace {

// A UDP datagram is at most this long; anything claiming more is dropped.
constexpr qint64 kMaxDatagram = 65'507;

// A missing key and a value that is not a string look the same to the validator: both arrive as
// none.
std::optional<QString> textField(const nlohmann::json &object, const char *key)
{
    const auto it = object.find(key);
    if (it == object.end() || !it->is_string())
        return std::nullopt;
    return QString::fromStdString(it->get<std::string>());
}

} // namespace

DiscoveryListener::DiscoveryListener(Validator isValid, QObject *parent)
    : QObject(parent), m_isValid(std::move(isValid))
{
}

DiscoveryListener::~DiscoveryListener() = default;

bool DiscoveryListener::start(quint16 port)
{
    if (m_socket)
        return true;
    auto *socket = new QUdpSocket(this);
    // The port is ours alone: a phone's ping carries its token, and another
    // program (of any user) sharing the port would receive it.
    if (!socket->bind(QHostAddress::AnyIPv4, port, QAbstractSocket::DontShareAddress)) {
        delete socket;
        return false;
    }
    // Set only after a successful bind, so a failed start() leaves localPort() at 0 and can be
    // tried again.
    m_socket = socket;
    connect(m_socket, &QUdpSocket::readyRead, this, &DiscoveryListener::readPending);
    return true;
}

quint16 DiscoveryListener::localPort() const
{
    return m_socket ? m_socket->localPort() : 0;
}

std::optional<QByteArray> DiscoveryListener::answer(const QByteArray &datagram, const Validator &isValid,
                                                    const QString &hostName)
{
    // With exceptions switched off, malformed input comes back as a discarded value, tested next.
    const auto json = nlohmann::json::parse(datagram.constBegin(), datagram.constEnd(), nullptr, false);
    if (json.is_discarded() || !json.is_object())
        return std::nullopt;
    const auto type = json.find("type");
    if (type == json.end() || !type->is_string() || type->get<std::string>() != "ombrisca_ping")
        return std::nullopt;
    if (!isValid(textField(json, "device_id"), textField(json, "token")))
        return std::nullopt;
    nlohmann::ordered_json pong;
    pong["type"] = "ombrisca_pong";
    pong["deviceName"] = hostName.toStdString();
    return QByteArray::fromStdString(pong.dump());
}

void DiscoveryListener::readPending()
{
    while (m_socket && m_socket->hasPendingDatagrams()) {
        if (m_socket->pendingDatagramSize() > kMaxDatagram) {
            // The read takes the datagram off the queue; without it the loop would meet the same
            // one again and again.
            m_socket->readDatagram(nullptr, 0); // dropped
            continue;
        }
        const QNetworkDatagram datagram = m_socket->receiveDatagram(kMaxDatagram);
        if (!datagram.isValid())
            continue;
        if (const auto pong = answer(datagram.data(), m_isValid, QSysInfo::machineHostName()))
            m_socket->writeDatagram(*pong, datagram.senderAddress(), quint16(datagram.senderPort()));
    }
}

} // namespace ombrisca::phonelink
