#pragma once

#include <QByteArray>
#include <QObject>

#include <functional>
#include <optional>

class QUdpSocket;

namespace ombrisca::phonelink {

class TrustedDevicesStore;

// Lets a paired phone find the PC on the local network: a UDP ping holding
// {"type":"ombrisca_ping","device_id":…,"token":…} gets a pong
// {"type":"ombrisca_pong","deviceName":<host name>} back to its sender, and
// only when the device and token are valid; anything else gets silence.
class DiscoveryListener : public QObject
{
    Q_OBJECT
public:
    static constexpr quint16 kPort = 54321;

    // `isValid(deviceId, token)` is asked for every well-formed ping.
    using Validator = std::function<bool(const std::optional<QString> &, const std::optional<QString> &)>;

    explicit DiscoveryListener(Validator isValid, QObject *parent = nullptr);
    ~DiscoveryListener() override;

    // Binds all IPv4 addresses (address reuse allowed, no port sharing);
    // false, silently, when the port cannot be had. Port 0 picks a free one.
    bool start(quint16 port);
    quint16 localPort() const;

    // The answer to one datagram, or none. Safe on any bytes.
    static std::optional<QByteArray> answer(const QByteArray &datagram, const Validator &isValid,
                                            const QString &hostName);

private:
    void readPending();

    Validator m_isValid;
    QUdpSocket *m_socket = nullptr;
};

} // namespace ombrisca::phonelink
