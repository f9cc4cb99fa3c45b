#pragma once

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

namespace ombrisca::phonelink {

// The short-lived six-digit code a phone presents to be paired: one pending
// at a time, valid for five minutes, spent by its first right presentation,
// and withdrawn after ten wrong ones (six digits are otherwise within reach
// of a guesser on the same network in five minutes). Never logged.
class PairingCodes : public QObject
{
    Q_OBJECT
public:
    static constexpr qint64 kValidityMs = 300'000;
    static constexpr int kMaxWrongPresentations = 10;

    using Clock = std::function<qint64()>; // ms since the epoch

    explicit PairingCodes(Clock clock = {}, QObject *parent = nullptr);
    void setClock(Clock clock);

    // A new pending code (100000–999999, from a secure random source),
    // replacing any earlier one. Announced by issued().
    QString generate();

    enum class Presentation { Accepted, Refused };
    // Accepted only for the pending code before its expiry; that spends it.
    // A wrong code counts towards the withdrawal of the pending one.
    Presentation present(const std::optional<QString> &code);

    bool hasPending() const { return m_code.has_value(); }
    // How long `code` can still be presented: 0 once it has expired, been
    // spent, withdrawn or replaced.
    qint64 msLeft(const QString &code) const;

Q_SIGNALS:
    // A new code is pending, whoever asked for it (the pairing dialog, or a
    // paired phone through the API): an open dialog shows it instead.
    void issued(const QString &code);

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
    bool up = true;
    bool loopback = false;
    bool tunnel = false;    // a point-to-point link such as a VPN
    QString humanName = {}; // the name the system shows the user, where it differs
};

// The address the phone is told to reach, among the interfaces that are up
// and are neither loopback nor a bridge for containers or virtual machines:
// the first 192.168.x.x, else the 10.x / 172.x address with the highest
// second octet (first seen on a tie), else the first other address.
// Tunnels count only when no other interface has an address. None when
// this PC has no network a phone could reach. Each address looked at is
// logged.
std::optional<QString> chooseLocalIp(const QList<InterfaceAddresses> &interfaces);
// The first IPv4 address of the first interface named like "tailscale".
std::optional<QString> chooseTailscaleIp(const QList<InterfaceAddresses> &interfaces);

// The machine's own interfaces, and the Tailscale address among them.
QList<InterfaceAddresses> systemInterfaces();
std::optional<QString> tailscaleIp();

// "ombrisca_paired.flag" in the temporary folder: its appearance tells the
// pairing dialog that a phone presented the right code.
QString pairedSignalPath();

} // namespace ombrisca::phonelink
