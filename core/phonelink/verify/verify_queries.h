#pragma once

#include <QList>
#include <QString>

#include <qcoro/qcorotask.h>

#include "core/base/database.h"

// The statements of the phone-copy verification, the re-request and the
// ghost-file clean-up (copy_verify.h).
namespace ombrisca::phonelink::verify_queries {

// Every copy of a file with a hash, with its file and, where it has one, its
// volume (cid, path, file_id, status, volume_id, device_id, hash, name,
// scan_from, root_path, is_backup), by file and then by copy.
QCoro::Task<sql::Rows> copiesToVerify(Database &db);

// The copies of the file that may exist now (a path, status ok or local),
// with their volumes (cid, path, status, volume_id, device_id, scan_from,
// root_path).
QCoro::Task<sql::Rows> liveCopiesOf(Database &db, const QString &hash);

// The copy is handed back to the phone: status missing, no path. Where the
// same device already holds the file's empty-path row, the copy's row goes
// instead (the unique key allows one). Runs inside the caller's job.
void handBack(sql::Connection &c, qint64 copyId);
QCoro::Task<> handBack(Database &db, QList<qint64> copyIds);

// A copy whose file is there again: a missing one is ok on a backup volume
// and local elsewhere; other statuses stay.
QCoro::Task<> restoreCopy(Database &db, qint64 copyId);

// Files with copies of which none has a path (id, hash, name, created_at),
// newest first.
QCoro::Task<sql::Rows> ghostFiles(Database &db);

// Drops the files with their copies and tags, in one transaction; how many
// files went.
QCoro::Task<int> removeFiles(Database &db, QList<qint64> fileIds);

} // namespace ombrisca::phonelink::verify_queries
