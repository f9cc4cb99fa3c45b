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
    QList<BrowserEntry> files;
    QList<BrowserEntry> folders;
    QHash<QString, qsizetype> folderAt;
    for (const auto &row : q::copiesBelow(c, level->id, prefix)) {
        const QString path = row.stringOr(u"path");
        const QStringView rest = QStringView(path).sliced(prefix.size());
        const qsizetype slash = rest.indexOf(QLatin1Char('/'), 1);
        const bool safe = row.intOr(u"is_safe", 0) != 0;
        const qint64 copies = row.intOr(u"copies", 0);
        const auto created = row.optInt(u"created_at");
        const qint64 size = row.intOr(u"size", 0);
        if (slash < 0) {
            BrowserEntry e;
            e.type = BrowserEntry::Type::File;
            e.id = level->id;
            e.path = paths::resolvePinPath(roots, path, level->scanFrom, level->rootPath, level->id);
            e.hash = row.stringOr(u"hash");
            e.name = row.stringOr(u"name");
            e.mediaType = codes::mediaTypeLabel(int(row.intOr(u"media_type", codes::MediaType::Other)));
            e.copies = copies;
            e.isSafe = safe;
            e.lat = row.optDouble(u"lat");
            e.lng = row.optDouble(u"lng");
            e.createdAt = created;
            e.size = size;
            files << std::move(e);
            continue;
        }
        const QString name = rest.first(slash).toString();
        auto it = folderAt.constFind(name);
        if (it == folderAt.constEnd()) {
            BrowserEntry f;
            f.type = BrowserEntry::Type::Folder;
            f.id = level->id;
            f.label = name;
            f.scanFrom = level->scanFrom;
            f.rootPath = level->rootPath;
            f.relPath = level->relPath.isEmpty() ? name : level->relPath + QLatin1Char('/') + name;
            f.createdAt = 0;
            it = folderAt.insert(name, folders.size());
            folders << std::move(f);
        }
        BrowserEntry &f = folders[*it];
        ++f.total;
        f.size += size;
        ++(safe ? f.green : copies > 0 ? f.blue : f.red);
        if (created && *created > f.createdAt.value_or(0))
            f.createdAt = created;
    }
    entries << folders << files;
    return entries;
}

void sortBrowserEntries(QList<BrowserEntry> &entries, BrowserSort key, bool ascending)
{
    std::stable_sort(entries.begin(), entries.end(), [key, ascending](const BrowserEntry &a, const BrowserEntry &b) {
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
        return ascending ? order < 0 : order > 0;
    });
}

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

VolumeBrowser::VolumeBrowser(Database &db, const paths::VolumeRoots &roots, QObject *parent)
    : QObject(parent), m_db(db), m_roots(roots)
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

QCoro::Task<> VolumeBrowser::load()
{
    const int generation = ++m_generation;
    m_loading = true;
    Q_EMIT changed();
    // A volume's top can hold every copy it has: read on a connection of its
    // own, off the event loop and off the queue the phone's requests use.
    auto entries = co_await m_db.readOnly([roots = m_roots, level = level()](sql::Connection &c) {
        return browserLoadLevel(c, roots, level);
    });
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
    if (!m_stack.isEmpty())
        m_stack.last().scrollOffset = scrollOffset;
    else
        m_topOffset = scrollOffset;
    m_stack << BrowserLevel{entry.id, entry.label, entry.scanFrom, entry.relPath, entry.rootPath, 0};
    co_await load();
}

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
