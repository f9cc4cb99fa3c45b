#pragma once

#include <QByteArray>
#include <QObject>
#include <QSet>
#include <QString>

#include <qcoro/qcorotask.h>

#include <optional>

#include "core/phonelink/routes/phone_context.h"
#include "core/phonelink/routes/upload_record.h"


namespace ombrisca::phonelink {

// The commands of the phone's upload socket: one JSON command per
// connection, one JSON reply. Holds the set of uploads whose chunks are
// acknowledged without being stored (the file is already here, or is not
// taken); it lives as long as the program.
class TransferCommands : public QObject
{
    Q_OBJECT
public:
    explicit TransferCommands(PhoneContext context, QObject *parent = nullptr);

    // The reply to one whole request, or none to close without a reply.
    QCoro::Task<std::optional<QByteArray>> handleTcpConnection(QByteArray request);

    // Where received files go; the user's profile folder unless set.
    QString baseFolder;

Q_SIGNALS:
    // A file from the phone was stored and recorded at this path: the
    // folder watcher and the map take it from here.
    void fileStored(const QString &path);

private:
    struct Command;
    QCoro::Task<QByteArray> sendFile(const Command &command);
    QCoro::Task<QByteArray> sendFileChunk(const Command &command);
    QCoro::Task<QByteArray> checkChunks(const Command &command);
    QCoro::Task<QByteArray> listNewFiles(const Command &command);
    QCoro::Task<QByteArray> listSyncedFiles();

    // A catalogued file of the record's name and size: on disk with the
    // record's bytes; or with no copy on disk; or only other bytes on disk
    // under that name (another photo).
    struct Found
    {
        qint64 fileId = 0;
        bool onDisk = false;
        bool otherBytes = false;
    };
    QCoro::Task<std::optional<Found>> findCopyOnDisk(const UploadRecord &record);
    // The file's row takes the record's hash.
    QCoro::Task<> adoptHash(qint64 fileId, const UploadRecord &record);
    QCoro::Task<> setPositionOnNamesakes(const UploadRecord &record);
    QCoro::Task<> recordPhoneCopy(const UploadRecord &record, const QString &deviceId, const QString &phonePath);
    // Moves a verified file from its temporary name to the destination (or,
    // when another file holds that name, to a free name beside it) and gives
    // it the capture time. Returns the path it now has.
    QString placeVerified(const QString &temporary, const QString &destination, const UploadRecord &record);
    QCoro::Task<> recordStored(const QString &path, const UploadRecord &record, const QString &deviceId,
                               bool chunked);

    PhoneContext m_ctx;
    QSet<QString> m_skip;
    QSet<QString> m_joining; // destinations whose parts are being joined
};

} // namespace ombrisca::phonelink
