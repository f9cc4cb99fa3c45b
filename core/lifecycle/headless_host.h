#pragma once

#include <QObject>

#include "core/lifecycle/ombrisca.h"

namespace ombrisca {

// The front-end of ombriscad: the same program and start-up sequence
// as the window, without a window. Messages meant for the user go to the log;
// a pairing QR code is printed on standard output when no phone is paired yet
// (and, from main, on SIGUSR1).
class HeadlessHost : public QObject
{
    Q_OBJECT
public:
    explicit HeadlessHost(Ombrisca &core, QObject *parent = nullptr);
    ~HeadlessHost() override;

    // Arms the timers and runs the start-up sequence on the next turn of the
    // event loop (there is no first frame to wait for).
    void start();

    // Prints a new pairing code and its QR code (for a phone to scan from
    // the terminal) on standard output, with the time it expires; does
    // nothing before start-up has made the TLS identity.
    void printPairingCode();

private:
    Ombrisca &m_core;
    AutomaticPrompts m_prompts;
    bool m_started = false;
};

} // namespace ombrisca
