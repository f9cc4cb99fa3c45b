/*
 * Reads the dashboard's figures from the catalogue and turns them into the texts shown above the
 * grid. loadDashboardFigures gathers the numbers in one read-only job, setFigures stores them and
 * tells the views, and the functions in dashboard_texts format plain values without touching the
 * database or the stored figures.
 */
#include "core/geo/dashboard.h"

#include "core/base/format.h"
#include "core/base/i18n.h"
#include "core/geo/dashboard_queries.h"

namespace ombrisca::geo {

QCoro::Task<DashboardFigures> loadDashboardFigures(Database &db, DashboardFigures previous)
{
    co_return co_await db.readOnly([previous](sql::Connection &c) {
        DashboardFigures figures;
        figures.totalBytes = dashboard_queries::totalBytes(c);
        figures.copyCount = dashboard_queries::copyCount(c);
        figures.fileCount = dashboard_queries::fileCount(c);
        figures.unsafeBytes = dashboard_queries::unsafeBytes(c);
        figures.lastBackupMs = dashboard_queries::lastBackupSeen(c);
        // Only this figure can be none, so only this one falls back; the others read as 0 on an
        // empty catalogue.
        if (!figures.lastBackupMs)
            figures.lastBackupMs = previous.lastBackupMs;
        return figures;
    });
}

void Dashboard::setFigures(const DashboardFigures &figures)
{
    // Stored before the signal, so a slot that reads figures() gets the new values.
    m_figures = figures;
    Q_EMIT changed();
}

namespace dashboard_texts {

QString formatSize(qint64 bytes)
{
    const double b = double(bytes);
    if (b >= 1e12)
        return QStringLiteral("%1 TB").arg(b / 1e12, 0, 'f', 1);
    if (b >= 1e9)
        return QStringLiteral("%1 GB").arg(b / 1e9, 0, 'f', 1);
    // The unit is chosen before rounding: 999'999 bytes stay below this limit and read "1000 KB",
    // while 1'000'000 read "1 MB".
    if (b >= 1e6)
        return QStringLiteral("%1 MB").arg(b / 1e6, 0, 'f', 0);
    if (b > 0)
        return QStringLiteral("%1 KB").arg(b / 1e3, 0, 'f', 0);
    return QStringLiteral("0 KB");
}

QString formatDaysAgo(std::optional<qint64> timeMs, qint64 nowMs)
{
    if (!timeMs)
        return QStringLiteral("mai");
    // A time a little ahead of this clock (another machine's) is today.
    const qint64 days = std::max<qint64>(0, (nowMs - *timeMs) / 86'400'000);
    if (days == 0)
        return QStringLiteral("oggi");
    if (days == 1)
        return QStringLiteral("1 giorno fa");
    return QStringLiteral("%1 giorni fa").arg(days);
}

QString catalogueTitle(qint64 files, qint64 copies)
{
    return tr2("%1 file in %2 posizioni", "%1 files in %2 copies").arg(argText(files), argText(copies));
}

QString riskTitle(qint64 unsafeCount)
{
    return unsafeCount < 1 ? tr2("Tutto al sicuro", "All safe")
                           : tr2("%1 a rischio", "%1 at risk").arg(unsafeCount);
}

QString riskSubtitle(qint64 unsafeCount, qint64 unsafeBytes)
{
    // The count decides, not the bytes: empty files at risk show "0 KB", not the tick.
    return unsafeCount < 1 ? QStringLiteral("✓") : formatSize(unsafeBytes);
}

QString backupTitle()
{
    return tr2("Ultimo backup", "Last backup");
}

} // namespace dashboard_texts

} // namespace ombrisca::geo
