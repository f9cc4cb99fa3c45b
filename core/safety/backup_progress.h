#pragma once

#include <QObject>

namespace ombrisca::safety {

// Whether a backup runs and how far it got, the countdown before one starts
// on a backup disk just connected, and the mirror step: what the progress
// row, the banner and the overlay show. The backup flow writes it, then
// calls notify(); views redraw on changed(). Main thread only.
class BackupProgress : public QObject
{
    Q_OBJECT
public:
    using QObject::QObject;

    void notify() { Q_EMIT changed(); }
    // Disk work that other background work (scans, thumbnails) yields to:
    // a backup run or its mirror step.
    bool busy() const { return running || mirrorRunning; }

    bool running = false;
    bool cancelRequested = false;
    qint64 processed = 0;
    qint64 total = 0;
    bool countdownVisible = false;
    int countdownSeconds = 0;
    bool hasBackupVolume = false;
    bool mirrorRunning = false;

Q_SIGNALS:
    void changed();
};

} // namespace ombrisca::safety
