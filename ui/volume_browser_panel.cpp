/*
 * Shows one level of a volume browser (volumes, or folders and files) as a table and reports
 * clicks as signals. The browser object holds the listing, the sort order and the stack of levels;
 * its changed signal leads to the panel's refresh(), which hands the entries to the model. The
 * model answers with texts, colours and short keys, and the delegate paints the cells that need
 * more than plain text. Photo thumbnails come from the fetcher: a missing one shows a blank tile
 * until its ready signal makes the model repaint that row. The panel neither sorts, scans nor
 * deletes by itself.
 */
#include "ui/volume_browser_panel.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QMenu>
#include <QPainter>
#include <QPushButton>
#include <QScrollBar>
#include <QStyledItemDelegate>
#include <QTableView>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include "core/base/format.h"
#include "core/base/i18n.h"
#include "core/geo/photo_pin.h"
#include "ui/icons.h"
#include "ui/list_table.h"
#include "ui/spinner.h"
#include "ui/thumbnail_fetcher.h"

namespace ombrisca::ui {

namespace {

constexpr int kThumbSize = 56;
// The thumbnail's 56 pixels plus 8 to spare, 64 in all.
constexpr int kRowHeight = kThumbSize + 8;
const QColor kGreen(0x4c, 0xd9, 0x64);
const QColor kBlue(0x4d, 0xa3, 0xff);
const QColor kRed(0xff, 0x5a, 0x5a);
const QColor kOrange(0xff, 0xab, 0x40);
const QColor kDim(0x9a, 0xa0, 0xb4);

using safety::BrowserEntry;

// Draws a rounded tile with the text centred in it. The pixmap is allocated in device pixels but
// painted in logical ones: at a ratio of 2 it holds 112 × 112 pixels, while the drawing code still
// works in a 56 × 56 square. An empty text gives a blank tile.
QPixmap glyph(const QString &text, const QColor &background)
{
    const qreal ratio = qApp ? qApp->devicePixelRatio() : 1.0;
    QPixmap pixmap(QSize(kThumbSize, kThumbSize) * ratio);
    pixmap.setDevicePixelRatio(ratio);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(background);
    p.drawRoundedRect(QRectF(0, 0, kThumbSize, kThumbSize), 6, 6);
    QFont font = p.font();
    font.setPixelSize(kThumbSize / 2);
    p.setFont(font);
    p.setPen(Qt::white);
    p.drawText(QRectF(0, 0, kThumbSize, kThumbSize), Qt::AlignCenter, text);
    return pixmap;
}

QString dateText(const BrowserEntry &e)
{
    // Volumes have no date to show. A time of zero or less counts as missing too, and the cell
    // stays empty.
    const std::optional<qint64> when = e.isFile() || e.type == BrowserEntry::Type::Folder ? e.createdAt : std::nullopt;
    if (!when || *when <= 0)
        return QString();
    geo::PhotoPin pin;
    pin.createdAt = when;
    return pin.dateText().left(10);
}

// The figures cell: chips for a folder, a count for a volume or a file, and
// the action cell's button (scan, open, delete), painted: a widget per row
// would not scale to folders of thousands of files.
class BrowserDelegate : public QStyledItemDelegate
{
public:
    using QStyledItemDelegate::QStyledItemDelegate;

    // Paints a cell in one of three ways: names through paintName(), sizes, dates and status
    // through the base class, figures and actions by hand over a background drawn by the style.
    void paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const override
    {
        QStyleOptionViewItem base = option;
        initStyleOption(&base, index);
        const int column = index.column();
        if (column == VolumeBrowserModel::Name) {
            paintName(painter, base, index);
            return;
        }
        if (column != VolumeBrowserModel::Figures && column != VolumeBrowserModel::Action) {
            QStyledItemDelegate::paint(painter, option, index);
            return;
        }
        // The action cell's display text is a key such as "scan", not something to read, so it is
        // removed before the style draws the background and the selection.
        base.text.clear();
        base.icon = QIcon();
        QStyle *style = option.widget ? option.widget->style() : QApplication::style();
        style->drawControl(QStyle::CE_ItemViewItem, &base, painter, option.widget);
        // The view uses the same painter for the other cells, so the pen, brush, font and render
        // hint changed below have to be put back.
        painter->save();
        painter->setRenderHint(QPainter::Antialiasing);
        if (column == VolumeBrowserModel::Figures)
            paintFigures(painter, option.rect, index.data(VolumeBrowserModel::FiguresRole).toList());
        else
            paintAction(painter, option, index.data(Qt::DisplayRole).toString());
        painter->restore();
    }

private:
    // Only volumes supply a second line; a name without one is drawn by the base class. With one,
    // the style first draws everything but the text, and the two lines then go into the rectangle
    // it reserves for text.
    void paintName(QPainter *painter, QStyleOptionViewItem base, const QModelIndex &index) const
    {
        const QString second = index.data(VolumeBrowserModel::SecondLineRole).toString();
        if (second.isEmpty()) {
            QStyledItemDelegate::paint(painter, base, index);
            return;
        }
        // Kept before the text is cleared, because it is still to be drawn as the first line.
        const QString first = base.text;
        base.text.clear();
        QStyle *style = base.widget ? base.widget->style() : QApplication::style();
        style->drawControl(QStyle::CE_ItemViewItem, &base, painter, base.widget);
        const QRect textRect = style->subElementRect(QStyle::SE_ItemViewItemText, &base, base.widget);
        paintNameAndSecondLine(painter, base, textRect, first, base.palette.color(QPalette::Text), second,
                               QColor(index.data(VolumeBrowserModel::SecondLineColorRole).toString()));
    }

    static void paintFigures(QPainter *painter, const QRect &rect, const QVariantList &figures)
    {
        // Pairs of (count, colour), right-aligned; a chip of 0 shows nothing.
        int right = rect.right() - 4;
        const QFontMetrics metrics(painter->font());
        // Walks the pairs from last to first, since the chips are laid out from the right edge;
        // the list's order is thus kept from left to right. With counts 12, 0, 3 the 3 goes at the
        // edge, the 0 takes no room and the 12 stands next to the 3. An empty list starts at -2
        // and never enters the loop, which needs the signed index.
        for (qsizetype i = figures.size() - 2; i >= 0; i -= 2) {
            const qint64 count = figures[i].toLongLong();
            if (count <= 0)
                continue;
            const QColor color(figures[i + 1].toString());
            const QString text = QString::number(count);
            const int width = metrics.horizontalAdvance(text) + 12;
            const QRectF chip(right - width, rect.center().y() - 10, width, 20);
            painter->setPen(Qt::NoPen);
            QColor fill = color;
            fill.setAlpha(60);
            painter->setBrush(fill);
            painter->drawRoundedRect(chip, 10, 10);
            painter->setPen(color);
            painter->drawText(chip, Qt::AlignCenter, text);
            // The next chip ends 4 pixels to the left of this one.
            right -= width + 4;
        }
    }

    // Turns the model's key into a symbol: "scan" is a green triangle, "delete" a red bin, and
    // others get a dim arrow. Keys must match the strings returned by VolumeBrowserModel::data()
    // for the Action column.
    static void paintAction(QPainter *painter, const QStyleOptionViewItem &option, const QString &kind)
    {
        const bool hovered = option.state & QStyle::State_MouseOver;
        const int side = 28;
        const QRectF box(QPointF(option.rect.center()) - QPointF(side / 2.0, side / 2.0), QSizeF(side, side));
        QColor color = kDim;
        QString text = QStringLiteral("›");
        if (kind == QLatin1String("scan")) {
            color = kGreen;
            text = QStringLiteral("▶");
        } else if (kind == QLatin1String("delete")) {
            color = kRed;
            text = QStringLiteral("🗑");
        }
        // The arrow for "open" stands alone and larger; the others sit on a tinted disc that gets
        // stronger under the mouse.
        if (kind != QLatin1String("open")) {
            QColor fill = color;
            fill.setAlpha(hovered ? 90 : 45);
            painter->setPen(Qt::NoPen);
            painter->setBrush(fill);
            painter->drawEllipse(box);
        }
        painter->setPen(color);
        QFont font = painter->font();
        font.setPixelSize(kind == QLatin1String("open") ? 22 : 14);
        painter->setFont(font);
        painter->drawText(box, Qt::AlignCenter, text);
    }
};

} // namespace

// Words and colours the time since the last scan. Days are full periods of 24 hours, not calendar
// dates: a scan at 23:00 seen at 08:00 the next morning is 9 hours old, so 0 days and "oggi". Up
// to 7 days is green, 8 to 30 orange, 31 or more red, as is a volume never scanned.
ScanAgeText scanAgeText(std::optional<qint64> lastScannedMs, const QDateTime &now)
{
    if (!lastScannedMs)
        return {QStringLiteral("mai scansionato"), kRed.name()};
    // A scan time later than now, as after a clock change, would give negative days; it counts as
    // today.
    const qint64 days = std::max<qint64>(0, (now.toMSecsSinceEpoch() - *lastScannedMs) / 86'400'000);
    const QString color = days <= 7 ? kGreen.name() : days <= 30 ? kOrange.name() : kRed.name();
    if (days == 0)
        return {QStringLiteral("scansionato oggi"), color};
    if (days == 1)
        return {QStringLiteral("scansionato ieri"), color};
    return {QStringLiteral("scansionato %1 giorni fa").arg(days), color};
}

VolumeBrowserModel::VolumeBrowserModel(ThumbnailFetcher *thumbs, QObject *parent)
    : QAbstractTableModel(parent), m_thumbs(thumbs)
{
    connect(m_thumbs, &ThumbnailFetcher::ready, this, &VolumeBrowserModel::thumbnailReady);
}

void VolumeBrowserModel::setEntries(const QList<safety::BrowserEntry> &entries)
{
    beginResetModel();
    m_entries = entries;
    // The row numbers belong to the old listing. decoration() rebuilds the map when it next meets
    // a missing thumbnail.
    m_rowOf.clear();
    endResetModel();
}

// Only records which title carries the arrow and has the titles redrawn. The rows are expected in
// this order already; nothing is sorted here.
void VolumeBrowserModel::setSort(safety::BrowserSort key, bool ascending)
{
    m_sort = key;
    m_ascending = ascending;
    Q_EMIT headerDataChanged(Qt::Horizontal, Name, Date);
}

int VolumeBrowserModel::rowCount(const QModelIndex &parent) const
{
    // A table's cells have no children, so a valid parent has no rows.
    return parent.isValid() ? 0 : int(m_entries.size());
}

int VolumeBrowserModel::columnCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : ColumnCount;
}

// Picks the picture for the name cell. The fixed pictures are built at the first call and reused
// after that, so there must be an application object by then. A photo without a hash cannot be
// looked up and gets the document tile, like other files that are not videos.
QVariant VolumeBrowserModel::decoration(const BrowserEntry &e) const
{
    static const QPixmap volume = appIcon(QStringLiteral("usb")).pixmap(kThumbSize - 16, kThumbSize - 16);
    static const QPixmap folder = appIcon(QStringLiteral("folder")).pixmap(kThumbSize - 16, kThumbSize - 16);
    static const QPixmap video = glyph(QStringLiteral("🎬"), QColor(0x26, 0x2a, 0x38));
    static const QPixmap document = glyph(QStringLiteral("📄"), QColor(0x26, 0x2a, 0x38));
    static const QPixmap waiting = glyph(QString(), QColor(0x26, 0x2a, 0x38));
    switch (e.type) {
    case BrowserEntry::Type::Volume:
        return volume;
    case BrowserEntry::Type::Folder:
        return folder;
    case BrowserEntry::Type::File:
        break;
    }
    if (e.mediaType == QLatin1String("photo") && !e.hash.isEmpty()) {
        const QPixmap thumb = m_thumbs->thumbnail(e.hash);
        if (!thumb.isNull())
            return thumb;
        // Built once per listing, at the first missing thumbnail, so that each arrival is a hash
        // lookup and not a search through thousands of rows.
        if (m_rowOf.isEmpty())
            for (int row = 0; row < m_entries.size(); ++row)
                m_rowOf.insert(m_entries[row].hash, row);
        return waiting;
    }
    return e.mediaType == QLatin1String("video") ? video : document;
}

// Serves both the view and BrowserDelegate. Cells that have nothing for a role return an empty
// value, which paintName() relies on to tell rows without a second line.
QVariant VolumeBrowserModel::data(const QModelIndex &index, int role) const
{
    if (!index.isValid() || index.row() >= m_entries.size())
        return {};
    const BrowserEntry &e = m_entries.at(index.row());
    const bool file = e.isFile();
    switch (index.column()) {
    case Name:
        if (role == Qt::DisplayRole)
            return file ? e.name : e.label;
        if (role == Qt::DecorationRole)
            return decoration(e);
        if (role == Qt::ToolTipRole && file)
            return e.path;
        if (e.type == BrowserEntry::Type::Volume && (role == SecondLineRole || role == SecondLineColorRole)) {
            // Worked out against the current time at each request, so the age is right whenever
            // the row is repainted.
            const ScanAgeText age = scanAgeText(e.lastScanned, QDateTime::currentDateTime());
            return role == SecondLineRole ? age.text : age.color;
        }
        break;
    case Size:
        if (role == Qt::DisplayRole) {
            const QString text = fmtSize(e.size);
            return text.isEmpty() ? QStringLiteral("—") : text;
        }
        if (role == Qt::TextAlignmentRole)
            return int(Qt::AlignRight | Qt::AlignVCenter);
        break;
    case Date:
        if (role == Qt::DisplayRole)
            return dateText(e);
        if (role == Qt::TextAlignmentRole)
            return int(Qt::AlignRight | Qt::AlignVCenter);
        break;
    case Figures:
        if (role == FiguresRole) {
            // Pairs of count and colour, in the order paintFigures() reads them. A folder gives
            // three, a volume and a file one each.
            if (e.type == BrowserEntry::Type::Folder)
                return QVariantList{e.green, kGreen.name(), e.blue, kBlue.name(), e.red, kRed.name()};
            if (e.type == BrowserEntry::Type::Volume)
                return QVariantList{e.total, kDim.name()};
            return QVariantList{e.copies, e.isSafe ? kGreen.name() : kBlue.name()};
        }
        break;
    case Status:
        if (!file)
            break;
        // Safety is tested first, so a safe file shows the tick whatever its copies. Otherwise 0
        // copies gives the warning and 1 or more the cloud. The colours below follow the same
        // order and must change with it.
        if (role == Qt::DisplayRole)
            return e.isSafe ? QStringLiteral("✔") : e.copies == 0 ? QStringLiteral("⚠") : QStringLiteral("☁");
        if (role == Qt::ForegroundRole)
            return e.isSafe ? kGreen : e.copies == 0 ? kRed : kBlue;
        if (role == Qt::TextAlignmentRole)
            return int(Qt::AlignCenter);
        break;
    case Action:
        // These are keys for the delegate's paintAction(), not texts for the user, so they are not
        // translated.
        if (role == Qt::DisplayRole)
            return file ? QStringLiteral("delete")
                        : e.type == BrowserEntry::Type::Volume ? QStringLiteral("scan") : QStringLiteral("open");
        if (role == Qt::ToolTipRole)
            return file ? tr2("Elimina dal PC", "Delete from PC")
                        : e.type == BrowserEntry::Type::Volume ? QStringLiteral("Scansiona ora") : QVariant();
        break;
    default:
        break;
    }
    return {};
}

QVariant VolumeBrowserModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole)
        return {};
    const auto titled = [this](const QString &title, safety::BrowserSort key) {
        return m_sort == key ? title + (m_ascending ? QStringLiteral(" ↑") : QStringLiteral(" ↓")) : title;
    };
    switch (section) {
    case Name:
        return titled(tr2("Nome", "Name"), safety::BrowserSort::Name);
    case Size:
        return titled(tr2("Dim.", "Size"), safety::BrowserSort::Size);
    case Date:
        return titled(tr2("Data", "Date"), safety::BrowserSort::Date);
    default:
        return QString();
    }
}

void VolumeBrowserModel::thumbnailReady(const QString &hash)
{
    // The map is emptied with each new listing, so a thumbnail asked for by an earlier one may
    // find no row here and is ignored.
    const auto it = m_rowOf.constFind(hash);
    if (it == m_rowOf.constEnd())
        return;
    const QModelIndex cell = index(*it, Name);
    // Repainting the cell calls decoration() again, which now asks the fetcher for the finished
    // picture.
    Q_EMIT dataChanged(cell, cell, {Qt::DecorationRole});
}

// Builds the widgets, then connects them, and ends with a first retranslate() and refresh(),
// because the browser may already hold a level and its changed signal covers only later changes.
VolumeBrowserPanel::VolumeBrowserPanel(safety::VolumeBrowser &browser, QWidget *parent)
    : QWidget(parent), m_browser(browser)
{
    setObjectName(QStringLiteral("volumeBrowserPanel"));
    m_thumbs = new ThumbnailFetcher(QSize(kThumbSize, kThumbSize), this);
    m_model = new VolumeBrowserModel(m_thumbs, this);

    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(12, 10, 12, 10);
    layout->setSpacing(8);
    auto *head = new QHBoxLayout();
    head->setSpacing(6);
    const auto toolButton = [this, head](const char *name, const QString &icon) {
        auto *button = new QToolButton(this);
        button->setObjectName(QString::fromLatin1(name));
        button->setIcon(appIcon(icon));
        button->setAutoRaise(true);
        head->addWidget(button);
        return button;
    };
    m_close = toolButton("browserClose", QStringLiteral("close"));
    m_up = toolButton("browserUp", QStringLiteral("back"));
    m_breadcrumb = new QLabel(this);
    m_breadcrumb->setObjectName(QStringLiteral("browserBreadcrumb"));
    m_breadcrumb->setTextFormat(Qt::PlainText);
    m_breadcrumb->setMinimumWidth(60);
    // Ignoring the text's own width keeps a long path from widening the panel. refresh() puts the
    // full path in the tooltip.
    m_breadcrumb->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    QFont bold = m_breadcrumb->font();
    bold.setBold(true);
    m_breadcrumb->setFont(bold);
    head->addWidget(m_breadcrumb, 1);
    m_showOnMap = new QToolButton(this);
    m_showOnMap->setObjectName(QStringLiteral("browserShowOnMap"));
    m_showOnMap->setIcon(appIcon(QStringLiteral("globe_search")));
    m_showOnMap->setAutoRaise(true);
    head->addWidget(m_showOnMap);
    m_geotag = new QPushButton(this);
    m_geotag->setObjectName(QStringLiteral("browserGeotag"));
    head->addWidget(m_geotag);
    layout->addLayout(head);

    m_spinner = new Spinner(36, this);
    layout->addWidget(m_spinner, 0, Qt::AlignHCenter);

    m_table = new QTableView(this);
    m_table->setObjectName(QStringLiteral("browserTable"));
    m_table->setModel(m_model);
    // The view does not take ownership of its delegate, so the table is made its parent.
    m_table->setItemDelegate(new BrowserDelegate(m_table));
    setUpListTable(m_table, kRowHeight, kThumbSize, VolumeBrowserModel::Name);
    m_table->setContextMenuPolicy(Qt::CustomContextMenu);
    QHeaderView *columns = m_table->horizontalHeader();
    const QFontMetrics metrics(m_table->font());
    // Fixed columns are measured from a sample text in the table's font, so they follow the font
    // size.
    columns->resizeSection(VolumeBrowserModel::Size, metrics.horizontalAdvance(QStringLiteral("000.0 MB")) + 18);
    columns->resizeSection(VolumeBrowserModel::Date, metrics.horizontalAdvance(QStringLiteral("0000-00-00")) + 18);
    // The 44 equals the padding of three chips (3 × 12) plus the two gaps between them (2 × 4) in
    // paintFigures(); a change to those numbers affects this width too.
    columns->resizeSection(VolumeBrowserModel::Figures, metrics.horizontalAdvance(QStringLiteral("00000")) * 3 + 44);
    columns->resizeSection(VolumeBrowserModel::Status, 30);
    columns->resizeSection(VolumeBrowserModel::Action, 40);
    layout->addWidget(m_table, 1);

    connect(m_close, &QToolButton::clicked, this, &VolumeBrowserPanel::closeRequested);
    connect(m_up, &QToolButton::clicked, this, &VolumeBrowserPanel::upRequested);
    connect(m_showOnMap, &QToolButton::clicked, this, &VolumeBrowserPanel::showOnMapRequested);
    // One button with two meanings. The flag is read at the click, and retranslate() keeps the
    // label in step with it.
    connect(m_geotag, &QPushButton::clicked, this, [this]() {
        if (m_geotagWaiting)
            Q_EMIT cancelGeotagRequested();
        else
            Q_EMIT geotagFolderRequested();
    });
    connect(m_table, &QTableView::clicked, this, &VolumeBrowserPanel::onClicked);
    connect(m_table, &QTableView::customContextMenuRequested, this, [this](const QPoint &pos) {
        // The position is relative to the viewport, not to the table with its header, so the same
        // viewport converts it to screen coordinates.
        const QModelIndex index = m_table->indexAt(pos);
        if (index.isValid())
            showContextMenu(index.row(), m_table->viewport()->mapToGlobal(pos));
    });
    // The active title flips the direction; another becomes active, ascending.
    connect(columns, &QHeaderView::sectionClicked, this, [this](int section) {
        static const QHash<int, safety::BrowserSort> keys{{VolumeBrowserModel::Name, safety::BrowserSort::Name},
                                                          {VolumeBrowserModel::Size, safety::BrowserSort::Size},
                                                          {VolumeBrowserModel::Date, safety::BrowserSort::Date}};
        // Clicks on titles without a sort key do nothing.
        if (keys.contains(section))
            m_browser.sortBy(keys.value(section));
    });
    connect(&m_browser, &safety::VolumeBrowser::changed, this, &VolumeBrowserPanel::refresh);
    retranslate();
    refresh();
}

void VolumeBrowserPanel::setThumbnailSource(const QString &baseUrl, const QString &key)
{
    m_thumbs->setSource(baseUrl, key);
}

void VolumeBrowserPanel::setGeotagWaiting(bool waiting)
{
    if (waiting == m_geotagWaiting)
        return;
    m_geotagWaiting = waiting;
    // Both are needed: the flag changes the button's text and also whether refresh() shows it.
    retranslate();
    refresh();
}

void VolumeBrowserPanel::retranslate()
{
    m_close->setToolTip(tr2("Chiudi", "Close"));
    m_up->setToolTip(tr2("Su", "Up"));
    m_showOnMap->setToolTip(tr2("Mostra su mappa", "Show on map"));
    m_geotag->setText(m_geotagWaiting ? tr2("Annulla geotag", "Cancel geotag")
                                      : tr2("Geotag questa cartella", "Geotag this folder"));
    // The model builds its titles on request in the current language; the signal makes the header
    // ask for them again.
    Q_EMIT m_model->headerDataChanged(Qt::Horizontal, 0, VolumeBrowserModel::ColumnCount - 1);
}

int VolumeBrowserPanel::scrollOffset() const
{
    return m_table->verticalScrollBar()->value();
}

// Brings the panel in line with the browser. While a level loads, only the controls above the
// table change: the old rows and m_shownDepth stay, so that the comparison of depths is made when
// the new listing arrives.
void VolumeBrowserPanel::refresh()
{
    const auto level = m_browser.level();
    const bool loading = m_browser.loading();
    m_up->setVisible(level.has_value());
    m_breadcrumb->setText(m_browser.breadcrumb());
    m_breadcrumb->setToolTip(m_browser.breadcrumb());
    const bool files = !loading && m_browser.hasFiles();
    m_showOnMap->setVisible(files);
    // Offered for a level that has a scanFrom and at least one file without a position. While a
    // geotag is waiting the last condition is waived, so that it can still be cancelled.
    m_geotag->setVisible(files && level && level->scanFrom
                         && (m_geotagWaiting || m_browser.hasFileWithoutPosition()));
    m_spinner->setVisible(loading);
    m_table->setVisible(!loading);
    if (loading)
        return;
    const int depth = int(m_browser.stack().size());
    // Fewer levels than last shown means the user went up: from 3 to 2, for example. The same
    // depth or a greater one starts the list at the top.
    const bool cameBack = depth < m_shownDepth;
    // The lists share one buffer after setEntries(), and a change to either copies it first. The
    // same address and size therefore mean the same rows, and a model reset, which would lose the
    // selection and the row map, is avoided.
    if (m_model->entries().constData() != m_browser.entries().constData()
        || m_model->entries().size() != m_browser.entries().size())
        m_model->setEntries(m_browser.entries());
    m_model->setSort(m_browser.sort(), m_browser.sortAscending());
    m_shownDepth = depth;
    // Back where the list was when this level was left, once it is laid out.
    if (cameBack && m_browser.savedOffset() > 0) {
        // The scroll bar's range is not yet that of the new rows, and setting the value now could
        // cut it short. The timer waits for the event loop, and is dropped if the panel is
        // destroyed first.
        const int offset = m_browser.savedOffset();
        QTimer::singleShot(0, this, [this, offset]() { m_table->verticalScrollBar()->setValue(offset); });
    } else if (!cameBack) {
        m_table->scrollToTop();
    }
}

// The action cell asks for a deletion on a file and for a scan on a volume. On a folder it falls
// through to the last line, as do clicks on the other columns, and the entry is activated.
void VolumeBrowserPanel::onClicked(const QModelIndex &index)
{
    if (!index.isValid() || index.row() >= m_model->entries().size())
        return;
    // A copy, because a receiver of the signals below may change the listing and so replace the
    // model's entries.
    const BrowserEntry entry = m_model->entries().at(index.row());
    if (index.column() == VolumeBrowserModel::Action) {
        if (entry.isFile()) {
            Q_EMIT deleteRequested(entry);
            return;
        }
        if (entry.type == BrowserEntry::Type::Volume) {
            Q_EMIT scanRequested(entry);
            return;
        }
    }
    // The offset goes along so that refresh() can return to it through savedOffset() when the user
    // comes back up.
    Q_EMIT entryActivated(entry, scrollOffset());
}

// Opens a menu for a file and returns it, or null for other rows and for rows out of range.
// popup() does not wait, and the menu deletes itself when closed, so the returned pointer is good
// only while the menu is open.
QMenu *VolumeBrowserPanel::showContextMenu(int row, const QPoint &globalPos)
{
    if (row < 0 || row >= m_model->entries().size() || !m_model->entries().at(row).isFile())
        return nullptr;
    // The actions keep this copy, since the listing can change while the menu is open and the row
    // number would then mean another file.
    const BrowserEntry entry = m_model->entries().at(row);
    auto *menu = new QMenu(this);
    menu->setAttribute(Qt::WA_DeleteOnClose);
    menu->addAction(tr2("Apri con...", "Open with..."), this, [this, entry]() { Q_EMIT openWithRequested(entry); });
    // Only the wording depends on whether the file has a latitude; both send the same request.
    menu->addAction(entry.lat ? QStringLiteral("Correggi posizione") : QStringLiteral("Assegna posizione"), this,
                    [this, entry]() { Q_EMIT geotagFileRequested(entry); });
    menu->popup(globalPos);
    return menu;
}

} // namespace ombrisca::ui
