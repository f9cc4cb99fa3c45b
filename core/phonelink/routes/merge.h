#pragma once

#include <QByteArray>
#include <QString>

#include <qcoro/qcorotask.h>

#include <optional>

#include "core/phonelink/routes/route_bodies.h"
#include "core/phonelink/transport/http_server.h"

namespace ombrisca {
class Ombrisca;
}

namespace ombrisca::phonelink {

// An ISO 6709 position as videos carry it ("+45.4642+009.1900+120/"): the
// first two signed numbers. None without a match or at exactly 0, 0.
std::optional<std::pair<double, double>> parseIso6709(const QString &text);

// The merge exchange: the phone's files, tags and deletions folded into the
// catalogue, one transaction per batch, and after the last batch the PC's
// whole view in reply.
class Merge
{
public:
    explicit Merge(Ombrisca &app) : m_app(app) {}

    QCoro::Task<HttpResponse> handle(HttpRequest request);

    // Reads the positions of videos that have none from the files on disk
    // with FFprobe. Returns how many were updated.
    QCoro::Task<int> extractVideoGpsFromDisk();

private:
    QCoro::Task<> applyDeletedEverywhere(const QStringList &hashes);
    QCoro::Task<QByteArray> fullReply();

    Ombrisca &m_app;
    bool m_extractingVideoGps = false;
};

} // namespace ombrisca::phonelink
