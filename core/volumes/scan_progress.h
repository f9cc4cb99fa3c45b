#pragma once

#include <QDateTime>
#include <QObject>
#include <QString>
#include <QTimer>

#include <optional>

namespace ombrisca::volumes {

// Whether a volume scan is running and how far it got: what the progress row
// shows, what Escape stops, and what other work waits for. The flows that
// run scans set `running`; the scanner writes the progress. Views redraw on
// the signals. Main thread only.
class ScanProgress : public QObject
{
    Q_OBJECT
public:
    explicit ScanProgress(QObject *parent = nullptr);

    bool running() const { return m_running; }
    void setRunning(bool running);
    // The first scan of an empty catalogue: the window presents it.
    bool firstScan() const { return m_firstScan; }
    void setFirstScan(bool first);

    bool cancelRequested() const { return m_cancel; }
    void requestCancel() { m_cancel = true; }
    void clearCancel() { m_cancel = false; }

    int filesDone() const { return m_filesDone; }
    int filesWritten() const { return m_filesWritten; }
    const QString &currentFile() const { return m_currentFile; }
    const QString &volumeName() const { return m_volumeName; }
    void setFilesDone(int files);
    void setFilesWritten(int files);
    void setVolumeName(const QString &name);
    // Files seen and the file being read now, in one change.
    void setPosition(int filesDone, const QString &currentFile);

    // When the last scan ended; none before the first.
    std::optional<QDateTime> lastEnd() const { return m_lastEnd; }
    void setLastEnd(std::optional<QDateTime> when) { m_lastEnd = when; }

    // What the scans that just ended did ("✓ 12 new files, 0 removed"),
    // shown where the progress row was for a few seconds; empty otherwise.
    const QString &outcome() const { return m_outcome; }
    void showOutcome(const QString &text, int forMs = kOutcomeShownMs);
    static constexpr int kOutcomeShownMs = 6'000;

Q_SIGNALS:
    // A scan started or ended (running or firstScan changed).
    void runningChanged();
    // The counts, the current file or the volume's name changed.
    void progressChanged();

private:
    bool m_running = false;
    bool m_firstScan = false;
    bool m_cancel = false;
    int m_filesDone = 0;
    int m_filesWritten = 0;
    QString m_currentFile;
    QString m_volumeName;
    std::optional<QDateTime> m_lastEnd;
    QString m_outcome;
    QTimer m_outcomeTimer;
};

} // namespace ombrisca::volumes
