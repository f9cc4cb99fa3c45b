#pragma once

#include <QObject>

#include "core/lifecycle/ombrisca.h"

namespace ombrisca {

// The front-end of ombriscad: the same state object and start-up sequence
// as the window, without a window. Messages meant for the user go to the log.
class HeadlessHost : public QObject
{
    Q_OBJECT
public:
    explicit HeadlessHost(Ombrisca &core, QObject *parent = nullptr);
    ~HeadlessHost() override;

    // Arms the timers and runs the start-up sequence on the next turn of the
    // event loop (there is no first frame to wait for).
    void start();

private:
    Ombrisca &m_core;
    AutomaticPrompts m_prompts;
    bool m_started = false;
};

} // namespace ombrisca
