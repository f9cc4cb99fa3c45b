#pragma once

#include <QObject>
#include <QString>

#include <optional>

#include "core/base/database.h"

namespace ombrisca::geo {

// The figures of the dashboard above the grid: what the catalogue holds,
// what of it is at risk, and when a backup disk was last seen.
struct DashboardFigures
{
    qint64 totalBytes = 0; // all files
    qint64 copyCount = 0;
    qint64 fileCount = 0;
    qint64 unsafeBytes = 0; // the files at risk
    std::optional<qint64> lastBackupMs; // latest last_seen of a backup volume
};

// Reads the figures in one read-only job. A missing last-backup time stays
// as it was in `previous`.
QCoro::Task<DashboardFigures> loadDashboardFigures(Database &db, DashboardFigures previous);

// The figures as last read, reloaded with every pin reload; views redraw on
// changed(). Main thread only.
class Dashboard : public QObject
{
    Q_OBJECT
public:
    using QObject::QObject;

    const DashboardFigures &figures() const { return m_figures; }
    void setFigures(const DashboardFigures &figures);

Q_SIGNALS:
    void changed();

private:
    DashboardFigures m_figures;
};

// The dashboard's texts.
namespace dashboard_texts {
// Decimal units: "1.5 TB", "2.0 GB" (one decimal), "12 MB", "1000 KB" (none),
// "0 KB" for nothing.
QString formatSize(qint64 bytes);
// Italian only: "mai", "oggi", "1 giorno fa", "5 giorni fa" (whole days
// between the time and `nowMs`, rounded down).
QString formatDaysAgo(std::optional<qint64> timeMs, qint64 nowMs);
// "12 file in 30 posizioni" / "12 files in 30 copies".
QString catalogueTitle(qint64 files, qint64 copies);
// "Tutto al sicuro" / "All safe", or "3 a rischio" / "3 at risk".
QString riskTitle(qint64 unsafeCount);
// "✓" when nothing is at risk, else the size of what is.
QString riskSubtitle(qint64 unsafeCount, qint64 unsafeBytes);
// "Ultimo backup" / "Last backup".
QString backupTitle();
} // namespace dashboard_texts

} // namespace ombrisca::geo
