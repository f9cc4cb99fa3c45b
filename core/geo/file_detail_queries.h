#pragma once

#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

#include <qcoro/qcorotask.h>

#include "core/base/database.h"

// The statements of one file's detail: its copies with where they are, the
// tag names offered as suggestions, and the file's tags and title.
namespace ombrisca::geo::file_detail_queries {

// One copy of a file as the detail lists it.
struct CopyRow
{
    QString path; // as stored
    QString folder; // dir(path)
    int status = 0;
    std::optional<qint64> volumeId;
    QString deviceId;
    std::optional<QString> scanFrom;
    bool onBackup = false;
    // The volume's label, else its root path, else "PC locale" for this PC's
    // uploads, "Dispositivo" for a phone's copy, or the phone's name (its
    // device id when it has none).
    QString location;
};

// Every copy of the file, missing ones included, by status.
QCoro::Task<QList<CopyRow>> copiesOf(Database &db, QString hash);

// Every tag name of the dictionary, the most used first.
QCoro::Task<QStringList> allTagNames(Database &db);

// Gives the file the tag (counted in the dictionary); false when the
// catalogue has no such file.
QCoro::Task<bool> addTag(Database &db, QString hash, QString tag);

// Takes the tag off the file; the dictionary keeps its count.
QCoro::Task<> removeTag(Database &db, QString hash, QString tag);

// The file's title; false when the catalogue has no such file.
QCoro::Task<bool> setDescription(Database &db, QString hash, QString text);

} // namespace ombrisca::geo::file_detail_queries
