#pragma once

namespace ombrisca {

// Whether the program's host (the window, or the program without one) is
// still there. Delayed work — timers, the tail of a flow after a co_await —
// checks it before touching anything the host shows. Main thread only.
class HostLife
{
public:
    bool alive() const { return m_alive; }
    void setAlive(bool alive) { m_alive = alive; }

private:
    bool m_alive = false;
};

} // namespace ombrisca
