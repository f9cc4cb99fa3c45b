#pragma once

#include <memory>

#include "core/base/database.h"
#include "core/base/db_prefs.h"

namespace ombrisca {

// The catalogue database and the settings store. They are opened during
// start-up, after the subsystems that use them were made, so subsystems keep
// a reference to this and find them null until then. Each is set once.
// Main thread only.
class Stores
{
public:
    Database *db() const { return m_db.get(); }
    DbPrefs *prefs() const { return m_prefs.get(); }
    // A second assignment is a programming error: throws std::logic_error
    // and keeps the first.
    void setDb(std::unique_ptr<Database> db);
    void setPrefs(std::unique_ptr<DbPrefs> prefs);
    // Closes the database; the objects stay, closed.
    void close();

private:
    std::unique_ptr<Database> m_db;
    std::unique_ptr<DbPrefs> m_prefs;
};

} // namespace ombrisca
