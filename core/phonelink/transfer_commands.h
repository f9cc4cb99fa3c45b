#pragma once

#include <QByteArray>
#include <QSet>
#include <QString>

#include <qcoro/qcorotask.h>

#include <nlohmann/json_fwd.hpp>

#include <optional>

namespace ombrisca {
class Ombrisca;
}

namespace ombrisca::phonelink {

// What the phone says about a file it uploads.
struct UploadRecord
{
    QString id; // content hash
    QString name;
    std::optional<qint64> size;
    qint64 createdAt = 0; // ms since the epoch; 0 = unknown
    std::optional<double> lat;
    std::optional<double> lng;
    QString folder;
    QString label = QStringLiteral("photo"); // "photo", "video", "audio", "document", or the phone's own text
    bool isVideoRoot = false;
};

// Reads the `file` object of a command; missing or mistyped keys keep their
// defaults, so a record is always usable as far as it goes.
UploadRecord parseUploadRecord(const nlohmann::json &file);

// The phone's folder names WhatsApp: the app keeps its own copies, which are
// not taken.
bool isWhatsAppRecord(const UploadRecord &record);

// Where a received file goes under `base` (the user's profile folder):
// Pictures/<folder>, Pictures/DCIM/Camera/<year>, Videos/<folder>, Music or
// Documents by its type. None when the name or the folder would lead
// outside `base` (an empty, "." or ".." name, a name with a separator, a
// folder that is absolute, names a drive or has a ".." part). The year is
// that of `createdAt` in local time, or `currentYear` when it is unknown.
std::optional<QString> uploadDestination(const QString &base, const UploadRecord &record, int currentYear);

// The path a part file of a chunked upload is kept under.
QString partFilePath(const QString &destination, qint64 index);

// The commands of the phone's upload socket: one JSON command per
// connection, one JSON reply. Holds the set of uploads whose chunks are
// acknowledged without being stored (the file is already here, or is not
// taken); it lives as long as the program.
class TransferCommands
{
public:
    explicit TransferCommands(Ombrisca &app);

    // The reply to one whole request, or none to close without a reply.
    QCoro::Task<std::optional<QByteArray>> handle(QByteArray request);

    // Where received files go; the user's profile folder unless set.
    QString baseFolder;

private:
    struct Command;
    QCoro::Task<QByteArray> sendFile(const Command &command);
    QCoro::Task<QByteArray> sendFileChunk(const Command &command);
    QCoro::Task<QByteArray> checkChunks(const Command &command);
    QCoro::Task<QByteArray> listNewFiles(const Command &command);
    QCoro::Task<QByteArray> listSyncedFiles();

    struct Found
    {
        qint64 fileId = 0;
        bool onDisk = false;
    };
    QCoro::Task<std::optional<Found>> findCopyOnDisk(const UploadRecord &record);
    QCoro::Task<> adoptHash(const UploadRecord &record);
    QCoro::Task<> setPositionOnNamesakes(const UploadRecord &record);
    QCoro::Task<> recordPhoneCopy(const UploadRecord &record, const QString &deviceId, const QString &phonePath);
    // Moves a verified file from its temporary name to the destination (or,
    // when another file holds that name, to a free name beside it) and
    // records it. Returns the path it now has.
    QString placeVerified(const QString &temporary, const QString &destination, const UploadRecord &record);
    QCoro::Task<> recordStored(const QString &path, const UploadRecord &record, const QString &deviceId,
                               bool chunked);

    Ombrisca &m_app;
    QSet<QString> m_skip;
    QSet<QString> m_joining; // destinations whose parts are being joined
};

} // namespace ombrisca::phonelink
