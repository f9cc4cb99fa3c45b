/*
 * Keeps the list of paired phones in memory and mirrors it in trusted_devices.json. load fills the
 * list, pair adds or replaces an entry and saves at once, and isValid checks a device and token
 * against it. Only the SHA-256 of a token is kept, so the token itself leaves pair once, as its
 * return value.
 */
#include "core/phonelink/identity/trusted_devices.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include "core/base/atomic_file.h"

#include <nlohmann/json.hpp>
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace ombrisca::phonelink {

namespace {

// A missing key and a null both give none. Any other non-string throws, which makes load stop
// reading there.
std::optional<QString> textOf(const nlohmann::json &object, const char *key)
{
    const auto it = object.find(key);
    if (it == object.end() || it->is_null())
        return std::nullopt;
    if (!it->is_string())
        throw std::invalid_argument(key);
    return QString::fromStdString(it->get<std::string>());
}

} // namespace

// pair and isValid both go through this, so a change to the hash or its lowercase hex form would
// invalidate the tokens already stored.
QString TrustedDevicesStore::hash(const QString &text)
{
    return QString::fromLatin1(QCryptographicHash::hash(text.toUtf8(), QCryptographicHash::Sha256).toHex());
}

TrustedDevicesStore TrustedDevicesStore::load(const QString &appDataDir)
{
    // The path is set before the file is opened, so that a store with no file yet can still save
    // its first pairing.
    TrustedDevicesStore store;
    store.m_path = QDir(appDataDir).filePath(QStringLiteral("trusted_devices.json"));
    QFile file(store.m_path);
    if (!file.open(QIODevice::ReadOnly))
        return store;
    try {
        const QByteArray text = file.readAll();
        const auto json = nlohmann::json::parse(text.constBegin(), text.constEnd());
        const auto devices = json.at("devices");
        if (!devices.is_array())
            return store; // null reads as no devices; anything else cannot be read

        for (const auto &element : devices) {
            const auto id = textOf(element, "deviceId");
            const auto tokenHash = textOf(element, "tokenHash");
            // An entry without an id or hash ends the reading; the devices before it are kept.
            if (!id || !tokenHash)
                break;
            TrustedDevice device{*id, textOf(element, "deviceName").value_or(QString()), *tokenHash, 0};
            // Fractional times are rounded down, 1.9 to 1; a missing or non-numeric one leaves 0.
            if (const auto at = element.find("pairedAt"); at != element.end() && at->is_number())
                device.pairedAt = at->is_number_integer() ? at->get<qint64>() : qint64(std::floor(at->get<double>()));
            // Keeps one entry per deviceId: a later duplicate takes over the earlier one's place
            // in the list.
            const auto same = std::find_if(store.m_devices.begin(), store.m_devices.end(),
                                           [&](const TrustedDevice &d) { return d.deviceId == device.deviceId; });
            if (same != store.m_devices.end())
                *same = device;
            else
                store.m_devices.append(device);
        }
    } catch (const std::exception &) {
        // What was read before the damage stays; the rest is dropped at the
        // next pairing.
    }
    return store;
}

// Returns a new token of 64 hex digits, made from 32 random bytes. Throws when there is no
// randomness or the list cannot be saved.
QString TrustedDevicesStore::pair(const QString &deviceId, const QString &deviceName)
{
    unsigned char bytes[32];
    if (RAND_bytes(bytes, sizeof bytes) != 1)
        throw std::runtime_error("no secure random source");
    const QString token = QString::fromLatin1(QByteArray(reinterpret_cast<const char *>(bytes), sizeof bytes).toHex());
    // Wipes the raw bytes in a way the compiler may not drop as a dead store.
    OPENSSL_cleanse(bytes, sizeof bytes);

    const TrustedDevice device{deviceId, deviceName, hash(token), QDateTime::currentMSecsSinceEpoch()};
    // Kept for the rollback below; QList shares its data until one of the two changes, so the copy
    // is cheap.
    const QList<TrustedDevice> before = m_devices;
    const auto same = std::find_if(m_devices.begin(), m_devices.end(),
                                   [&](const TrustedDevice &d) { return d.deviceId == deviceId; });
    // Pairing a known device again overwrites its hash, so its former token stops being valid.
    if (same != m_devices.end())
        *same = device;
    else
        m_devices.append(device);
    try {
        save();
    } catch (...) {
        // Puts the old list back when saving fails, so that memory does not accept a device whose
        // token was never handed out, nor lose the earlier token of one paired before.
        m_devices = before;
        throw;
    }
    return token;
}

bool TrustedDevicesStore::isValid(const std::optional<QString> &deviceId, const std::optional<QString> &token) const
{
    if (!deviceId || !token || deviceId->isEmpty() || token->isEmpty())
        return false;
    const auto device = std::find_if(m_devices.cbegin(), m_devices.cend(),
                                     [&](const TrustedDevice &d) { return d.deviceId == *deviceId; });
    if (device == m_devices.cend())
        return false;
    const QByteArray expected = device->tokenHash.toLatin1();
    const QByteArray given = hash(*token).toLatin1();
    // CRYPTO_memcmp takes the same time wherever the bytes differ, but needs equal lengths, so the
    // sizes are compared first; a stored hash of another length is refused.
    return expected.size() == given.size() && CRYPTO_memcmp(expected.constData(), given.constData(), size_t(given.size())) == 0;
}

void TrustedDevicesStore::save() const
{
    // ordered_json writes the keys in the order they are set; an empty list is still written as an
    // array, which load expects.
    nlohmann::ordered_json devices = nlohmann::ordered_json::array();
    for (const TrustedDevice &device : m_devices) {
        nlohmann::ordered_json object;
        object["deviceId"] = device.deviceId.toStdString();
        object["deviceName"] = device.deviceName.toStdString();
        object["tokenHash"] = device.tokenHash.toStdString();
        object["pairedAt"] = device.pairedAt;
        devices.push_back(std::move(object));
    }
    nlohmann::ordered_json root;
    root["devices"] = std::move(devices);
    const std::string text = root.dump();

    QDir().mkpath(QFileInfo(m_path).absolutePath());
    // The whole list is rewritten each time, readable by its owner only. The exception on failure
    // is what triggers the rollback in pair.
    if (!writeFileAtomically(m_path, QByteArray::fromStdString(text), QFileDevice::ReadOwner | QFileDevice::WriteOwner)
             .isEmpty())
        throw std::runtime_error("cannot write trusted_devices.json");
}

} // namespace ombrisca::phonelink
