#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>

#include <qcoro/qcorotask.h>

#include <optional>

#include "core/media/video_position.h"
#include "core/phonelink/routes/phone_context.h"
#include "core/phonelink/routes/route_bodies.h"
#include "core/phonelink/transport/http_server.h"


namespace ombrisca::phonelink {

using media::parseIso6709;

// The merge exchange: the phone's files, tags and deletions folded into the
// catalogue, one transaction per batch, and after the last batch the PC's
// whole view in reply.
class Merge : public QObject
{
    Q_OBJECT
public:
    explicit Merge(PhoneContext context, QObject *parent = nullptr) : QObject(parent), m_ctx(context) {}

    QCoro::Task<HttpResponse> handle(HttpRequest request);

    // Reads the positions of videos that have none from the files on disk
    // with FFprobe. Returns how many were updated.
    QCoro::Task<int> extractVideoGpsFromDisk();

Q_SIGNALS:
    // The catalogue's files changed (a merge ended, video positions were
    // read): the pins are worth reloading.
    void catalogueChanged();

private:
    // The volumes the phone saw, the copies it no longer has, the files
    // deleted everywhere (from this PC's disks too).
    QCoro::Task<> applyRemovals(const MergeRequest &merge);
    // The batch in one transaction; returns how many files came with a path
    // on the phone.
    QCoro::Task<qint64> applyBatch(const MergeRequest &merge);
    QCoro::Task<> applyDeletedEverywhere(const QStringList &hashes);
    // The whole view, written into a temporary file that the reply sends.
    QCoro::Task<HttpResponse> fullReply();

    PhoneContext m_ctx;
    bool m_extractingVideoGps = false;
};

} // namespace ombrisca::phonelink
