#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

namespace ombrisca::phonelink {

// The short-lived six-digit code a phone presents to be paired: one pending
// at a time, valid for five minutes, spent by its first right presentation,
// and withdrawn after ten wrong ones (six digits are otherwise within reach
// of a guesser on the same network in five minutes). Never logged.
class PairingCodes
{
public:
    static constexpr qint64 kValidityMs = 300'000;
    static constexpr int kMaxWrongPresentations = 10;

    using Clock = std::function<qint64()>; // ms since the epoch

    explicit PairingCodes(Clock clock = {});

    // A new pending code (100000–999999, from a secure random source),
    // replacing any earlier one.
    QString generate();

    enum class Presentation { Accepted, Refused };
    // Accepted only for the pending code before its expiry; that spends it.
    // A wrong code counts towards the withdrawal of the pending one.
    Presentation present(const std::optional<QString> &code);

    bool hasPending() const { return m_code.has_value(); }

private:
    Clock m_clock;
    std::optional<QString> m_code;
    qint64 m_expiresAtMs = 0;
    int m_wrong = 0;
};

// The QR code's text: {"ip":…,"port":…,"code":…,"fp":…} in that order.
QByteArray pairingPayload(const QString &ip, int port, const QString &code, const QString &fingerprint);

// One network interface as the address choice sees it.
struct InterfaceAddresses
{
    QString name;
    QStringList ipv4; // in the system's order, loopback included
};

// The address the phone is told to reach: the first 192.168.x.x, else the
// 10.x / 172.x candidate with the highest second octet (first seen on a
// tie), else "127.0.0.1". Each address looked at is logged.
QString chooseLocalIp(const QList<InterfaceAddresses> &interfaces);
// The first IPv4 address of the first interface named like "tailscale".
std::optional<QString> chooseTailscaleIp(const QList<InterfaceAddresses> &interfaces);

// The same over the machine's own interfaces.
QList<InterfaceAddresses> systemInterfaces();
QString localIp();
std::optional<QString> tailscaleIp();

// "ombrisca_paired.flag" in the temporary folder: its appearance tells the
// pairing dialog that a phone presented the right code.
QString pairedSignalPath();

} // namespace ombrisca::phonelink
