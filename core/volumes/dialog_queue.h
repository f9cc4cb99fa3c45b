#pragma once

#include <QObject>

#include <deque>
#include <functional>

#include "core/base/async.h"

namespace ombrisca::volumes {

// Volume dialogs one at a time, however many drives appear at once.
class VolumeDialogQueue : public QObject
{
    Q_OBJECT
public:
    using QObject::QObject;

    // Runs `action` after every action queued before it has finished. A
    // failing action is logged and swallowed so the queue goes on. Completes
    // when this action has run.
    QCoro::Task<> run(std::function<QCoro::Task<>()> action);

private:
    // Each waiting run's own turn, in the order they came; the run that
    // finishes hands the queue to the first of them. (A shared signal would
    // be delivered, queued, to waiters whose frames had moved on.)
    std::deque<async::Latch *> m_waiting;
    bool m_busy = false;
};

} // namespace ombrisca::volumes
