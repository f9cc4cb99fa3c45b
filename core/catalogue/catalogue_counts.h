#pragma once

#include <QObject>

namespace ombrisca::catalogue {

// The catalogue's figures that several screens show: how many files it holds
// and how many of them are not yet safe on a backup volume. Written by the
// subsystems that learn them (a scan, an upload, the pin reload); views
// redraw on changed(). Main thread only.
class CatalogueCounts : public QObject
{
    Q_OBJECT
public:
    using QObject::QObject;

    qint64 totalFiles() const { return m_totalFiles; }
    void setTotalFiles(qint64 files);
    void addFiles(qint64 files) { setTotalFiles(m_totalFiles + files); }

    // Files with no copy on a backup volume. Until it has been counted in
    // this run it is unknown, and no view may take the 0 for "all safe".
    qint64 unsafeCount() const { return m_unsafeCount; }
    bool unsafeKnown() const { return m_unsafeKnown; }
    void setUnsafeCount(qint64 files);

Q_SIGNALS:
    void changed();

private:
    qint64 m_totalFiles = 0;
    qint64 m_unsafeCount = 0;
    bool m_unsafeKnown = false;
};

} // namespace ombrisca::catalogue
