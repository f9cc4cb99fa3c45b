#pragma once

#include <QList>
#include <QString>

#include <qcoro/qcorotask.h>

#include "core/catalogue/catalogue_ops.h"
#include "core/catalogue/paths.h"

#include <functional>

namespace ombrisca::geo {

// How opening a file from its copies went.
struct OpenAttempt
{
    enum class Outcome {
        Opened,
        NoApplication, // the copy at `path` is there, but nothing opens it
        NoCopyOnDisk,  // no copy could be found on a connected disk
    };
    Outcome outcome = Outcome::NoCopyOnDisk;
    QString path;
    QString detail; // what the desktop said, when it said something
};

// Opens the first of `copies` (in the caller's order of preference) that is
// on this PC now with the desktop's default application. A phone's copy
// names a path on the phone and a copy on a volume that is not connected a
// place that may hold something else now: both are passed over. A copy gone
// between the look and the open gives way to the next; one that no
// application takes ends the attempt, as the others are the same content.
QCoro::Task<OpenAttempt> openFirstCopyOnDisk(QList<catalogue::LiveCopy> copies, const paths::VolumeRoots &roots,
                                             std::function<bool(const QString &)> fileExists);

} // namespace ombrisca::geo
