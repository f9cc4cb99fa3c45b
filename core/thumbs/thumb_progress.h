#pragma once

#include <QObject>
#include <QString>

namespace ombrisca::thumbs {

// What the thumbnail side of the program shows: the cache version that views
// add to their requests so they fetch again, the short status line, and the
// pre-generation's progress. Its owner writes it through the setters; views
// redraw on its signals. Main thread only.
class ThumbProgress : public QObject
{
    Q_OBJECT
public:
    using QObject::QObject;

    int cacheVersion() const { return m_cacheVersion; }
    void raiseCacheVersion();

    // Raised to stop a running pre-generation of the visible pins.
    int visiblePinsRun() const { return m_visiblePinsRun; }
    void stopVisiblePins() { ++m_visiblePinsRun; }

    // The status shown in the top bar ("" = none).
    const QString &statusText() const { return m_statusText; }
    void setStatusText(const QString &text);
    // Shows `text`, then clears it after `ms` unless another text took its
    // place.
    void showStatusFor(const QString &text, int ms);

    bool pregenRunning() const { return m_pregenRunning; }
    bool pregenCancelRequested() const { return m_pregenCancel; }
    qint64 pregenDone() const { return m_pregenDone; }
    qint64 pregenTotal() const { return m_pregenTotal; }
    void setPregenRunning(bool running);
    void setPregenProgress(qint64 done, qint64 total);
    void requestPregenCancel() { m_pregenCancel = true; }
    void clearPregenCancel() { m_pregenCancel = false; }
    // The helper phase of a run: on-demand pictures wait meanwhile.
    bool pregenBatchRunning() const { return m_pregenBatchRunning; }
    void setPregenBatchRunning(bool running);
    // Seconds before an automatic start (0 = no countdown).
    int autoCountdown() const { return m_autoCountdown; }
    void setAutoCountdown(int seconds);

Q_SIGNALS:
    void cacheVersionChanged(int version);
    // The status text, the countdown or whether a pre-generation runs
    // changed.
    void changed();
    // The pre-generation's file counts changed: with every file of a run.
    void countsChanged();

private:
    int m_cacheVersion = 0;
    int m_visiblePinsRun = 0;
    QString m_statusText;
    bool m_pregenRunning = false;
    bool m_pregenCancel = false;
    bool m_pregenBatchRunning = false;
    int m_autoCountdown = 0;
    qint64 m_pregenDone = 0;
    qint64 m_pregenTotal = 0;
};

} // namespace ombrisca::thumbs
