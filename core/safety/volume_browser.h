#pragma once

#include <QList>
#include <QObject>
#include <QString>

#include <qcoro/qcorotask.h>

#include "core/base/database.h"
#include "core/base/stores.h"
#include "core/catalogue/paths.h"

#include <optional>

// A file-manager view of the catalogue: the volumes, their folders and their
// files as the catalogue knows them (not as the disk lists them), each folder
// with how many of the files below it are safe.
namespace ombrisca::safety {

// One step of the way down: a volume, or a folder below its scan folder.
struct BrowserLevel
{
    qint64 id = 0; // the volume
    QString label; // shown in the breadcrumb
    std::optional<QString> scanFrom;
    QString relPath; // below the scan folder, "/"-separated, "" at the volume's top
    std::optional<QString> rootPath;
    int scrollOffset = 0; // the list's, saved when leaving the level
};

struct BrowserEntry
{
    enum class Type { Volume, Folder, File };
    Type type = Type::File;

    // Volumes and folders.
    qint64 id = 0; // the volume
    QString label;
    std::optional<QString> scanFrom;
    std::optional<QString> rootPath;
    QString relPath;
    qint64 total = 0; // copies on the volume / files below the folder
    // Volumes.
    std::optional<qint64> lastScanned;
    std::optional<qint64> lastSeen;
    int volType = 0;
    bool isBackup = false;
    // Folders: the files below, by safety.
    qint64 green = 0; // safe
    qint64 blue = 0;  // not safe, somewhere else too
    qint64 red = 0;   // not safe, nowhere counted

    // Files.
    QString path; // absolute, on the level's volume
    QString hash;
    QString name;
    QString mediaType; // "photo", "video", "audio", "document", "other"
    qint64 copies = 0;
    bool isSafe = false;
    std::optional<double> lat;
    std::optional<double> lng;

    // All.
    std::optional<qint64> createdAt; // files: capture time; folders: the newest below
    qint64 size = 0;

    bool isFile() const { return type == Type::File; }
};

enum class BrowserSort { Name, Size, Date, Copies };

// The entries of a level: at the top (none) the volumes; inside a level its
// folders, then its files. Blocking: give it its own connection off the event
// loop.
QList<BrowserEntry> browserLoadLevel(sql::Connection &c, const paths::VolumeRoots &roots,
                                     const std::optional<BrowserLevel> &level);

// Folders and volumes before files, then by the key ("date" falls back to
// the last scan, "copies" to the total, "name" to the label and compares
// character codes).
void sortBrowserEntries(QList<BrowserEntry> &entries, BrowserSort key, bool ascending);

// The map page's records of the level's files that have a position, as the
// page's updatePins() takes them; "" when there is none.
QString browserMapRecords(const QList<BrowserEntry> &entries);

// The folder a geotag of the level covers, as copies store it: the level's
// path below the volume's scan folder ("" at the volume's top).
QString browserGeotagFolder(const BrowserLevel &level);

// The browser's navigation and its state; the window draws from it and
// redraws on changed().
class VolumeBrowser : public QObject
{
    Q_OBJECT
public:
    VolumeBrowser(const Stores &stores, const paths::VolumeRoots &roots, QObject *parent = nullptr);

    const QList<BrowserLevel> &stack() const { return m_stack; }
    const std::optional<BrowserLevel> level() const
    {
        return m_stack.isEmpty() ? std::nullopt : std::optional<BrowserLevel>(m_stack.last());
    }
    // The current level's entries, in the chosen order.
    const QList<BrowserEntry> &entries() const { return m_entries; }
    bool loading() const { return m_loading; }
    BrowserSort sort() const { return m_sort; }
    bool sortAscending() const { return m_sortAsc; }
    // "Volumi › Disk › 2019 › trip".
    QString breadcrumb() const;
    bool hasFiles() const;
    // Whether a file of the level lacks a position (a geotag of the folder
    // has something to do).
    bool hasFileWithoutPosition() const;

    // From the top: the volumes.
    QCoro::Task<> open();
    // Leaves the browser: nothing kept for the next open.
    void clear();
    QCoro::Task<> load();
    // Down into a volume or folder, saving the list's offset in the level
    // left. Files are the window's to handle.
    QCoro::Task<> navigate(BrowserEntry entry, int scrollOffset);
    // Up one level; false when already at the top (the browser closes).
    QCoro::Task<bool> back();
    // The list's offset saved in the level now shown (the volume list's
    // too), to put the list back where it was after back().
    int savedOffset() const;
    // A click on a column title: the active one flips, another becomes
    // active and ascending.
    void sortBy(BrowserSort key);

Q_SIGNALS:
    void changed();
    // A statement for the map page (the browser's files shown, a file
    // centred).
    void mapStatement(const QString &statement);

private:
    const Stores &m_stores;
    const paths::VolumeRoots &m_roots;
    QList<BrowserLevel> m_stack;
    QList<BrowserEntry> m_entries;
    bool m_loading = false;
    BrowserSort m_sort = BrowserSort::Name;
    bool m_sortAsc = true;
    int m_generation = 0;
    int m_topOffset = 0;
};

} // namespace ombrisca::safety
