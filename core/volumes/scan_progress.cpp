#include "core/volumes/scan_progress.h"

namespace ombrisca::volumes {

void ScanProgress::setRunning(bool running)
{
    if (m_running == running)
        return;
    m_running = running;
    Q_EMIT runningChanged();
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
