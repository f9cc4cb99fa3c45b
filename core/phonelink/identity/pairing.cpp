#include "core/phonelink/identity/pairing.h"

#include <QDateTime>
#include <QDir>
#include <QHostAddress>
#include <QNetworkInterface>

#include <nlohmann/json.hpp>
#include <openssl/rand.h>

#include <algorithm>
#include <stdexcept>

#include "core/base/log_service.h"
#include "core/platform/app_paths.h"
#include "core/platform/platform.h"

namespace ombrisca::phonelink {

namespace {

// A uniform number in [0, bound) from the secure generator.
quint32 secureBelow(quint32 bound)
{
    const quint32 limit = UINT32_MAX - UINT32_MAX % bound; // no modulo bias
    while (true) {
        quint32 value = 0;
        if (RAND_bytes(reinterpret_cast<unsigned char *>(&value), sizeof value) != 1)
            throw std::runtime_error("no secure random source");
        if (value < limit)
            return value % bound;
    }
}

int secondOctet(const QString &address)
{
    bool ok = false;
    const int value = address.section(QLatin1Char('.'), 1, 1).toInt(&ok);
    return ok ? value : 0;
}

// Bridges and links that lead to containers and virtual machines on this PC
// (Docker, libvirt, LXC, VirtualBox, VMware, Hyper-V's default switch, WSL):
// they carry private addresses that no phone can reach.
bool isVirtualBridge(const InterfaceAddresses &interface)
{
    static const QLatin1String prefixes[] = {
        QLatin1String("docker"),  QLatin1String("br-"),     QLatin1String("virbr"),   QLatin1String("veth"),
        QLatin1String("vmnet"),   QLatin1String("vboxnet"), QLatin1String("lxcbr"),   QLatin1String("lxdbr"),
        QLatin1String("podman"),  QLatin1String("cni"),     QLatin1String("flannel"), QLatin1String("cali"),
        QLatin1String("vEthernet (Default Switch)"), QLatin1String("vEthernet (WSL"),
        QLatin1String("VirtualBox Host-Only"),       QLatin1String("VMware Network Adapter"),
    };
    for (const QString &name : {interface.name, interface.humanName}) {
        for (const QLatin1String &prefix : prefixes) {
            if (name.startsWith(prefix, Qt::CaseInsensitive))
                return true;
        }
    }
    return false;
}

// Addresses that never lead anywhere from a phone: loopback, "no address",
// and the self-assigned link-local ones a network card takes when no
// network gave it an address.
bool isUnreachableAddress(const QString &address)
{
    return address.startsWith(QLatin1String("127.")) || address.startsWith(QLatin1String("169.254."))
           || address == QLatin1String("0.0.0.0");
}

// The choice over one group of interfaces (see chooseLocalIp).
std::optional<QString> chooseAmong(const QList<const InterfaceAddresses *> &interfaces)
{
    QStringList candidates;
    std::optional<QString> other;
    for (const InterfaceAddresses *interface : interfaces) {
        for (const QString &address : interface->ipv4) {
            if (isUnreachableAddress(address))
                continue;
            LogService::write(QStringLiteral("OMBRISCA: interface=%1 ip=%2").arg(interface->name, address));
            if (address.startsWith(QLatin1String("192.168.")))
                return address;
            if (address.startsWith(QLatin1String("10.")) || address.startsWith(QLatin1String("172.")))
                candidates << address;
            else if (!other)
                other = address;
        }
    }
    if (candidates.isEmpty())
        return other;
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const QString &a, const QString &b) { return secondOctet(a) > secondOctet(b); });
    return candidates.first();
}

} // namespace

PairingCodes::PairingCodes(Clock clock, QObject *parent) : QObject(parent)
{
    setClock(std::move(clock));
}

void PairingCodes::setClock(Clock clock)
{
    m_clock = clock ? std::move(clock) : Clock([]() { return QDateTime::currentMSecsSinceEpoch(); });
}

QString PairingCodes::generate()
{
    m_code = QString::number(100000 + secureBelow(900000));
    m_expiresAtMs = m_clock() + kValidityMs;
    m_wrong = 0;
    const QString code = *m_code;
    Q_EMIT issued(code);
    return code;
}

qint64 PairingCodes::msLeft(const QString &code) const
{
    if (!m_code || *m_code != code)
        return 0;
    return std::max<qint64>(0, m_expiresAtMs - m_clock());
}

PairingCodes::Presentation PairingCodes::present(const std::optional<QString> &code)
{
    if (!m_code)
        return Presentation::Refused;
    if (code && *code == *m_code && m_clock() < m_expiresAtMs) {
        m_code.reset();
        return Presentation::Accepted;
    }
    if (code && ++m_wrong >= kMaxWrongPresentations) {
        LogService::write(QStringLiteral("[Pairing] troppi codici errati: codice ritirato"));
        m_code.reset();
    }
    return Presentation::Refused;
}

QByteArray pairingPayload(const QString &ip, int port, const QString &code, const QString &fingerprint)
{
    nlohmann::ordered_json payload;
    payload["ip"] = ip.toStdString();
    payload["port"] = port;
    payload["code"] = code.toStdString();
    payload["fp"] = fingerprint.toStdString();
    return QByteArray::fromStdString(payload.dump());
}

std::optional<QString> chooseLocalIp(const QList<InterfaceAddresses> &interfaces)
{
    // A tunnel (a VPN, say) leads only where the phone is unlikely to be:
    // its address is used only when nothing else has one.
    QList<const InterfaceAddresses *> direct, tunnels;
    for (const InterfaceAddresses &interface : interfaces) {
        if (!interface.up || interface.loopback || isVirtualBridge(interface))
            continue;
        (interface.tunnel ? tunnels : direct) << &interface;
    }
    if (const auto address = chooseAmong(direct))
        return address;
    return chooseAmong(tunnels);
}

std::optional<QString> chooseTailscaleIp(const QList<InterfaceAddresses> &interfaces)
{
    for (const InterfaceAddresses &interface : interfaces) {
        if (interface.name.toLower().contains(QLatin1String("tailscale")))
            return interface.ipv4.isEmpty() ? std::nullopt : std::optional<QString>(interface.ipv4.first());
    }
    return std::nullopt;
}

QList<InterfaceAddresses> systemInterfaces()
{
    QList<InterfaceAddresses> list;
    for (const QNetworkInterface &interface : QNetworkInterface::allInterfaces()) {
        const auto flags = interface.flags();
        InterfaceAddresses entry{interface.name(), {}};
        entry.up = flags.testFlag(QNetworkInterface::IsUp) && flags.testFlag(QNetworkInterface::IsRunning);
        entry.loopback = flags.testFlag(QNetworkInterface::IsLoopBack) || interface.type() == QNetworkInterface::Loopback;
        entry.tunnel = flags.testFlag(QNetworkInterface::IsPointToPoint) || interface.type() == QNetworkInterface::Virtual;
        entry.humanName = interface.humanReadableName();
        for (const QNetworkAddressEntry &address : interface.addressEntries()) {
            if (address.ip().protocol() == QAbstractSocket::IPv4Protocol)
                entry.ipv4 << address.ip().toString();
        }
        list << entry;
    }
    return list;
}

std::optional<QString> tailscaleIp()
{
    return chooseTailscaleIp(systemInterfaces());
}

QString pairedSignalPath()
{
    // In the program's own folder: a fixed name in the shared temporary
    // folder could be planted by another user as a link to one of ours.
    return QDir(getAppDataDir()).filePath(QStringLiteral("ombrisca_paired.flag"));
}

} // namespace ombrisca::phonelink
