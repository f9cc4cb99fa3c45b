#pragma once

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>

namespace ombrisca::bench {

// Runs the event loop until `done` holds or `ms` pass; false on the latter.
template<typename F>
bool waitFor(F done, int ms)
{
    QElapsedTimer clock;
    clock.start();
    while (!done()) {
        if (clock.elapsed() > ms)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        if (!done())
            QThread::usleep(100);
    }
    return true;
}

} // namespace ombrisca::bench
