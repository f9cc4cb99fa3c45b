#pragma once

#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

#include "core/base/async.h"
#include "core/base/database.h"

// Which files are safe and which are at risk, and the lists that the
// features built on it read. Safety is always worked out from the copies and
// the volumes, never read from a stored flag: a file is safe when any copy of
// it, whatever its status, is recorded on a volume marked as backup (even an
// ignored one, even a copy last seen missing).
//
// The functions on a Connection run inside the caller's job; wrap them in
// Database::run or Database::readOnly.
namespace ombrisca::catalogue {

// The sets of files the features ask for.
enum class SafetySet {
    // A photo, video, audio file or document with a copy somewhere and none
    // on a backup volume: what the badge counts and the at-risk view lists.
    AtRisk,
    // Any file without a copy on a backup volume, whatever its kind and
    // whether or not it has a copy at all: the "#nosafe" search.
    NoBackupCopy,
    // Files without a copy on a backup volume that have a copy this PC may
    // still reach (status ok or local, on a volume or at an absolute Windows
    // path): what the make-safe procedure looks for on the disks.
    MakeSafeCandidate,
    // Files with a copy somewhere, none on a backup volume and none this PC
    // could reach: they exist only on a phone.
    PhoneOnly,
};

// The set as a condition on a row of `files mf`, for statements that choose
// their own columns. Fixed text: nothing from outside goes into it.
const QString &safetyCondition(SafetySet set);

// Whether the file of a row `files mf` is safe, as a per-row test (1 or 0):
// for statements that read a few thousand files, where building the set of
// every safe file first would cost more than the rows themselves.
const QString &safeFileTest();

// The number of files at risk.
qint64 countAtRisk(sql::Connection &c);

// The hashes of the files with a copy on a backup volume: the safe ones.
QStringList safeHashes(sql::Connection &c);
QCoro::Task<QStringList> safeHashes(Database &db);

// One row of the at-risk view.
struct AtRiskEntry
{
    QString hash;
    QString name;
    qint64 size = 0; // 0 when the catalogue does not know it
    std::optional<qint64> createdAt;
    QString path; // as stored, of a copy on a volume that is not a backup one; "" when none
    qint64 copies = 0; // distinct volumes holding a copy
    bool hasVolCopy = false; // false: the file is known only from a phone
};

// The files at risk, those with a copy on a volume path first, then newest
// first (files without a date last).
QList<AtRiskEntry> atRiskEntries(sql::Connection &c);

// The "#nosafe" search's rows, newest first, with the columns id (the
// hash), name, lat, lng, created_at, size, description, media_type, path (a
// live copy's stored path on a volume, or NULL), folder (dir() of a volume
// copy's path, or NULL), copies (distinct volumes), is_safe (0),
// mobile_name (the name of a phone holding a copy: its device_name setting,
// else its device id, else 'Dispositivo') and tags (joined with "|", "" when
// none).
sql::Rows noBackupCopyRows(sql::Connection &c);

struct MakeSafeCandidate
{
    QString hash;
    QString name;
    QString path; // as stored, of any copy with a path; "" when none
};
QList<MakeSafeCandidate> makeSafeCandidates(sql::Connection &c);

struct PhoneOnlyFile
{
    qint64 id = 0;
    QString hash;
};
QList<PhoneOnlyFile> phoneOnlyFiles(sql::Connection &c);

} // namespace ombrisca::catalogue
