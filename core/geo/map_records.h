#pragma once

#include <QByteArray>

#include "core/geo/photo_pin.h"

namespace ombrisca::geo {

// The records the map page takes: pins with a position only, in list order.
// `onlyUnsafe` leaves out the safe ones.
QByteArray pinRecordsJson(const Pins &pins, bool onlyUnsafe = false);
// The records of pins[from, to) after the text `before`, each after a comma
// but one that opens the list (`before` ending in "["), so that a long list
// can be written in parts at once: pinRecordsJson's text is "[", the parts
// in order without the first comma, and "]". The dates are local time as
// `clock` tells it.
QByteArray pinRecordsPart(const Pins &pins, qsizetype from, qsizetype to, LocalClock &clock, QByteArray before = {});

} // namespace ombrisca::geo
