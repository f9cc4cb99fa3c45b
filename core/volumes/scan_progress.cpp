/*
 * Keeps the state of a scan and tells the views when to redraw. Setters that receive the value
 * already held return without a signal, so frequent updates cost no needless redraws. The outcome
 * text differs: showing it signals each time, and a timer or the next scan clears it.
 */
#include "core/volumes/scan_progress.h"

namespace ombrisca::volumes {

ScanProgress::ScanProgress(QObject *parent) : QObject(parent)
{
    m_outcomeTimer.setSingleShot(true);
    connect(&m_outcomeTimer, &QTimer::timeout, this, [this]() {
        m_outcome.clear();
        Q_EMIT progressChanged();
    });
}

void ScanProgress::setRunning(bool running)
{
    if (m_running == running)
        return;
    m_running = running;
    // A new scan replaces what the last one said.
    if (running && !m_outcome.isEmpty()) {
        // Without this the old timeout would still fire during the new scan and signal again.
        m_outcomeTimer.stop();
        m_outcome.clear();
        Q_EMIT progressChanged();
    }
    Q_EMIT runningChanged();
}

void ScanProgress::showOutcome(const QString &text, int forMs)
{
    m_outcome = text;
    // Starting a running timer restarts it: a second text after 4 of 6 seconds still gets its full
    // 6.
    m_outcomeTimer.start(forMs);
    Q_EMIT progressChanged();
}

void ScanProgress::setFirstScan(bool first)
{
    if (m_firstScan == first)
        return;
    m_firstScan = first;
    Q_EMIT runningChanged();
}

void ScanProgress::setFilesDone(int files)
{
    if (m_filesDone == files)
        return;
    m_filesDone = files;
    Q_EMIT progressChanged();
}

void ScanProgress::setFilesWritten(int files)
{
    if (m_filesWritten == files)
        return;
    m_filesWritten = files;
    Q_EMIT progressChanged();
}

void ScanProgress::setVolumeName(const QString &name)
{
    if (m_volumeName == name)
        return;
    m_volumeName = name;
    Q_EMIT progressChanged();
}

void ScanProgress::setPosition(int filesDone, const QString &currentFile)
{
    if (m_filesDone == filesDone && m_currentFile == currentFile)
        return;
    m_filesDone = filesDone;
    m_currentFile = currentFile;
    Q_EMIT progressChanged();
}

} // namespace ombrisca::volumes
