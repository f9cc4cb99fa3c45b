/*
 * Reads two lists of files from the catalogue: at-risk entries, and rows that become pins marked
 * as not safe. Both coroutines query through the database's read-only call. The entries then take
 * a second step on the thread pool, where missing sizes are read from disk, while the pins are
 * built inside the read callback itself.
 */
#include "core/geo/at_risk_view.h"

#include <QFileInfo>
#include <QtConcurrent/QtConcurrentRun>

#include <qcoro/qcorofuture.h>

#include <cmath>

namespace ombrisca::geo {

namespace {

QString mediaTypeWord(const std::optional<qint64> &type)
{
    // A null type becomes -1 and so ends as "other", like any code outside 0 to 3.
    switch (type.value_or(-1)) {
    case 0:
        return QStringLiteral("photo");
    case 1:
        return QStringLiteral("video");
    case 2:
        return QStringLiteral("audio");
    case 3:
        return QStringLiteral("document");
    default:
        return QStringLiteral("other");
    }
}

} // namespace

QCoro::Task<QList<catalogue::AtRiskEntry>> loadAtRiskEntries(Database &db)
{
    QList<catalogue::AtRiskEntry> entries =
        co_await db.readOnly([](sql::Connection &c) { return catalogue::atRiskEntries(c); });
    // Looked up on the pool, all at once, so the view shows when every
    // entry is ready.
    co_return co_await QtConcurrent::run([entries = std::move(entries)]() mutable {
        for (catalogue::AtRiskEntry &entry : entries) {
            // A recorded size above zero is kept without touching the disk. Otherwise a path that
            // is gone or is a directory gives 0, so a size of -1 never stays negative.
            if (entry.size <= 0 && entry.path.startsWith(QLatin1Char('/'))) {
                const QFileInfo info(entry.path);
                entry.size = info.isFile() ? info.size() : 0;
            }
        }
        return entries;
    });
}

Pins nosafePins(const sql::Rows &rows)
{
    Pins pins;
    pins.reserve(rows.size());
    const double nan = std::numeric_limits<double>::quiet_NaN();
    for (const sql::Row &row : rows) {
        auto pin = std::make_shared<PhotoPin>();
        pin->id = row.stringOr(u"id");
        pin->name = row.stringOr(u"name");
        const auto lat = row.optDouble(u"lat");
        const auto lng = row.optDouble(u"lng");
        // Both coordinates become NaN together when either is null or both are zero: (0, 0) is
        // unplaced, while (0, 9.5) keeps its position.
        const bool placed = lat && lng && !std::isnan(*lat) && !(*lat == 0 && *lng == 0);
        pin->lat = placed ? *lat : nan;
        pin->lng = placed ? *lng : nan;
        const auto created = row.optInt(u"created_at");
        // A zero or negative date leaves the pin undated.
        if (created && *created >= 1)
            pin->createdAt = created;
        pin->size = row.optDouble(u"size").value_or(0);
        pin->description = row.stringOr(u"description");
        pin->mediaType = mediaTypeWord(row.optInt(u"media_type"));
        pin->path = row.stringOr(u"path");
        pin->copies = row.intOr(u"copies", 0);
        pin->isSafe = false;
        const QString tags = row.stringOr(u"tags");
        // Splitting an empty string would give one empty tag rather than none.
        if (!tags.isEmpty())
            pin->tags = tags.split(QLatin1Char('|'));
        pins << pin;
    }
    return pins;
}

QCoro::Task<Pins> loadNosafePins(Database &db)
{
    co_return co_await db.readOnly([](sql::Connection &c) { return nosafePins(catalogue::noBackupCopyRows(c)); });
}

} // namespace ombrisca::geo
