/*
 * Turns the map view's state into what the side panel shows. panelListing settles on one kind and
 * one list, and headerText and displayPinsLogLine then word that listing, so they need the view it
 * was made from. The other texts depend only on the numbers or flag passed in. The last part sorts
 * files by name extension alone, without opening them, to pick tile icons and labels. Nothing here
 * keeps state between calls.
 */
#include "core/geo/side_panel_view.h"

#include <algorithm>
#include <cmath>

#include "core/base/format.h"
#include "core/geo/map_view_state.h"

namespace ombrisca::geo {

// Several view flags can be set at once, and the first one tested wins: at-risk with an active
// search is listed as AtRisk. Reordering the tests changes which header the user sees.
PanelListing panelListing(const MapViewState &view, const PinList &recentFiles)
{
    PanelListing listing;
    // A view without a list gets a new one, because headerText and the log line dereference pins
    // without a null check.
    listing.pins = view.filteredPins ? view.filteredPins : makePinList();
    if (view.showOnlyUnsafe)
        listing.kind = PanelKind::AtRisk;
    else if (view.textSearchActive)
        listing.kind = PanelKind::SearchResult;
    else if (view.mapFiltered)
        listing.kind = PanelKind::MapArea;
    else if (view.listedFolder)
        listing.kind = PanelKind::VolumeFolder;
    else if (view.showMapPanel)
        listing.kind = PanelKind::WithPosition;
    else {
        listing.kind = PanelKind::Recent;
        // The pins with a position are only part of the catalogue: a file
        // without one must still be found here.
        if (recentFiles && !recentFiles->isEmpty())
            listing.pins = recentFiles;
    }
    return listing;
}

namespace panel_texts {

QString headerText(const PanelListing &listing, const MapViewState &view)
{
    const qsizetype n = listing.pins->size();
    switch (listing.kind) {
    case PanelKind::SearchResult: {
        // NaN marks a missing coordinate, and NaN != 0 is true, so the comparison with zero cannot
        // replace the isnan tests.
        const auto placed = std::count_if(listing.pins->cbegin(), listing.pins->cend(), [](const PinRef &pin) {
            return !std::isnan(pin->lat) && pin->lat != 0 && !std::isnan(pin->lng);
        });
        QString text = QStringLiteral("%1 trovati · %2 con GPS").arg(argText(n), argText(placed));
        if (view.geoPlace && !view.geoPlace->isEmpty())
            text += QStringLiteral(" · mappa su ") + *view.geoPlace;
        return text;
    }
    case PanelKind::MapArea:
        return QStringLiteral("%1 in quest'area").arg(n);
    case PanelKind::VolumeFolder:
        // Both places are filled in one call, so a folder name that itself contains "%2" stays as
        // it is; chained calls would put the count into it.
        return QStringLiteral("%1 · %2 file").arg(argText(view.listedFolder.value_or(QString())), argText(n));
    case PanelKind::WithPosition:
    case PanelKind::Recent:
    case PanelKind::AtRisk:
        break;
    }
    return QStringLiteral("%1 con GPS").arg(n);
}

QString unsafeCountText(qint64 unsafeCount)
{
    return QStringLiteral("%1 non ancora %2")
        .arg(argText(unsafeCount), unsafeCount == 1 ? QStringLiteral("salvato") : QStringLiteral("salvati"));
}

QString unsafeSuffix(qint64 unsafeCount)
{
    // Zero gives an empty string, so the separator dot never stands alone after the header.
    return unsafeCount > 0 ? QStringLiteral("· ") + unsafeCountText(unsafeCount) : QString();
}

QString selectionText(qsizetype count)
{
    return QStringLiteral("%1 selezionat%2").arg(argText(count), count == 1 ? QStringLiteral("o") : QStringLiteral("i"));
}

QString emptyText(bool anyPosition)
{
    return anyPosition ? QStringLiteral("Seleziona un'area sulla mappa") : QStringLiteral("Per ora nessun file con GPS");
}

QString displayPinsLogLine(const PanelListing &listing, const MapViewState &view, qsizetype recentFiles)
{
    const auto flag = [](bool on) { return on ? QStringLiteral("true") : QStringLiteral("false"); };
    // The length of filteredPins is the view's own and can differ from the listed pins when the
    // default view shows the recent files. The first name is read only from a list that has one,
    // since first() needs a non-empty list.
    return QStringLiteral("[displayPins] isDefaultMode=%1 showOnlyUnsafe=%2 textSearchActive=%3 mapFiltered=%4 "
                          "showMapPanel=%5 recentFiles.len=%6 filteredPins.len=%7 displayPins.first=%8")
        .arg(flag(listing.isDefault()), flag(view.showOnlyUnsafe), flag(view.textSearchActive), flag(view.mapFiltered),
             flag(view.showMapPanel), argText(recentFiles), argText(view.filteredPins ? view.filteredPins->size() : 0),
             listing.pins->isEmpty() ? QStringLiteral("(vuoto)") : listing.pins->first()->name);
}

} // namespace panel_texts

int gridColumns(int panelWidth)
{
    // The division drops the remainder: 1000 pixels give 7 columns, 300 give 2, raised to 3, and
    // 2940 give 21, cut to 20.
    return std::clamp(panelWidth / 140, 3, 20);
}

namespace {
QString extensionOf(const QString &name)
{
    // Only the part after the last dot counts: "a.tar.GZ" gives "gz", and "a." gives an empty
    // string, as does a name without a dot.
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    return dot < 0 ? QString() : name.mid(dot + 1).toLower();
}

bool oneOf(const QString &ext, std::initializer_list<const char *> list)
{
    // The comparison is case-sensitive, so it relies on extensionOf having lowered the extension.
    return std::any_of(list.begin(), list.end(), [&ext](const char *e) { return ext == QLatin1String(e); });
}

// Entries are lower case without the dot. isNonImageFile and docIcon share these lists, so an
// extension added here changes both.
const std::initializer_list<const char *> kTextExt{"doc", "docx", "odt", "txt"};
const std::initializer_list<const char *> kTableExt{"xls", "xlsx", "ods", "csv"};
const std::initializer_list<const char *> kSlidesExt{"ppt", "pptx", "odp"};
const std::initializer_list<const char *> kMusicExt{"mp3", "wav", "flac", "aac", "ogg", "m4a", "wma", "opus"};
} // namespace

bool isNonImageFile(const QString &name)
{
    const QString ext = extensionOf(name);
    // "pdf" is in none of the lists, so a PDF gives false here although docIcon has an icon for
    // it.
    return oneOf(ext, kTextExt) || oneOf(ext, kTableExt) || oneOf(ext, kSlidesExt) || oneOf(ext, kMusicExt);
}

DocIcon docIcon(const QString &name)
{
    const QString ext = extensionOf(name);
    if (ext == QLatin1String("pdf"))
        return DocIcon::Pdf;
    if (oneOf(ext, kTextExt))
        return DocIcon::Text;
    if (oneOf(ext, kTableExt))
        return DocIcon::Table;
    if (oneOf(ext, kSlidesExt))
        return DocIcon::Slides;
    if (oneOf(ext, kMusicExt))
        return DocIcon::Music;
    return DocIcon::Generic;
}

QString extensionLabel(const QString &name)
{
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    return dot < 0 ? QString() : name.mid(dot + 1).toUpper();
}

} // namespace ombrisca::geo
