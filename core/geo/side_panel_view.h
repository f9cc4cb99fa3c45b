#pragma once

#include <QString>

#include "core/geo/photo_pin.h"

namespace ombrisca::geo {

class MapViewState;

// Which list the side panel shows, as its header names it.
enum class PanelKind {
    Recent,       // the default view: every catalogued file, newest first
    SearchResult, // the hits of a search (with the place it named, if any)
    MapArea,      // the files inside the map's area
    VolumeFolder, // a folder of a volume, listed by the volume browser
    WithPosition, // the map is shown without a filter: every file with a position
    AtRisk,       // the files not yet on a backup disk
};

// What the side panel lists now. In the default view (no search, no area,
// no at-risk view, no map) it is every catalogued file whether or not it
// has a position; everywhere else it is the view's own list.
struct PanelListing
{
    PanelKind kind = PanelKind::Recent;
    PinList pins = makePinList();

    bool isDefault() const { return kind == PanelKind::Recent; }
};

// `recentFiles` is the pin loader's list of every catalogued file; when it
// is empty the default view falls back on the view's list.
PanelListing panelListing(const MapViewState &view, const PinList &recentFiles);

// The side panel's texts. Most are Italian only, as the program has always
// shown them.
namespace panel_texts {
// The header line outside the default and the at-risk views, e.g.
// "12 trovati · 3 con GPS · mappa su Bologna", "5 in quest'area",
// "40 con GPS".
QString headerText(const PanelListing &listing, const MapViewState &view);
// "· 3 non ancora salvati" after the header while files are at risk; ""
// when none is.
QString unsafeSuffix(qint64 unsafeCount);
// "3 non ancora salvati" in the at-risk view's own header.
QString unsafeCountText(qint64 unsafeCount);
// The selection bar's "1 selezionato" / "4 selezionati".
QString selectionText(qsizetype count);
// What an empty list says.
QString emptyText(bool anyPosition);
// The line logged when what the panel lists changes.
QString displayPinsLogLine(const PanelListing &listing, const MapViewState &view, qsizetype recentFiles);
} // namespace panel_texts

// The grid's columns for a panel this wide: one per 140 pixels, 3 to 20.
int gridColumns(int panelWidth);

// Documents show an icon instead of a thumbnail; PDFs, pictures and videos
// get a thumbnail.
bool isNonImageFile(const QString &name);
// The icon a document tile shows, by the file's extension.
enum class DocIcon { Pdf, Text, Table, Slides, Music, Generic };
DocIcon docIcon(const QString &name);
// The extension in capitals ("JPG"), "" when the name has no dot.
QString extensionLabel(const QString &name);

} // namespace ombrisca::geo
