#pragma once

#include <QObject>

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

Q_SIGNALS:
    void done();

private:
    quint64 m_nextTicket = 0;
    quint64 m_servingTicket = 0;
};

} // namespace ombrisca::volumes
