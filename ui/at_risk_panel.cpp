/*
 * Lists the files at risk with thumbnail, name, date and size, and turns clicks on them into
 * signals. AtRiskPanel builds the widgets and hands each new list to AtRiskModel, which answers
 * the view cell by cell; two delegates paint the name and remove columns from those answers.
 * Thumbnails take another path: the fetcher signals a hash, and the model finds its row and has
 * that one cell repainted. An entry's hasVolCopy steers both look and clicks: without it the name
 * is red and the row can be removed.
 */
#include "ui/at_risk_panel.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QStyledItemDelegate>
#include <QTableView>
#include <QVBoxLayout>

#include "core/base/file_names.h"
#include "core/base/i18n.h"
#include "core/geo/side_panel_view.h"
#include "ui/icons.h"
#include "ui/list_table.h"
#include "ui/thumbnail_fetcher.h"

namespace ombrisca::ui {

namespace {

constexpr int kThumbSize = 36;
constexpr int kRowHeight = kThumbSize + 8;
constexpr qint64 kKiB = 1024;
constexpr qint64 kMiB = 1024 * 1024;

// The remove cell drawn as a small button (a widget per row would not
// scale to the lists this view shows).
class RemoveButtonDelegate : public QStyledItemDelegate
{
public:
    using QStyledItemDelegate::QStyledItemDelegate;

    void paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const override
    {
        // The display text decides what is drawn: the model gives a cross for a row that can be
        // removed and an empty string otherwise, which leads to the mark instead.
        const QString text = index.data(Qt::DisplayRole).toString();
        QStyleOptionViewItem background = option;
        initStyleOption(&background, index);
        background.text.clear();
        QStyle *style = option.widget ? option.widget->style() : QApplication::style();
        style->drawControl(QStyle::CE_ItemViewItem, &background, painter, option.widget);
        if (text.isEmpty()) {
            // Whether a copy is on a volume at all: a cloud, or a warning.
            const QPixmap mark = qvariant_cast<QPixmap>(index.data(Qt::DecorationRole));
            if (!mark.isNull()) {
                // In a cell 36 wide and 44 high the mark is 36 - 16 = 20 pixels a side, and the
                // button further down 36 - 12 = 24.
                const int side = std::min(option.rect.width(), option.rect.height()) - 16;
                painter->drawPixmap(QRect(option.rect.center() - QPoint(side / 2, side / 2), QSize(side, side)), mark);
            }
            return;
        }
        // A small square with a frame, lit under the pointer.
        const bool hovered = option.state & QStyle::State_MouseOver;
        const int side = std::min(option.rect.width(), option.rect.height()) - 12;
        const QRectF box(QPointF(option.rect.center()) - QPointF(side / 2.0, side / 2.0), QSizeF(side, side));
        // The view paints its other cells with this same painter, so the pen, brush and
        // antialiasing set here must not leak into them.
        painter->save();
        painter->setRenderHint(QPainter::Antialiasing);
        painter->setPen(QPen(QColor(0xff, 0x66, 0x66, hovered ? 255 : 140), 1));
        painter->setBrush(hovered ? QColor(0x5a, 0x22, 0x26) : QColor(0x2e, 0x22, 0x28));
        // A 1 pixel pen straddles its path, so the frame is pulled in by half a pixel to keep the
        // whole stroke inside the box.
        painter->drawRoundedRect(box.adjusted(0.5, 0.5, -0.5, -0.5), 4, 4);
        painter->setPen(QColor(0xff, 0x66, 0x66));
        painter->drawText(box, Qt::AlignCenter, text);
        painter->restore();
    }
};

QPixmap placeholderThumbnail(const QString &icon)
{
    const qreal ratio = qApp ? qApp->devicePixelRatio() : 1.0;
    // Physical pixels: at a ratio of 2 the pixmap is 72 by 72 while the drawing below still counts
    // in 36 by 36. The ratio must be set before the painter opens for that to hold.
    QPixmap pixmap(QSize(kThumbSize, kThumbSize) * ratio);
    pixmap.setDevicePixelRatio(ratio);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0x26, 0x2a, 0x38));
    p.drawRoundedRect(QRectF(0, 0, kThumbSize, kThumbSize), 4, 4);
    const int side = kThumbSize * 3 / 5;
    p.drawPixmap(QRect((kThumbSize - side) / 2, (kThumbSize - side) / 2, side, side), appIcon(icon).pixmap(side, side));
    return pixmap;
}

// The name cell: the thumbnail, the name and, under it, where the file
// stands, in its colour.
class NameDelegate : public QStyledItemDelegate
{
public:
    using QStyledItemDelegate::QStyledItemDelegate;

    void paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const override
    {
        QStyleOptionViewItem background = option;
        initStyleOption(&background, index);
        const QString name = background.text;
        background.text.clear();
        // The decoration is cleared too, or the style would draw the thumbnail a second time in
        // its own place.
        background.icon = QIcon();
        QStyle *style = option.widget ? option.widget->style() : QApplication::style();
        style->drawControl(QStyle::CE_ItemViewItem, &background, painter, option.widget);
        const QPixmap thumb = qvariant_cast<QPixmap>(index.data(Qt::DecorationRole));
        const QRect rect = option.rect;
        painter->drawPixmap(QRect(rect.left() + 4, rect.top() + (rect.height() - kThumbSize) / 2, kThumbSize, kThumbSize),
                            thumb);
        // The model gives a colour only to removable names; the others take the palette's text
        // colour.
        const QVariant colour = index.data(Qt::ForegroundRole);
        paintNameAndSecondLine(painter, option, rect.adjusted(kThumbSize + 12, 2, -4, -2), name,
                               colour.isValid() ? qvariant_cast<QColor>(colour) : option.palette.color(QPalette::Text),
                               index.data(AtRiskModel::SecondLineRole).toString(),
                               qvariant_cast<QColor>(index.data(AtRiskModel::SecondLineColourRole)));
    }
};

} // namespace

QString atRiskSizeText(qint64 bytes)
{
    // Each limit belongs to the smaller unit: 1024 is "1024 B" and 1025 is "1 KB". Adding half a
    // unit before dividing rounds to the nearest, so 1535 gives 1 KB and 1536 gives 2 KB.
    if (bytes <= kKiB)
        return QStringLiteral("%1 B").arg(bytes);
    if (bytes <= kMiB)
        return QStringLiteral("%1 KB").arg((bytes + kKiB / 2) / kKiB);
    // Counting whole tenths lets a rounding up carry into the first digit: 2090000 bytes make 20
    // tenths and read "2.0 MB".
    const qint64 tenths = (bytes * 10 + kMiB / 2) / kMiB;
    return QStringLiteral("%1.%2 MB").arg(tenths / 10).arg(tenths % 10);
}

QString atRiskDateText(std::optional<qint64> createdAtMs, geo::LocalClock &clock)
{
    // A throwaway pin lends its date formatting; the first 16 characters reach as far as the
    // minutes, and a shorter text passes whole.
    geo::PhotoPin pin;
    pin.createdAt = createdAtMs;
    return pin.dateText(clock).left(16);
}

AtRiskModel::AtRiskModel(ThumbnailFetcher *thumbs, QObject *parent)
    : QAbstractTableModel(parent), m_thumbs(thumbs), m_placeholder(placeholderThumbnail(QStringLiteral("image"))),
      m_docPlaceholder(placeholderThumbnail(QStringLiteral("file"))), m_cloud(tintedIcon(QStringLiteral("cloud_done"), QColor(0x6f, 0x8f, 0xf0), 24)),
      m_warning(tintedIcon(QStringLiteral("warning"), QColor(0xff, 0x55, 0x55), 24))
{
    connect(m_thumbs, &ThumbnailFetcher::ready, this, &AtRiskModel::thumbnailReady);
}

// Takes a new list either by removing rows or by a full reset. Rows are removed only when the new
// list is the old one with entries missing and the order kept; a new file, another order, the same
// length or an empty list resets the view, which loses its selection.
void AtRiskModel::setEntries(const QList<catalogue::AtRiskEntry> &entries)
{
    // Files that left the catalogue (removed from it, deleted) only take
    // their rows away: the list stays where it was scrolled to.
    if (entries.size() < m_entries.size() && !entries.isEmpty()) {
        QList<int> gone;
        // Walks both lists at once, matching by hash: with A B C D E shown and A D given, next
        // ends at 2 and gone holds rows 1, 2 and 4. If next stops short of the new list's end, an
        // entry was not found in order and the reset takes over.
        qsizetype next = 0;
        for (int row = 0; row < m_entries.size(); ++row) {
            if (next < entries.size() && m_entries.at(row).hash == entries.at(next).hash)
                ++next;
            else
                gone << row;
        }
        if (next == entries.size()) {
            // The row numbers kept here go stale with the removals; thumbnailReady builds the map
            // again when it finds it empty.
            m_rowOf.clear();
            // Runs of rows, from the bottom so that the rows above keep
            // their numbers.
            for (qsizetype i = gone.size() - 1; i >= 0;) {
                // For rows 1, 2 and 4 the first pass removes 4 to 4 and the second 1 to 2.
                const int last = gone.at(i);
                int first = last;
                while (--i >= 0 && gone.at(i) == first - 1)
                    first = gone.at(i);
                beginRemoveRows({}, first, last);
                m_entries.remove(first, last - first + 1);
                endRemoveRows();
            }
            // The remaining rows already match by hash, but taking the caller's list brings in
            // their other fields as they now are and shares its storage, by which
            // AtRiskPanel::setEntries recognises the same list. Without this the next identical
            // call would reset the view.
            m_entries = entries;
            return;
        }
    }
    beginResetModel();
    m_entries = entries;
    m_rowOf.clear();
    endResetModel();
}

void AtRiskModel::retranslate()
{
    Q_EMIT headerDataChanged(Qt::Horizontal, 0, ColumnCount - 1);
    // With no rows the last index would have row -1, so there is nothing to announce.
    if (!m_entries.isEmpty())
        Q_EMIT dataChanged(index(0, 0), index(int(m_entries.size()) - 1, ColumnCount - 1), {Qt::ToolTipRole});
}

int AtRiskModel::rowCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : int(m_entries.size());
}

int AtRiskModel::columnCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : ColumnCount;
}

QString AtRiskModel::phoneOnlyText()
{
    return QStringLiteral("(solo dispositivo — non ancora sincronizzato sul PC)");
}

QString AtRiskModel::secondLine(const catalogue::AtRiskEntry &entry)
{
    // The order of the tests matters: lacking a volume copy is reported first, whatever the path
    // holds. An entry with both a copy and a path gets no second line.
    if (!entry.hasVolCopy)
        return QStringLiteral("solo dispositivo");
    if (entry.path.isEmpty())
        return QStringLiteral("salvato — da copiare su backup");
    return QString();
}

QString AtRiskModel::removeText()
{
    return QStringLiteral("Rimuovi dal DB (non presente sul PC)");
}

QVariant AtRiskModel::data(const QModelIndex &index, int role) const
{
    if (!index.isValid() || index.row() >= m_entries.size())
        return {};
    const catalogue::AtRiskEntry &entry = m_entries.at(index.row());
    // The same test as in AtRiskPanel::onClicked, so the cross appears exactly where a click asks
    // for removal.
    const bool removable = !entry.hasVolCopy;
    switch (role) {
    case Qt::DisplayRole:
        switch (index.column()) {
        case Name:
            return displayFileName(entry.name);
        case Modified:
            return atRiskDateText(entry.createdAt, m_clock);
        case Size:
            // Nought is what the catalogue keeps for a size it does not know.
            return entry.size > 0 ? atRiskSizeText(entry.size) : QString();
        case Remove:
            return removable ? QStringLiteral("✕") : QString();
        }
        break;
    case Qt::DecorationRole:
        if (index.column() == Name) {
            // On a null pixmap a placeholder stands in, and thumbnailReady has the cell repainted
            // once the fetcher signals this hash.
            const QPixmap thumb = m_thumbs->thumbnail(entry.hash);
            if (!thumb.isNull())
                return thumb;
            return geo::isNonImageFile(entry.name) || entry.name.endsWith(QLatin1String(".pdf"), Qt::CaseInsensitive)
                       ? m_docPlaceholder
                       : m_placeholder;
        }
        // Only for rows without the button: the cloud when copies is above zero, the warning
        // otherwise.
        if (index.column() == Remove && !removable)
            return entry.copies > 0 ? m_cloud : m_warning;
        break;
    case SecondLineRole:
        if (index.column() == Name)
            return secondLine(entry);
        break;
    case SecondLineColourRole:
        return entry.hasVolCopy ? QColor(0xff, 0x8c, 0x1a) : QColor(0x6f, 0x8f, 0xf0);
    case Qt::ToolTipRole:
        if (index.column() == Remove && removable)
            return removeText();
        return entry.hasVolCopy ? entry.path : phoneOnlyText();
    case Qt::TextAlignmentRole:
        if (index.column() == Size)
            return int(Qt::AlignRight | Qt::AlignVCenter);
        return int(Qt::AlignLeft | Qt::AlignVCenter);
    case Qt::ForegroundRole:
        // A file only on a phone is the one most at risk: red, as on the map.
        if (index.column() == Name && removable)
            return QColor(0xff, 0x66, 0x66);
        if (index.column() != Name)
            return QColor(0x9a, 0xa0, 0xb4);
        break;
    default:
        break;
    }
    return {};
}

QVariant AtRiskModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation != Qt::Horizontal)
        return {};
    if (role == Qt::DisplayRole) {
        switch (section) {
        case Name:
            return tr2("Nome", "Name");
        case Modified:
            return tr2("Modifica", "Modified");
        case Size:
            return tr2("Dim.", "Size");
        default:
            return QString();
        }
    }
    if (role == Qt::TextAlignmentRole)
        return int((section == Size ? Qt::AlignRight : Qt::AlignLeft) | Qt::AlignVCenter);
    return {};
}

void AtRiskModel::thumbnailReady(const QString &hash)
{
    // Built in one pass and kept, so a burst of thumbnails does not search the list each time. A
    // hash that appears twice would lead to its last row.
    if (m_rowOf.isEmpty()) {
        m_rowOf.reserve(m_entries.size());
        for (int row = 0; row < m_entries.size(); ++row)
            m_rowOf.insert(m_entries.at(row).hash, row);
    }
    // A thumbnail may arrive for a file that has since left the list; its hash is not found and
    // nothing happens.
    if (const auto it = m_rowOf.constFind(hash); it != m_rowOf.cend())
        Q_EMIT dataChanged(index(*it, Name), index(*it, Name), {Qt::DecorationRole});
}

AtRiskPanel::AtRiskPanel(QWidget *parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("atRiskPanel"));
    // Made before the model, whose constructor connects to it.
    m_thumbs = new ThumbnailFetcher(QSize(kThumbSize, kThumbSize), this);
    m_model = new AtRiskModel(m_thumbs, this);

    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(12, 10, 12, 10);
    layout->setSpacing(8);
    auto *head = new QHBoxLayout();
    m_back = new QPushButton(this);
    m_back->setObjectName(QStringLiteral("atRiskBack"));
    m_back->setIcon(appIcon(QStringLiteral("back")));
    m_back->setFlat(true);
    head->addWidget(m_back);
    head->addStretch(1);
    m_makeSafe = new QPushButton(this);
    m_makeSafe->setObjectName(QStringLiteral("atRiskMakeSafe"));
    head->addWidget(m_makeSafe);
    layout->addLayout(head);

    m_count = new QLabel(this);
    m_count->setObjectName(QStringLiteral("atRiskCount"));
    m_count->setTextFormat(Qt::PlainText);
    QFont big = m_count->font();
    big.setBold(true);
    big.setPointSizeF(big.pointSizeF() * 1.2);
    m_count->setFont(big);
    m_count->setStyleSheet(QStringLiteral("color: #ffab40;"));
    layout->addWidget(m_count);

    m_table = new QTableView(this);
    m_table->setObjectName(QStringLiteral("atRiskTable"));
    m_table->setModel(m_model);
    // The view does not take ownership of its delegates, so the table is made their parent.
    m_table->setItemDelegateForColumn(AtRiskModel::Remove, new RemoveButtonDelegate(m_table));
    m_table->setItemDelegateForColumn(AtRiskModel::Name, new NameDelegate(m_table));
    m_table->setAlternatingRowColors(true);
    setUpListTable(m_table, kRowHeight, kThumbSize, AtRiskModel::Name);
    QHeaderView *columns = m_table->horizontalHeader();
    columns->setSectionsClickable(false);
    const QFontMetrics metrics(m_table->font());
    // Widths are measured on sample texts in the table's font, plus 18 pixels of room. The
    // sections to resize exist only once the model is set.
    columns->resizeSection(AtRiskModel::Modified, metrics.horizontalAdvance(QStringLiteral("0000-00-00 00:00")) + 18);
    columns->resizeSection(AtRiskModel::Size, metrics.horizontalAdvance(QStringLiteral("000.0 MB")) + 18);
    columns->resizeSection(AtRiskModel::Remove, kThumbSize);
    layout->addWidget(m_table, 1);

    connect(m_back, &QPushButton::clicked, this, &AtRiskPanel::backRequested);
    connect(m_makeSafe, &QPushButton::clicked, this, &AtRiskPanel::makeSafeRequested);
    connect(m_table, &QTableView::clicked, this, &AtRiskPanel::onClicked);
    // Comes last, as it writes to the buttons and the model made above.
    retranslate();
}

void AtRiskPanel::setEntries(const QList<catalogue::AtRiskEntry> &entries)
{
    const QString language = currentLanguage();
    // Done before the early return below, or a language change with an unchanged list would leave
    // the old texts.
    if (language != m_shownLanguage)
        retranslate();
    // The state is redrawn on every change of the view; the list itself
    // changes only when it is loaded again or loses files, and then it is
    // another list (a copy shares the original until either changes).
    const QList<catalogue::AtRiskEntry> &shown = m_model->entries();
    // Compares the addresses of the data, not the entries, so the check costs the same for a list
    // of any length. Two empty lists count as equal whatever their addresses.
    if (entries.size() == shown.size() && (entries.isEmpty() || entries.constData() == shown.constData()))
        return;
    m_model->setEntries(entries);
    m_count->setText(QStringLiteral("%1 file non ancora salvati").arg(entries.size()));
}

void AtRiskPanel::setThumbnailSource(const QString &baseUrl, const QString &key)
{
    m_thumbs->setSource(baseUrl, key);
}

void AtRiskPanel::retranslate()
{
    m_shownLanguage = currentLanguage();
    m_back->setText(tr2("Torna alla vista normale", "Back to normal view"));
    m_makeSafe->setText(tr2("Metti al sicuro", "Make safe"));
    m_model->retranslate();
}

void AtRiskPanel::onClicked(const QModelIndex &index)
{
    if (!index.isValid() || index.row() >= m_model->entries().size())
        return;
    const catalogue::AtRiskEntry &entry = m_model->entries().at(index.row());
    // A click in this column never opens the file: it asks for removal, or does nothing where the
    // cell shows a mark.
    if (index.column() == AtRiskModel::Remove) {
        if (!entry.hasVolCopy)
            Q_EMIT removeRequested(entry.hash);
        return;
    }
    Q_EMIT entryActivated(entry);
}

} // namespace ombrisca::ui
