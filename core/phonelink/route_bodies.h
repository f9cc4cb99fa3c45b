#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

namespace ombrisca::phonelink {

// What the phone's JSON bodies say, read strictly: each parser throws on a
// body it cannot read, and its route answers with its fallback reply. Safe
// on any bytes and any thread.

struct NeededRequest
{
    QString deviceId; // "__none__" when absent
    QStringList ids;  // the `id` of each element of `files`, in order
};
NeededRequest parseNeededBody(const QByteArray &body);

struct OtgKey
{
    QString serial;
    QString keyB64;
};
// Every element of `keys`; absent texts read as "".
QList<OtgKey> parseOtgKeysBody(const QByteArray &body);

// The `device_name` of an /update_device body, when it is a text.
std::optional<QString> parseDeviceNameBody(const QByteArray &body);

} // namespace ombrisca::phonelink
