#pragma once

#include <QString>
#include <QWidget>

#include <optional>

#include <qcoro/qcorotask.h>

namespace ombrisca::ui {

// A folder picker over `parent` (named `name`, for tests), opening at
// `start`; none when it was closed without a folder.
QCoro::Task<std::optional<QString>> pickFolder(QWidget *parent, QString name, QString title, QString start);

} // namespace ombrisca::ui
