#pragma once

#include <QList>

#include "core/base/async.h"
#include "core/base/database.h"
#include "core/catalogue/at_risk.h"
#include "core/geo/photo_pin.h"

// What the at-risk view and the "#nosafe" search show.
namespace ombrisca::geo {

// The at-risk view's rows, in the catalogue's order. An entry whose size the
// catalogue does not know takes it from its file, where the path says where
// that is.
QCoro::Task<QList<catalogue::AtRiskEntry>> loadAtRiskEntries(Database &db);

// Every file without a copy on a backup volume as a pin, newest first. A
// file at exactly (0, 0) has no position.
QCoro::Task<Pins> loadNosafePins(Database &db);
Pins nosafePins(const sql::Rows &rows);

} // namespace ombrisca::geo
