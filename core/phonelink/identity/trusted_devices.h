#pragma once

#include <QList>
#include <QString>

#include <optional>

namespace ombrisca::phonelink {

// One paired phone. Its token is never kept, only the token's hash.
struct TrustedDevice
{
    QString deviceId;
    QString deviceName;
    QString tokenHash; // SHA-256 of the token's UTF-8 bytes, lowercase hex
    qint64 pairedAt = 0; // ms since the epoch
};

// The paired phones, in the order they were first paired, persisted whole in
// "trusted_devices.json" in the application-data folder. Main thread only.
class TrustedDevicesStore
{
public:
    // Never fails: a missing file is an empty store; reading stops, without a
    // message, at the first thing it cannot understand, keeping what came
    // before it (the next pairing rewrites the file from memory).
    static TrustedDevicesStore load(const QString &appDataDir);

    // A new token for the device (32 random bytes as 64 hex digits),
    // recorded by its hash under the device id (replacing an earlier pairing
    // of that id in its place) and written to the file before returning.
    // Throws std::runtime_error when the file cannot be written; the
    // device is then not paired.
    QString pair(const QString &deviceId, const QString &deviceName);

    // True only for a known device presenting the token it was given. The
    // hashes are compared in constant time.
    bool isValid(const std::optional<QString> &deviceId, const std::optional<QString> &token) const;

    static QString hash(const QString &text);

    const QList<TrustedDevice> &devices() const { return m_devices; }
    QString path() const { return m_path; }
    bool isEmpty() const { return m_devices.isEmpty(); }

private:
    void save() const;

    QString m_path;
    QList<TrustedDevice> m_devices;
};

} // namespace ombrisca::phonelink
