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
        if (m_life.alive())
            m_progress.raiseCacheVersion();
    });
}

QString ThumbCache::folder() const
{
    if (m_folder.isEmpty()) {
        m_folder = QDir(m_appDataDir()).filePath(QStringLiteral("thumbnails"));
    }
    return m_folder;
}

QString ThumbCache::cachePath(const QString &hash)
{
    if (hash.isEmpty() || hash.contains(QLatin1Char('/')) || hash.contains(QLatin1Char('\\'))
        || hash.contains(QLatin1String("..")))
        throw std::invalid_argument("not a content hash");
    const QString sub = hash.size() < 2 ? QStringLiteral("xx") : hash.left(2);
    const QString dir = folder() + QLatin1Char('/') + sub;
    if (!m_subfolders.contains(sub)) {
        if (!QDir().mkpath(dir))
            throw std::runtime_error(QStringLiteral("cannot create %1").arg(dir).toStdString());
        m_subfolders.insert(sub);
    }
    return dir + QLatin1Char('/') + hash + QStringLiteral(".jpg");
}

bool ThumbCache::isUsable(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly) || file.size() < kMinUsableBytes)
        return false;
    const QByteArray head = file.read(2);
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
    if (!m_bumpTimer.isActive())
        m_bumpTimer.start();
}

void ThumbCache::clear()
{
    const QString dir = folder();
    if (QFileInfo::exists(dir))
        QDir(dir).removeRecursively();
    QDir().mkpath(dir);
    // The subfolders are gone: the next path makes its own again.
    m_subfolders.clear();
    if (!m_life.alive())
        return;
    m_progress.raiseCacheVersion();
    m_progress.stopVisiblePins();
    m_progress.showStatusFor(QStringLiteral("✓ Miniature cancellate — clicca Avvia per rigenerarle"), kStatusTextMs);
}

} // namespace ombrisca::thumbs
