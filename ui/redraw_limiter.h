#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QTimer>

#include <functional>

namespace ombrisca::ui {

// Redraws a part of the window for a state that may change thousands of times
// a second (a scan's or a pre-generation's file count) at most once per
// interval: the first change shows at once, the last one at the latest one
// interval later, and none in between. Every redraw of a window holding the
// map's browser composes the whole window, which on a machine drawing in
// software costs several milliseconds of several cores.
class RedrawLimiter : public QObject
{
public:
    RedrawLimiter(int intervalMs, std::function<void()> redraw, QObject *parent)
        : QObject(parent), m_intervalMs(intervalMs), m_redraw(std::move(redraw))
    {
        m_timer.setSingleShot(true);
        connect(&m_timer, &QTimer::timeout, this, [this]() { redrawNow(); });
    }

    void request()
    {
        if (m_timer.isActive())
            return;
        const qint64 since = m_last.isValid() ? m_last.elapsed() : m_intervalMs;
        if (since >= m_intervalMs)
            redrawNow();
        else
            m_timer.start(int(m_intervalMs - since));
    }

private:
    void redrawNow()
    {
        m_last.start();
        m_redraw();
    }

    int m_intervalMs;
    std::function<void()> m_redraw;
    QTimer m_timer;
    QElapsedTimer m_last;
};

} // namespace ombrisca::ui
