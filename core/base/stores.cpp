/*
 * Fills each owning slot at most once, so a pointer handed out by db() or prefs() stays valid as
 * long as this object lives.
 */
#include "core/base/stores.h"

#include <stdexcept>

namespace ombrisca {

void Stores::setDb(std::unique_ptr<Database> db)
{
    if (m_db)
        throw std::logic_error("the catalogue is already open");
    m_db = std::move(db);
}

void Stores::setPrefs(std::unique_ptr<DbPrefs> prefs)
{
    if (m_prefs)
        throw std::logic_error("the settings store is already set");
    m_prefs = std::move(prefs);
}

void Stores::close()
{
    if (m_db)
        m_db->close();
}

} // namespace ombrisca
