/*
 * Stores the figures and emits changed() only when one differs.
 */
#include "core/catalogue/catalogue_counts.h"

namespace ombrisca::catalogue {

void CatalogueCounts::setTotalFiles(qint64 files)
{
    if (m_totalFiles == files)
        return;
    m_totalFiles = files;
    Q_EMIT changed();
}

void CatalogueCounts::setUnsafeCount(qint64 files)
{
    // A first count of 0 still emits: it turns unknown into known.
    if (m_unsafeKnown && m_unsafeCount == files)
        return;
    m_unsafeKnown = true;
    m_unsafeCount = files;
    Q_EMIT changed();
}

} // namespace ombrisca::catalogue
