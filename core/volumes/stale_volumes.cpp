/*
 * Works out which warnings about volumes are due and keeps them in one State that views read
 * through state(). check() reads the preferences and the watched volumes, sends the messages as
 * desktop notifications and replaces the warnings together, ending in a single changed(). The
 * dismiss and clear methods edit only that in-memory state, so what must outlast the next check()
 * has to be in the preferences it reads.
 */
#include "core/volumes/stale_volumes.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>

#include <utility>

#include "core/base/format.h"
#include "core/base/i18n.h"
#include "core/catalogue/codes.h"
#include "core/platform/daily_notification.h"
#include "core/volumes/volume_queries.h"

namespace ombrisca::volumes {

namespace {
constexpr qint64 kDayMs = 86'400'000;
constexpr qint64 kNearlyFullBytes = 2'147'483'648;

// Takes whole 24-hour spans, so 0 means less than 24 hours and 1 less than 48; no value means the
// volume has no recorded sighting.
QString ageText(std::optional<qint64> days)
{
    if (!days)
        return tr2("mai collegato", "never connected");
    if (*days == 0)
        return tr2("oggi", "today");
    if (*days == 1)
        return tr2("ieri", "yesterday");
    return tr2("%1 giorni fa", "%1 days ago").arg(*days);
}
} // namespace

VolumeAlerts::VolumeAlerts(VolumeContext context, std::function<bool()> watcherReady, QObject *parent)
    : QObject(parent), m_ctx(context), m_watcherReady(std::move(watcherReady))
{
}

void VolumeAlerts::setState(State state)
{
    m_state = std::move(state);
    Q_EMIT changed();
}

// Nothing is recounted here: the stale count still reflects the previous limit until check() runs
// again.
void VolumeAlerts::setWarnDays(int days)
{
    m_state.backupWarnDays = days;
    Q_EMIT changed();
}

void VolumeAlerts::dismissStaleBackupMessage()
{
    m_state.staleBackupMessage.reset();
    Q_EMIT changed();
}

std::optional<qint64> VolumeAlerts::dismissArchiveDiskMessage()
{
    // Only the text is reset. The id stays in the state, so it can still be returned, and is empty
    // when the last full check found no archive disk to warn about.
    m_state.archiveDiskMessage.reset();
    Q_EMIT changed();
    return m_state.archiveDiskVolumeId;
}

// The archive message is left standing. The flag lasts only if stale_dismissed_day holds today's
// date, because check() otherwise sets it back to false.
void VolumeAlerts::dismissForToday()
{
    m_state.staleVolumeCount = 0;
    m_state.staleBackupMessage.reset();
    m_state.staleDismissedToday = true;
    Q_EMIT changed();
}

void VolumeAlerts::clearStaleBackupMessage()
{
    // Returning early spares the views a redraw when no message was up.
    if (!m_state.staleBackupMessage)
        return;
    m_state.staleBackupMessage.reset();
    Q_EMIT changed();
}

QCoro::Task<> VolumeAlerts::check()
{
    // Before the catalogue is open there is nothing to warn about.
    if (!m_ctx.stores.db() || !m_ctx.stores.prefs() || m_ctx.stores.db()->isClosed())
        co_return;
    DbPrefs &prefs = *m_ctx.stores.prefs();
    Database &db = *m_ctx.stores.db();
    // A dismissal for today ends the whole check, archive disks included; the other fields keep
    // their present values.
    if (co_await prefs.getString(QStringLiteral("stale_dismissed_day")) == DbPrefs::today()) {
        m_state.staleDismissedToday = true;
        Q_EMIT changed();
        co_return;
    }
    m_state.staleDismissedToday = false;

    const int warnDays = int((co_await prefs.getInt(QStringLiteral("backup_warn_days"))).value_or(7));
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    // With the default of 7 days the limit is 604,800,000 ms.
    const qint64 limit = qint64(warnDays) * kDayMs;
    int stale = 0;
    bool staleBackupFound = false;
    std::optional<qint64> backupAgeDays;
    const auto volumes = co_await volume_queries::watchedVolumes(db);
    for (const auto &row : volumes) {
        const auto scanned = row.optInt(u"last_scanned");
        const auto seen = row.optInt(u"last_seen");
        // Both times must exist and be within the limit. An age of exactly the limit is still
        // fresh, one millisecond more is stale, and a time in the future counts as fresh.
        const bool fresh = scanned && seen && now - *scanned <= limit && now - *seen <= limit;
        if (fresh)
            continue;
        ++stale;
        // Rows come in id order, so the stale backup volume with the lowest id supplies the age in
        // the message.
        if (!staleBackupFound && row.intOr(u"is_backup", 0) != 0) {
            staleBackupFound = true;
            // Integer division drops the part day: last seen 36 hours ago gives 1.
            backupAgeDays = seen ? std::optional<qint64>((now - *seen) / kDayMs) : std::nullopt;
        }
    }

    // Archive disks: the first one away or nearly full, unless dismissed.
    QSet<QString> dismissed;
    if (const auto json = co_await prefs.getString(QStringLiteral("archive_disk_warn_dismissed_ids"))) {
        // Ids may be stored as numbers or strings; 12 and "12" both become "12". Text that is not
        // a JSON array yields an empty one, so nothing counts as dismissed.
        for (const QJsonValue &v : QJsonDocument::fromJson(json->toUtf8()).array())
            dismissed.insert(v.isString() ? v.toString() : QString::number(v.toInteger()));
    }
    std::optional<QString> archiveMessage;
    std::optional<qint64> archiveId;
    const auto archives = co_await volume_queries::watchedArchives(db);
    for (const auto &row : archives) {
        const qint64 id = row.intOr(u"id", 0);
        if (dismissed.contains(QString::number(id)))
            continue;
        const QString label = row.stringOr(u"label");
        const auto freeSize = row.optInt(u"free_size");
        // An empty std::function would throw if called, hence the first test. While the watcher is
        // not ready, the branch below can still report a nearly full disk from its stored sizes.
        if (m_watcherReady && m_watcherReady() && !m_ctx.roots.contains(id)) {
            archiveMessage = QStringLiteral("Disco Archivio \"%1\" non collegato.").arg(label);
        } else if (freeSize && row.intOr(u"total_size", 0) >= 1 && *freeSize < kNearlyFullBytes) {
            archiveMessage = QStringLiteral("Disco Archivio \"%1\" quasi pieno: solo %2 liberi.").arg(label, formatSize(freeSize));
        }
        if (archiveMessage) {
            archiveId = id;
            break;
        }
    }
    if (archiveMessage)
        co_await platform::showDailyNotification(prefs, QStringLiteral("archive_disk_notif_day"), *archiveMessage);

    // The awaits above may have outlasted the host; in that case the counts are not read and no
    // new state is published.
    if (!m_ctx.life.alive())
        co_return;
    std::optional<QString> backupMessage;
    const qint64 unsafe = m_ctx.counts.unsafeCount();
    // A stale backup disk with no unsaved files gives no message, though it still counts in
    // staleVolumeCount.
    if (staleBackupFound && unsafe > 0) {
        backupMessage = tr2("%1 file non ancora salvati — disco backup non collegato (%2): inseriscilo!",
                            "%1 files without backup — backup disk not connected (%2): plug it in!")
                            .arg(argText(unsafe), argText(ageText(backupAgeDays)));
        co_await platform::showDailyNotification(prefs, QStringLiteral("backup_stale_notif_day"), *backupMessage);
    }
    m_state.staleVolumeCount = stale;
    m_state.backupWarnDays = warnDays;
    m_state.staleBackupMessage = backupMessage;
    m_state.archiveDiskMessage = archiveMessage;
    m_state.archiveDiskVolumeId = archiveId;
    Q_EMIT changed();
}

} // namespace ombrisca::volumes
