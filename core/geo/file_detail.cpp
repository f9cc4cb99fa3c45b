/*
 * Holds what the detail of one file shows and carries out its edits. The pure functions at the top
 * turn pins and copy rows into texts, icons and lists; FileDetail keeps the state they work on.
 * show() sets the file and starts the loads, which store their answers and emit changed(). Edits
 * go through write(), then update the local state, emit changed() and refresh the pins. Since the
 * object may be gone or show another file after a co_await, each continuation checks that before
 * it touches members.
 */
#include "core/geo/file_detail.h"

#include "core/geo/open_copy.h"
#include "core/geo/side_panel_view.h"

#include <QFileInfo>
#include <QPointer>

#include <algorithm>
#include <cmath>

#include "core/base/async.h"
#include "core/base/format.h"
#include "core/base/i18n.h"
#include "core/base/log_service.h"
#include "core/catalogue/catalogue_ops.h"
#include "core/catalogue/codes.h"
#include "core/catalogue/paths.h"
#include "core/geo/map_view_state.h"
#include "core/geo/pin_loader.h"
#include "core/platform/platform.h"

namespace ombrisca::geo {

namespace {

constexpr double kMiB = 1'048'576.0;
constexpr double kGiB = 1'073'741'824.0;
constexpr int kNoCopyNoticeMs = 4'000;

// Compares exactly, so the suffix must already be lower case.
bool oneOf(const QString &suffix, std::initializer_list<const char *> names)
{
    for (const char *name : names) {
        if (suffix == QLatin1String(name))
            return true;
    }
    return false;
}

// Compares ids rather than pointers, because a reload brings new pin objects for the same files. A
// null list gives -1.
qsizetype indexOf(const PinList &list, const PinId &id)
{
    if (!list)
        return -1;
    for (qsizetype i = 0; i < list->size(); ++i) {
        if (list->at(i)->id == id)
            return i;
    }
    return -1;
}

} // namespace

QString detailSizeText(double bytes)
{
    // Rounded down so that the text stays below the next unit: 1'048'575 bytes are 1023.99 KiB and
    // read "1023 KB". Anything under 1024 bytes reads "0 KB".
    if (bytes < kMiB)
        return QString::number(std::floor(bytes / 1024.0), 'f', 0) + QStringLiteral(" KB");
    if (bytes < kGiB)
        return QString::number(bytes / kMiB, 'f', 1) + QStringLiteral(" MB");
    return QString::number(bytes / kGiB, 'f', 1) + QStringLiteral(" GB");
}

QString detailFactsText(const PhotoPin &pin)
{
    QStringList parts;
    // Sixteen characters keep the date up to the minutes, as in "2024-05-01 10:30".
    if (pin.createdAt)
        parts << pin.dateText().left(16);
    if (pin.size > 0)
        parts << detailSizeText(pin.size);
    return parts.join(QStringLiteral("  ·  "));
}

QString detailGpsText(const PhotoPin &pin)
{
    // Both coordinates must be zero to count as no position; a point on the equator with another
    // longitude is still shown.
    if (!pin.hasPosition() || (pin.lat == 0 && pin.lng == 0))
        return {};
    return QStringLiteral("GPS: %1, %2").arg(pin.lat, 0, 'f', 4).arg(pin.lng, 0, 'f', 4);
}

// Splits the rows by whether they have a path, then keeps the first row of each place. Taking
// those with a path first means that, when one place has both kinds, the row that can show a real
// folder wins. Within each half the order of the input stays.
QList<CopyRow> listedCopies(const QList<CopyRow> &rows)
{
    QList<CopyRow> withPath;
    QList<CopyRow> withoutPath;
    for (const CopyRow &row : rows) {
        if (row.status == codes::CopyStatus::Missing)
            continue;
        (row.path.isEmpty() ? withoutPath : withPath) << row;
    }
    QList<CopyRow> out;
    QSet<QString> seen;
    for (const QList<CopyRow> *part : {&withPath, &withoutPath}) {
        for (const CopyRow &row : *part) {
            // The prefixes keep the two kinds of key apart: volume 5 gives "v5" and a device
            // called "5" gives "d5", so neither hides the other.
            const QString key = row.volumeId ? QStringLiteral("v%1").arg(*row.volumeId)
                                             : QStringLiteral("d") + row.deviceId;
            if (seen.contains(key))
                continue;
            seen.insert(key);
            out << row;
        }
    }
    return out;
}

QString copyFolderText(const CopyRow &copy, const QString &mediaType)
{
    if (copy.path.isEmpty()) {
        // The catalogue does not keep the phone's folder: a camera's pictures
        // and films are in its camera folder.
        return mediaType == QLatin1String("photo") || mediaType == QLatin1String("video") ? QStringLiteral("DCIM/Camera")
                                                                                          : QString();
    }
    QString path = copy.path;
    // Both texts get forward slashes first, so a path stored with backslashes still matches its
    // scan folder and splits into parts. For example "E:\Foto\Trip\Day1\a.jpg" scanned from
    // "E:\Foto" leaves "/Trip/Day1/a.jpg", which becomes "Trip/Day1".
    path.replace(QLatin1Char('\\'), QLatin1Char('/'));
    if (copy.scanFrom && !copy.scanFrom->isEmpty()) {
        QString scanFrom = *copy.scanFrom;
        scanFrom.replace(QLatin1Char('\\'), QLatin1Char('/'));
        if (path.startsWith(scanFrom))
            path = path.mid(scanFrom.size());
    }
    QStringList parts = path.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    if (parts.size() >= 2)
        parts.removeLast();
    return parts.join(QLatin1Char('/'));
}

QString copyLineText(const CopyRow &copy, const QString &mediaType)
{
    QString line = copy.location.isEmpty() ? QStringLiteral("?") : copy.location;
    const QString folder = copyFolderText(copy, mediaType);
    if (!folder.isEmpty())
        line += QStringLiteral("  ") + folder;
    return line;
}

// The cases are tested in order, a backup first, then a PC copy, then no copy at all, and what is
// left is phone only. Two listed copies, none on a backup volume, for a pin with a PC copy give "2
// instances (no external backup)" and the cloud icon.
SafetyLine safetyLine(const PhotoPin &pin, const QList<CopyRow> &listed)
{
    // An empty list counts as not known, so the count and the safety then both come from the pin.
    // Whether a PC holds the file is read from the pin in either case.
    const qint64 count = listed.isEmpty() ? pin.copies : listed.size();
    bool safe = pin.isSafe;
    if (!listed.isEmpty())
        safe = std::any_of(listed.begin(), listed.end(), [](const CopyRow &copy) { return copy.onBackup; });
    QString text = count == 1 ? tr2("1 posizione", "1 instance")
                              : QString::number(count) + tr2(" posizioni", " instances");
    if (safe)
        return {text + tr2(" (al sicuro)", " (safe)"), SafetyLine::Icon::Safe};
    if (pin.hasPc())
        return {text + tr2(" (no backup esterno)", " (no external backup)"), SafetyLine::Icon::Cloud};
    if (count < 1)
        return {tr2("Nessuna posizione sicura", "No safe instance"), SafetyLine::Icon::Warning};
    return {text + tr2(" (solo dispositivo mobile)", " (phone only)"), SafetyLine::Icon::Warning};
}

// Keeps the order of allNames, so the names at its front win when there are more than max. With
// the tag "Mare" set and " Ma" typed, "Mare", "Roma" and "Alpi" leave only "Roma".
QStringList tagSuggestions(const QStringList &allNames, const QStringList &tags, const QString &typed, int max)
{
    const QString needle = typed.trimmed().toLower();
    QStringList out;
    for (const QString &name : allNames) {
        if (out.size() >= max)
            break;
        if (tags.contains(name) || (!needle.isEmpty() && !name.toLower().contains(needle)))
            continue;
        out << name;
    }
    return out;
}

PreviewKind previewKindOf(const QString &name)
{
    // Only the part after the last dot counts, in any case: "clip.old.MP4" is a video. A name
    // without a suffix falls through to File.
    const QString suffix = QFileInfo(name).suffix().toLower();
    if (oneOf(suffix, {"mp4", "mov", "avi", "mkv", "3gp", "m4v", "webm", "wmv"}))
        return PreviewKind::Video;
    if (oneOf(suffix, {"jpg", "jpeg", "png", "gif", "bmp", "webp", "tiff", "tif", "heic", "heif"}))
        return PreviewKind::Image;
    if (suffix == QLatin1String("pdf"))
        return PreviewKind::Pdf;
    if (oneOf(suffix, {"mp3", "aac", "flac", "ogg", "wav", "m4a"}))
        return PreviewKind::Audio;
    return PreviewKind::File;
}

FileDetail::FileDetail(GeoContext context, PinLoader &pins, QObject *parent)
    : QObject(parent), m_ctx(context), m_pins(pins)
{
}

// Makes the pin the current file and clears what belonged to the last one. It emits nothing
// itself; changed() follows when a load succeeds.
void FileDetail::show(const PinRef &pin)
{
    // Tags and title are deliberately not taken from the newer pin here, and no load starts.
    if (pin && m_pin && pin->id == m_pin->id) {
        m_pin = pin;
        return;
    }
    const bool wasShown = bool(m_pin);
    m_pin = pin;
    // Raised before loadCopies() starts, since that reads it as its own mark. It also rises when
    // the detail closes, so an answer still on its way is dropped.
    ++m_generation;
    m_copies.clear();
    m_copiesLoaded = false;
    m_tags = pin ? pin->tags : QStringList();
    m_description = pin ? pin->description : QString();
    if (!pin) {
        m_allTagNames.clear();
        return;
    }
    async::launch(loadCopies(), QStringLiteral("[Dettaglio] copie errore"));
    // The names are read when the detail opens and kept while it steps.
    if (!wasShown)
        async::launch(loadAllTagNames(), QStringLiteral("[Dettaglio] tag errore"));
}

// Until the copies are loaded m_copies is empty, and safetyLine() then answers from the pin.
SafetyLine FileDetail::safety() const
{
    return m_pin ? safetyLine(*m_pin, m_copies) : SafetyLine{};
}

QStringList FileDetail::copyLines() const
{
    QStringList lines;
    for (const CopyRow &copy : m_copies)
        lines << copyLineText(copy, m_pin ? m_pin->mediaType : QString());
    return lines;
}

// Reads the copies of the current file and stores the listed ones. A failed read is logged and
// leaves copiesLoaded() false.
QCoro::Task<> FileDetail::loadCopies()
{
    Database *db = m_ctx.stores.db();
    if (!m_pin || !db || db->isClosed())
        co_return;
    const quint64 generation = m_generation;
    const QPointer<FileDetail> self(this);
    QList<CopyRow> rows;
    try {
        rows = co_await file_detail_queries::copiesOf(*db, m_pin->id);
    } catch (const std::exception &e) {
        LogService::write(QStringLiteral("[Dettaglio] copie non lette: %1").arg(errorText(e)));
        co_return;
    }
    // self comes first, because m_generation can only be read while the object lives. A different
    // generation means that show() has moved on and these rows belong to another file.
    if (!self || generation != m_generation)
        co_return;
    m_copies = listedCopies(rows);
    m_copiesLoaded = true;
    Q_EMIT changed();
}

QCoro::Task<> FileDetail::loadAllTagNames()
{
    Database *db = m_ctx.stores.db();
    if (!db || db->isClosed())
        co_return;
    const QPointer<FileDetail> self(this);
    QStringList names;
    try {
        names = co_await file_detail_queries::allTagNames(*db);
    } catch (const std::exception &e) {
        LogService::write(QStringLiteral("[Dettaglio] nomi dei tag non letti: %1").arg(errorText(e)));
        co_return;
    }
    // The names belong to no single file, so stepping to another one meanwhile does not make them
    // stale; only a closed detail does.
    if (!self || !m_pin)
        co_return;
    // A tag added meanwhile stays in front.
    for (const QString &name : std::as_const(m_allTagNames)) {
        if (!names.contains(name))
            names.prepend(name);
    }
    m_allTagNames = std::move(names);
    Q_EMIT changed();
}

// Finds the list to step through and the file's place in it. A detailNavList is used even when the
// file is not in it; the index is then -1 and neither neighbour exists. The fall back to the
// recent files applies to the panel's list only.
BrowsePosition FileDetail::browse() const
{
    BrowsePosition position;
    if (!m_pin)
        return position;
    const MapViewState &view = m_ctx.view;
    if (view.detailNavList) {
        position.list = view.detailNavList;
        position.index = indexOf(position.list, m_pin->id);
        return position;
    }
    // The list the side panel shows, so the steps follow what the user sees.
    position.list = panelListing(view, m_pins.recentFiles).pins;
    position.index = indexOf(position.list, m_pin->id);
    if (position.index < 0) {
        position.list = m_pins.recentFiles;
        position.index = indexOf(position.list, m_pin->id);
    }
    return position;
}

// Moves by -1 or 1: only the existence of the next neighbour is checked. In a list of five, index
// 4 has a previous file but no next one. The step changes the view's selected pin, not m_pin,
// which only show() sets.
bool FileDetail::step(int by)
{
    const BrowsePosition position = browse();
    if (by < 0 ? !position.hasPrevious() : !position.hasNext())
        return false;
    m_ctx.view.selectedPin = position.list->at(position.index + by);
    m_ctx.view.notify();
    return true;
}

bool FileDetail::showPrevious()
{
    return step(-1);
}

bool FileDetail::showNext()
{
    return step(1);
}

// Runs f with the database and the file's id, and is true only when f reported success and the
// same file is still shown, so callers change the local tags or title of the right file. f is held
// by value in this coroutine, which keeps a lambda's captures alive while the task it returned is
// awaited.
template<typename F>
QCoro::Task<bool> FileDetail::write(QString what, F f)
{
    Database *db = m_ctx.stores.db();
    if (!m_pin || !db || db->isClosed())
        co_return false;
    const QPointer<FileDetail> self(this);
    // Keeps the pin written to, for the comparison after the wait; m_pin may be another one by
    // then.
    const PinRef pin = m_pin;
    bool written = false;
    try {
        written = co_await f(*db, QString(pin->id));
    } catch (const std::exception &e) {
        LogService::write(QStringLiteral("[Dettaglio] %1 non riuscito: %2").arg(what, errorText(e)));
        co_return false;
    }
    co_return written && self && m_pin && m_pin->id == pin->id;
}

QCoro::Task<bool> FileDetail::addTag(QString text)
{
    const QString tag = text.trimmed();
    // An exact comparison: "mare" and "Mare" are different tags here, although suggestions ignore
    // case.
    if (tag.isEmpty() || m_tags.contains(tag))
        co_return false;
    const QPointer<FileDetail> self(this);
    const bool written = co_await write(QStringLiteral("tag"), [tag](Database &db, QString hash) {
        return file_detail_queries::addTag(db, hash, tag);
    });
    if (!written || !self)
        co_return false;
    // Checked again after the wait, as another call may have added the same tag in between.
    if (!m_tags.contains(tag))
        m_tags << tag;
    // In front, where it is offered first; loadAllTagNames() keeps it if its answer comes later.
    if (!m_allTagNames.contains(tag))
        m_allTagNames.prepend(tag);
    Q_EMIT tagAdded(tag);
    Q_EMIT changed();
    // Last, so the detail shows the tag without waiting for the pins to be read again.
    co_await m_pins.refreshPinsFromDb();
    co_return true;
}

QCoro::Task<bool> FileDetail::removeTag(QString tag)
{
    const QPointer<FileDetail> self(this);
    // The query returns no result, so finishing without an exception counts as written, also when
    // the file did not have the tag.
    const bool written = co_await write(QStringLiteral("tag"), [tag](Database &db, QString hash) -> QCoro::Task<bool> {
        co_await file_detail_queries::removeTag(db, hash, tag);
        co_return true;
    });
    if (!written || !self)
        co_return false;
    m_tags.removeAll(tag);
    Q_EMIT changed();
    co_await m_pins.refreshPinsFromDb();
    co_return true;
}

QCoro::Task<bool> FileDetail::saveDescription(QString text)
{
    const QString title = text.trimmed();
    const QPointer<FileDetail> self(this);
    const bool written = co_await write(QStringLiteral("titolo"), [title](Database &db, QString hash) {
        return file_detail_queries::setDescription(db, hash, title);
    });
    if (!written || !self)
        co_return false;
    // The trimmed text is what was stored, so the detail shows the same as the catalogue.
    m_description = title;
    Q_EMIT changed();
    co_await m_pins.refreshPinsFromDb();
    co_return true;
}

QCoro::Task<> FileDetail::openFile()
{
    Database *db = m_ctx.stores.db();
    if (!m_pin || !db || db->isClosed())
        co_return;
    // Taken before the first wait, so a step to another file meanwhile does not change which file
    // is opened or named in the message.
    const QString hash = m_pin->id;
    const QString name = m_pin->name;
    const QPointer<FileDetail> self(this);
    QList<catalogue::LiveCopy> copies;
    try {
        copies = co_await catalogue::liveCopies(*db, catalogue::FileKey::byHash(hash));
    } catch (const std::exception &e) {
        LogService::write(QStringLiteral("[Dettaglio] copie non lette: %1").arg(errorText(e)));
        co_return;
    }
    // The newest copy first: the one most likely still where it was seen.
    std::reverse(copies.begin(), copies.end());
    const OpenAttempt opened = co_await openFirstCopyOnDisk(std::move(copies), m_ctx.volumeRoots, m_pins.fileExists);
    // Past this point signals are emitted, which needs a living object. What remains is a copy no
    // application could open, or no copy found.
    if (!self || opened.outcome == OpenAttempt::Outcome::Opened)
        co_return;
    if (opened.outcome == OpenAttempt::Outcome::NoApplication) {
        LogService::write(QStringLiteral("[Dettaglio] Impossibile aprire %1: nessuna applicazione").arg(opened.path));
        Q_EMIT shortMessage(tr2("Impossibile aprire %1: nessuna applicazione", "Cannot open %1: no application").arg(name),
                            kNoCopyNoticeMs);
        co_return;
    }
    Q_EMIT shortMessage(QStringLiteral("Nessuna copia di questo file trovata su disco al momento."), kNoCopyNoticeMs);
}

} // namespace ombrisca::geo
