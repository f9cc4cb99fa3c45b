#pragma once

#include <QByteArray>
#include <QSet>
#include <QString>

#include <qcoro/qcorotask.h>

#include <optional>

#include "core/phonelink/routes/upload_record.h"

namespace ombrisca {
class Ombrisca;
}

namespace ombrisca::phonelink {

// The commands of the phone's upload socket: one JSON command per
// connection, one JSON reply. Holds the set of uploads whose chunks are
// acknowledged without being stored (the file is already here, or is not
// taken); it lives as long as the program.
class TransferCommands
{
public:
    explicit TransferCommands(Ombrisca &app);

    // The reply to one whole request, or none to close without a reply.
    QCoro::Task<std::optional<QByteArray>> handleTcpConnection(QByteArray request);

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
    // when another file holds that name, to a free name beside it) and gives
    // it the capture time. Returns the path it now has.
    QString placeVerified(const QString &temporary, const QString &destination, const UploadRecord &record);
    QCoro::Task<> recordStored(const QString &path, const UploadRecord &record, const QString &deviceId,
                               bool chunked);

    Ombrisca &m_app;
    QSet<QString> m_skip;
    QSet<QString> m_joining; // destinations whose parts are being joined
};

} // namespace ombrisca::phonelink
