/*
 * Maps content hashes to thumbnail files on disk, judges whether a cached file will do, and tells
 * views when to fetch again. Writers use the delayed version bump, which gathers many new files
 * into one refresh, while clearing raises the version at once.
 */
#include "core/thumbs/thumb_cache.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <stdexcept>
#include <utility>


namespace ombrisca::thumbs {

ThumbCache::ThumbCache(std::function<QString()> appDataDir, const HostLife &life, QObject *parent)
    : QObject(parent), m_appDataDir(std::move(appDataDir)), m_life(life)
{
    m_bumpTimer.setSingleShot(true);
    m_bumpTimer.setInterval(kDefaultBumpDelayMs);
    connect(&m_bumpTimer, &QTimer::timeout, this, [this]() {
        // The timer fires long after the call that started it, so the host is checked again here.
        if (m_life.alive())
            m_progress.raiseCacheVersion();
    });
}

QString ThumbCache::folder() const
{
    if (m_folder.isEmpty()) {
        // Asked once and kept: a later change of the data folder is not seen by this object.
        m_folder = QDir(m_appDataDir()).filePath(QStringLiteral("thumbnails"));
    }
    return m_folder;
}

QString ThumbCache::cachePath(const QString &hash)
{
    if (hash.isEmpty() || hash.contains(QLatin1Char('/')) || hash.contains(QLatin1Char('\\'))
        || hash.contains(QLatin1String("..")))
        throw std::invalid_argument("not a content hash");
    // Only a path: the two-letter folder is made by whoever writes a
    // thumbnail there, so asking for thumbnails that do not exist (anyone on
    // the loopback may) leaves nothing behind.
    const QString sub = hash.size() < 2 ? QStringLiteral("xx") : hash.left(2);
    // A hash 3fa9 gives 3f/3fa9.jpg under the folder, and the one-character hash a gives xx/a.jpg.
    return folder() + QLatin1Char('/') + sub + QLatin1Char('/') + hash + QStringLiteral(".jpg");
}

bool ThumbCache::isUsable(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly) || file.size() < kMinUsableBytes)
        return false;
    const QByteArray head = file.read(2);
    // The cast matters where char is signed: the byte 0xFF would otherwise compare as -1 and not
    // match.
    return head.size() == 2 && quint8(head[0]) == 0xFF && quint8(head[1]) == 0xD8;
}

bool ThumbCache::isPresent(const QString &path)
{
    const QFileInfo info(path);
    return info.isFile() && info.size() > 0;
}

QString ThumbCache::brokenMarkerPath(const QString &cachePath)
{
    return cachePath + QStringLiteral(".broken");
}

void ThumbCache::bumpVersionDebounced()
{
    // A running timer is not restarted, so a steady stream of calls can't put the refresh off
    // forever. With the default delay, calls at 0 and 10 seconds give one raise at 15.
    if (!m_bumpTimer.isActive())
        m_bumpTimer.start();
}

void ThumbCache::clear()
{
    const QString dir = folder();
    // The broken markers lie beside the thumbnails and go with them, so those files lose their
    // mark too.
    if (QFileInfo::exists(dir))
        QDir(dir).removeRecursively();
    QDir().mkpath(dir);
    if (!m_life.alive())
        return;
    m_progress.raiseCacheVersion();
    m_progress.stopVisiblePins();
    m_progress.showStatusFor(QStringLiteral("✓ Miniature cancellate — clicca Avvia per rigenerarle"), kStatusTextMs);
}

} // namespace ombrisca::thumbs
