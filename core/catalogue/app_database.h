#pragma once

#include <QString>

#include "core/base/database.h"

namespace ombrisca::catalogue {

// Catalogue operations shared by several subsystems.
class AppDatabase
{
public:
    // Number of copies rows of a file.
    static QCoro::Task<qint64> copyCount(Database &db, qint64 fileId);

    // Deletes the file at absolutePath from disk if it is still there (a
    // failure is ignored: the caller has normally moved it to the trash
    // already), then removes the copy row; when the file has no copy left,
    // its tags and its files row go too. The catalogue part is one
    // transaction, so no other statement sees the file without copies.
    static QCoro::Task<> deleteFileCopy(Database &db, qint64 copyId, QString absolutePath, qint64 fileId);
};

} // namespace ombrisca::catalogue
