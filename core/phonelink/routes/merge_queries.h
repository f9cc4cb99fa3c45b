#pragma once

#include <QList>
#include <QString>
#include <QStringList>
#include <QVariant>

#include <utility>

#include "core/base/async.h"
#include "core/base/database.h"
#include "core/phonelink/routes/route_bodies.h"

// The merge's own statements on the catalogue.
namespace ombrisca::phonelink::merge_queries {

// The catalogue as the phone's reply shows it, handed over piece by piece
// in the reply's order while it is read, so that neither its rows nor its
// text are ever held whole (a catalogue of 100,000 files is tens of MiB).
struct PcCopy
{
    qint64 id = 0;
    qint64 volumeId = 0;
    QString volumeLabel;
    QString serial;
    QString path;
    int status = 0;
    QVariant deviceId;
};

struct PcFile
{
    QString hash;
    QString name;
    QVariant lat;
    QVariant lng;
    QVariant mediaType;
    QVariant createdAt;
    qint64 size = 0;
    QString description;
    QString latestVolumePath; // of the volume copy with the highest id
    bool hasVolumeCopy = false;
    int copies = 0;              // distinct volumes, plus one for any copies without a volume
    QList<PcCopy> volumeCopies; // in id order
};

class PcViewVisitor
{
public:
    virtual ~PcViewVisitor() = default;
    // First: a file's status needs them, and they are listed after the tags.
    virtual void safeIds(const QStringList &hashes) = 0;
    // In id order, without those whose latest volume copy is a WhatsApp one.
    virtual void file(const PcFile &file) = 0;
    virtual void tag(const QString &fileHash, const QString &tag) = 0;
    // Each serial once, at its first volume's place, with its last volume's time.
    virtual void otgLastSeen(const QList<std::pair<QString, qint64>> &seen) = 0;
    virtual void pendingDeletion(const QString &hash) = 0;
    virtual void vanished(const QString &hash) = 0;
};

// The phone saw the volume with this serial at `time`: a later time is kept.
QCoro::Task<> volumeSeenAt(Database &db, const QString &serial, qint64 time);

// The copies of the file on this machine (on a volume, or the PC's own),
// whatever their status, with their volume's location.
QCoro::Task<sql::Rows> copiesOnThisMachine(Database &db, const QString &hash);

// The file is gone everywhere: it leaves the catalogue and waits in the
// pending deletions for the other devices.
QCoro::Task<> forgetDeletedEverywhere(Database &db, const QString &hash, qint64 now);

// In the batch's transaction: the WhatsApp copies are dropped, then every
// file left without a copy (remembered as vanished).
void dropWhatsAppCopiesAndOrphans(sql::Connection &c, qint64 now);

// In the batch's transaction: the phone's copies of the file at another path
// than `path` are dropped (the file moved on the phone).
void dropPhoneCopiesElsewhere(sql::Connection &c, const QString &hash, const QString &deviceId, const QString &path);

// In the batch's transaction: the tags, each counted in the dictionary.
void addTags(sql::Connection &c, const QList<MergeRequest::Tag> &tags);

// The whole view, read in one snapshot and handed to `visitor` in the order
// of its methods (the scan flag is the caller's). Meant for a read-only
// connection: it reads every file and copy.
void readPcView(sql::Connection &c, PcViewVisitor &visitor);

// "label [serial]: n" for each place holding copies, most first.
QCoro::Task<QStringList> copiesPerPlace(Database &db);

// Videos with no position and a live copy on a volume: one copy each (hash,
// name, path, volume_id, scan_from, root_path).
QCoro::Task<sql::Rows> videosWithoutPosition(Database &db);

QCoro::Task<> setPosition(Database &db, const QString &hash, double lat, double lng);

} // namespace ombrisca::phonelink::merge_queries
