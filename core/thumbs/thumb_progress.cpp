/*
 * Stores what views show about thumbnails and signals a change when a setter receives a new value,
 * so repeated writes trigger no redraw; raising the cache version signals on each call. File
 * counts have a signal of their own, apart from the status line, countdown and running flags.
 */
#include "core/thumbs/thumb_progress.h"

#include <QPointer>
#include <QTimer>

namespace ombrisca::thumbs {

void ThumbProgress::raiseCacheVersion()
{
    ++m_cacheVersion;
    Q_EMIT cacheVersionChanged(m_cacheVersion);
}

void ThumbProgress::setStatusText(const QString &text)
{
    if (m_statusText == text)
        return;
    m_statusText = text;
    Q_EMIT changed();
}

void ThumbProgress::showStatusFor(const QString &text, int ms)
{
    setStatusText(text);
    // With this object as context, the pending clear is dropped if the object is destroyed first.
    QTimer::singleShot(ms, this, [this, text]() {
        if (m_statusText == text)
            setStatusText(QString());
    });
}

void ThumbProgress::setPregenRunning(bool running)
{
    if (m_pregenRunning == running)
        return;
    m_pregenRunning = running;
    Q_EMIT changed();
}

void ThumbProgress::setPregenProgress(qint64 done, qint64 total)
{
    if (m_pregenDone == done && m_pregenTotal == total)
        return;
    m_pregenDone = done;
    m_pregenTotal = total;
    Q_EMIT countsChanged();
}

void ThumbProgress::setPregenBatchRunning(bool running)
{
    if (m_pregenBatchRunning == running)
        return;
    m_pregenBatchRunning = running;
    Q_EMIT changed();
}

void ThumbProgress::setAutoCountdown(int seconds)
{
    if (m_autoCountdown == seconds)
        return;
    m_autoCountdown = seconds;
    Q_EMIT changed();
}

} // namespace ombrisca::thumbs
