#pragma once

#include <QtGlobal>

#include <optional>

#include "core/base/format.h"

namespace ombrisca {

// When the phone last made a request. Work that competes with it for the
// disk (scans, reconciliation, backups) slows down or waits while it is
// recent. Main thread only.
class PhoneActivity
{
public:
    // A phone sync counts as busy this long after its last request.
    static constexpr qint64 kBusyMs = 15'000;

    void mark() { m_lastMs = nowMs(); }
    // A request at a given time (tests put it a little in the past, so the
    // busy spell ends soon).
    void markAt(qint64 msSinceEpoch) { m_lastMs = msSinceEpoch; }
    // Milliseconds since the epoch of the last request; none before the
    // first.
    std::optional<qint64> lastMs() const { return m_lastMs; }
    // Whether the phone made a request within the last 15 seconds.
    bool syncBusy() const { return m_lastMs && nowMs() - *m_lastMs < kBusyMs; }

private:
    std::optional<qint64> m_lastMs;
};

} // namespace ombrisca
