#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>
#include <QVariant>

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

// One batch of the phone's side of the merge, read strictly: a missing
// `files` or a key of the wrong type throws std::runtime_error with the
// reason.
struct MergeRequest
{
    struct File
    {
        QString id;
        QString name;
        QVariant size;      // as given; null when absent
        QVariant createdAt; // null when absent
        std::optional<double> lat;
        std::optional<double> lng;
        int mediaType = 4;
        QString path;
        QString folder;
        QString description;
    };
    struct Tag
    {
        QString fileHash;
        QString tag;
    };
    QString deviceId;
    QList<File> files;
    QList<Tag> tags;
    bool isLast = true;
    QStringList deletedIds;
    QStringList deletedEverywhereIds;
    QStringList phoneCopyRemovedIds;
    QList<std::pair<QString, qint64>> otgLastSeen; // serial, time > 0
};
MergeRequest parseMergeBody(const QByteArray &body);

} // namespace ombrisca::phonelink
