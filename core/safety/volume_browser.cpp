/*
 * Lets a user walk down from the list of volumes through folders to files, with sorting and map
 * data for what is on show. The stack of levels is the current position, and an empty stack means
 * the volume list. Moving changes the stack first and then loads: the rows are read on a separate
 * connection, grouped into folders and files, sorted, and put in place of the old entries. A
 * generation number, raised by each load that starts and by clearing, discards results that arrive
 * too late.
 */
#include "core/safety/volume_browser.h"

#include <QHash>

#include "core/base/json_text.h"
#include "core/catalogue/codes.h"
#include "core/safety/browser_queries.h"

#include <algorithm>
#include <cmath>

namespace ombrisca::safety {

namespace q = browser_queries;

namespace {

BrowserEntry volumeEntry(const sql::Row &row)
{
    BrowserEntry e;
    e.type = BrowserEntry::Type::Volume;
    e.id = row.intOr(u"id", 0);
    e.label = row.stringOr(u"label");
    e.scanFrom = row.optString(u"scan_from");
    e.rootPath = row.optString(u"root_path");
    e.total = row.intOr(u"total", 0);
    e.size = row.intOr(u"size", 0);
    e.lastScanned = row.optInt(u"last_scanned");
    e.lastSeen = row.optInt(u"last_seen");
    e.volType = int(row.intOr(u"type", 0));
    e.isBackup = row.intOr(u"is_backup", 0) != 0;
    return e;
}

// The number an entry sorts by. Volumes carry no creation date and fall back to their last scan,
// while folders use the newest date found below them, or 0. For copies, a volume or folder counts
// by its total. Name gives 0 because the caller compares text instead.
qint64 sortNumber(const BrowserEntry &e, BrowserSort key)
{
    switch (key) {
    case BrowserSort::Date:
        return e.createdAt ? *e.createdAt : e.lastScanned.value_or(0);
    case BrowserSort::Size:
        return e.size;
    case BrowserSort::Copies:
        return e.isFile() ? e.copies : e.total;
    case BrowserSort::Name:
        break;
    }
    return 0;
}

const QString &sortName(const BrowserEntry &e)
{
    return e.label.isEmpty() ? e.name : e.label;
}

} // namespace

// Without a level this lists the volumes. With one, it turns the flat list of copies below that
// level into its direct files and one summed entry per direct subfolder. The result is not sorted
// by the chosen key; that is left to the caller.
QList<BrowserEntry> browserLoadLevel(sql::Connection &c, const paths::VolumeRoots &roots,
                                     const std::optional<BrowserLevel> &level)
{
    QList<BrowserEntry> entries;
    if (!level) {
        for (const auto &row : q::browsedVolumes(c))
            entries << volumeEntry(row);
        return entries;
    }
    const QString prefix = level->relPath.isEmpty() ? QString() : level->relPath + QLatin1Char('/');
    // The paths are cut as UTF-8, so the prefix is measured in bytes: "Città/" is 6 characters but
    // 7 bytes.
    const qsizetype prefixBytes = prefix.toUtf8().size();
    QList<BrowserEntry> files;
    QList<BrowserEntry> folders;
    // Folders by their name's UTF-8 bytes: most rows of a level lie in a
    // subfolder, and need no text of their own.
    QHash<QByteArray, qsizetype> folderAt;
    q::forEachCopyBelow(c, level->id, prefix, [&](const q::CopyBelow &row) {
        const QByteArrayView path = row.path();
        const QByteArrayView rest = path.sliced(std::min(prefixBytes, path.size()));
        // The search starts at the second byte, so a leading slash never makes an empty folder
        // name. `slash` is therefore one less than the position in `rest`: "DCIM/100/a.jpg" gives
        // 3, and the first 4 bytes are "DCIM".
        const qsizetype slash = rest.size() > 1 ? rest.sliced(1).indexOf('/') : -1;
        const bool safe = row.isSafe();
        const auto created = row.createdAt();
        if (slash < 0) {
            BrowserEntry e;
            e.type = BrowserEntry::Type::File;
            // Files and folders carry the id of their volume, not one of their own; `navigate`
            // relies on this to stay in the same volume.
            e.id = level->id;
            e.path = paths::resolvePinPath(roots, QString::fromUtf8(path), level->scanFrom, level->rootPath, level->id);
            e.hash = row.hash();
            e.name = row.name();
            e.mediaType = codes::mediaTypeLabel(int(row.mediaType().value_or(codes::MediaType::Other)));
            e.copies = row.copies();
            e.isSafe = safe;
            e.lat = row.lat();
            e.lng = row.lng();
            e.createdAt = created;
            e.size = row.size();
            files << std::move(e);
            return;
        }
        const QByteArrayView name = rest.first(slash + 1);
        auto it = folderAt.constFind(name.toByteArray());
        if (it == folderAt.constEnd()) {
            BrowserEntry f;
            f.type = BrowserEntry::Type::Folder;
            f.id = level->id;
            f.label = QString::fromUtf8(name);
            f.scanFrom = level->scanFrom;
            f.rootPath = level->rootPath;
            f.relPath = prefix + f.label;
            f.createdAt = 0;
            // The map holds an index, not a pointer, because appending to `folders` can move its
            // elements.
            it = folderAt.insert(name.toByteArray(), folders.size());
            folders << std::move(f);
        }
        BrowserEntry &f = folders[*it];
        // Files at any depth count towards the direct subfolder: "DCIM/100/a.jpg" adds to "DCIM".
        ++f.total;
        f.size += row.size();
        // Every file here has this copy, so "no place counted" never comes
        // from a volume's own rows; the count stays for what the chips show.
        ++(safe ? f.green : f.blue);
        if (created && *created > f.createdAt.value_or(0))
            f.createdAt = created;
    });
    entries << folders << files;
    return entries;
}

void sortBrowserEntries(QList<BrowserEntry> &entries, BrowserSort key, bool ascending)
{
    std::stable_sort(entries.begin(), entries.end(), [key, ascending](const BrowserEntry &a, const BrowserEntry &b) {
        // Decided before the direction is looked at, so files stay last in descending order too.
        if (a.isFile() != b.isFile())
            return !a.isFile();
        int order = 0;
        if (key == BrowserSort::Name) {
            // Character codes, as the names are stored: no locale, no case folding.
            order = QString::compare(sortName(a), sortName(b), Qt::CaseSensitive);
        } else {
            const qint64 x = sortNumber(a, key);
            const qint64 y = sortNumber(b, key);
            order = x < y ? -1 : x > y ? 1 : 0;
        }
        // Descending swaps the test rather than reversing the list, so equal entries keep the
        // order they had before the sort.
        return ascending ? order < 0 : order > 0;
    });
}

// Gives a JSON array of the files that have both coordinates, or a null string rather than "[]"
// when there are none.
QString browserMapRecords(const QList<BrowserEntry> &entries)
{
    JsonText out(4096);
    bool any = false;
    out.open('[');
    for (const auto &e : entries) {
        if (!e.isFile() || !e.lat || !e.lng)
            continue;
        any = true;
        out.open('{');
        out.key("id").string(e.hash);
        out.key("lat").real(*e.lat);
        out.key("lng").real(*e.lng);
        out.key("name").string(e.name);
        out.key("date").string(QString());
        out.key("copies").integer(e.copies);
        out.key("hasPc").boolean(true);
        out.close('}');
    }
    out.close(']');
    return any ? QString::fromUtf8(out.take()) : QString();
}

QString browserGeotagFolder(const BrowserLevel &level)
{
    return level.relPath;
}

VolumeBrowser::VolumeBrowser(const Stores &stores, const paths::VolumeRoots &roots, QObject *parent)
    : QObject(parent), m_stores(stores), m_roots(roots)
{
}

QString VolumeBrowser::breadcrumb() const
{
    QStringList parts{QStringLiteral("Volumi")};
    for (const auto &level : m_stack)
        parts << level.label;
    return parts.join(QStringLiteral(" › "));
}

bool VolumeBrowser::hasFiles() const
{
    return std::any_of(m_entries.begin(), m_entries.end(), [](const BrowserEntry &e) { return e.isFile(); });
}

bool VolumeBrowser::hasFileWithoutPosition() const
{
    return std::any_of(m_entries.begin(), m_entries.end(),
                       [](const BrowserEntry &e) { return e.isFile() && (!e.lat || !e.lng); });
}

QCoro::Task<> VolumeBrowser::open()
{
    m_stack.clear();
    co_await load();
}

void VolumeBrowser::clear()
{
    // A load still under way then finds another number and drops its rows, so the cleared view is
    // not filled again.
    ++m_generation;
    m_stack.clear();
    m_entries.clear();
    m_loading = false;
    m_topOffset = 0;
    Q_EMIT changed();
}

QCoro::Task<> VolumeBrowser::load()
{
    Database *db = m_stores.db();
    if (!db || db->isClosed())
        co_return;
    const int generation = ++m_generation;
    m_loading = true;
    Q_EMIT changed();
    // A volume's top can hold every copy it has: read on a connection of its
    // own, off the event loop and off the queue the phone's requests use.
    auto entries = co_await db->readOnly([roots = m_roots, level = level()](sql::Connection &c) {
        return browserLoadLevel(c, roots, level);
    });
    // Must come before any member is written: the newer load owns the entries and the loading
    // flag.
    if (generation != m_generation)
        co_return; // a later navigation is loading its own level
    sortBrowserEntries(entries, m_sort, m_sortAsc);
    m_entries = std::move(entries);
    m_loading = false;
    Q_EMIT changed();
}

QCoro::Task<> VolumeBrowser::navigate(BrowserEntry entry, int scrollOffset)
{
    if (entry.isFile())
        co_return;
    // The offset belongs to the level being left, so it is stored before the new level is pushed.
    // The volume list has no level on the stack and keeps its offset apart.
    if (!m_stack.isEmpty())
        m_stack.last().scrollOffset = scrollOffset;
    else
        m_topOffset = scrollOffset;
    m_stack << BrowserLevel{entry.id, entry.label, entry.scanFrom, entry.relPath, entry.rootPath, 0};
    co_await load();
}

// False at the volume list, where there is nothing to go back to. Otherwise the level above
// becomes current and is read again, and `savedOffset` then gives the position it was left at.
QCoro::Task<bool> VolumeBrowser::back()
{
    if (m_stack.isEmpty())
        co_return false;
    m_stack.removeLast();
    co_await load();
    co_return true;
}

int VolumeBrowser::savedOffset() const
{
    return m_stack.isEmpty() ? m_topOffset : m_stack.last().scrollOffset;
}

// Choosing the current key again flips the direction; a new key starts ascending. The entries
// already loaded are sorted in place, without reading the database.
void VolumeBrowser::sortBy(BrowserSort key)
{
    if (key == m_sort) {
        m_sortAsc = !m_sortAsc;
    } else {
        m_sort = key;
        m_sortAsc = true;
    }
    sortBrowserEntries(m_entries, m_sort, m_sortAsc);
    Q_EMIT changed();
}

} // namespace ombrisca::safety
