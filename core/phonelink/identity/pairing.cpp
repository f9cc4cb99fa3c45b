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

} // namespace

PairingCodes::PairingCodes(Clock clock)
    : m_clock(clock ? std::move(clock) : Clock([]() { return QDateTime::currentMSecsSinceEpoch(); }))
{
}

QString PairingCodes::generate()
{
    m_code = QString::number(100000 + secureBelow(900000));
    m_expiresAtMs = m_clock() + kValidityMs;
    m_wrong = 0;
    return *m_code;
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

QString chooseLocalIp(const QList<InterfaceAddresses> &interfaces)
{
    QStringList candidates;
    for (const InterfaceAddresses &interface : interfaces) {
        for (const QString &address : interface.ipv4) {
            if (address.startsWith(QLatin1String("127.")))
                continue;
            LogService::write(QStringLiteral("OMBRISCA: interface=%1 ip=%2").arg(interface.name, address));
            if (address.startsWith(QLatin1String("192.168.")))
                return address;
            if (address.startsWith(QLatin1String("10.")) || address.startsWith(QLatin1String("172.")))
                candidates << address;
        }
    }
    if (candidates.isEmpty())
        return QStringLiteral("127.0.0.1");
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const QString &a, const QString &b) { return secondOctet(a) > secondOctet(b); });
    return candidates.first();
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
        InterfaceAddresses entry{interface.name(), {}};
        for (const QNetworkAddressEntry &address : interface.addressEntries()) {
            if (address.ip().protocol() == QAbstractSocket::IPv4Protocol)
                entry.ipv4 << address.ip().toString();
        }
        list << entry;
    }
    return list;
}

QString localIp()
{
    return chooseLocalIp(systemInterfaces());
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
