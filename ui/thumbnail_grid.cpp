#include "ui/thumbnail_grid.h"

#include <QFutureWatcher>
#include <QImageReader>
#include <QBuffer>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPainter>
#include <QPainterPath>
#include <QResizeEvent>
#include <QScrollBar>
#include <QThreadPool>
#include <QTimer>
#include <QUrl>
#include <QUrlQuery>
#include <QtConcurrent/QtConcurrentRun>

#include "core/base/i18n.h"
#include "core/geo/side_panel_view.h"
#include "core/platform/platform.h"
#include "ui/icons.h"

namespace ombrisca::ui {

namespace {
// Requests kept waiting: a screen or two of tiles.
constexpr int kMaxWaiting = 256;
// Where the scroll goes next: one row beyond each edge is fetched too.
constexpr int kPrefetchRows = 1;

QString iconNameOf(geo::DocIcon icon)
{
    switch (icon) {
    case geo::DocIcon::Pdf:
        return QStringLiteral("doc_pdf");
    case geo::DocIcon::Text:
        return QStringLiteral("doc_text");
    case geo::DocIcon::Table:
        return QStringLiteral("doc_table");
    case geo::DocIcon::Slides:
        return QStringLiteral("doc_slides");
    case geo::DocIcon::Music:
        return QStringLiteral("music");
    case geo::DocIcon::Generic:
        break;
    }
    return QStringLiteral("file");
}
} // namespace

// ---- GridThumbnails ---------------------------------------------------------

GridThumbnails::GridThumbnails(qint64 budgetBytes, QObject *parent)
    : QObject(parent), m_net(new QNetworkAccessManager(this)), m_cache(qsizetype(budgetBytes))
{
    // The server is this program's own, on the loopback: never through a
    // proxy the desktop may have set.
    m_net->setProxy(QNetworkProxy::NoProxy);
    m_trimTimer.setSingleShot(true);
    m_trimTimer.setInterval(1'500);
    connect(&m_trimTimer, &QTimer::timeout, this, []() {
        QThreadPool::globalInstance()->start([]() { platform::current().releaseFreedMemory(); });
    });
}

void GridThumbnails::setSource(const QString &baseUrl, const QString &key, int version)
{
    if (baseUrl == m_baseUrl && key == m_key && version == m_version)
        return;
    const bool newVersion = version != m_version;
    m_baseUrl = baseUrl;
    m_key = key;
    m_version = version;
    // The server may have what it lacked before.
    m_missing.clear();
    if (newVersion)
        m_cache.clear();
}

QImage GridThumbnails::squareCrop(const QImage &image, int side)
{
    if (image.isNull() || side <= 0)
        return {};
    const QImage scaled = image.scaled(side, side, Qt::KeepAspectRatioByExpanding, Qt::SmoothTransformation);
    return scaled.copy((scaled.width() - side) / 2, (scaled.height() - side) / 2, side, side)
        .convertToFormat(QImage::Format_RGB32);
}

const QPixmap *GridThumbnails::thumbnail(const QString &hash, const QString &path)
{
    if (const QPixmap *cached = m_cache.object(hash))
        return cached;
    if (hash.isEmpty() || m_baseUrl.isEmpty() || m_missing.contains(hash) || m_inFlight.contains(hash)
        || m_decoding.contains(hash))
        return nullptr;
    // Asked again: it is on screen now, so it moves to the front.
    m_waiting.removeIf([&hash](const auto &entry) { return entry.first == hash; });
    m_waiting.append({hash, path});
    while (m_waiting.size() > kMaxWaiting)
        m_waiting.removeFirst();
    // Sent once the frame that asked is drawn, the newest first.
    QMetaObject::invokeMethod(this, &GridThumbnails::pump, Qt::QueuedConnection);
    return nullptr;
}

QSet<QString> GridThumbnails::requested() const
{
    QSet<QString> out(m_inFlight.keyBegin(), m_inFlight.keyEnd());
    for (const auto &entry : m_waiting)
        out.insert(entry.first);
    return out;
}

void GridThumbnails::keepOnly(const QSet<QString> &visible)
{
    m_waiting.removeIf([&visible](const auto &entry) { return !visible.contains(entry.first); });
    const QList<QString> flying = m_inFlight.keys();
    for (const QString &hash : flying) {
        if (visible.contains(hash))
            continue;
        QNetworkReply *reply = m_inFlight.take(hash);
        // One already answered is taken as it comes.
        if (reply->isFinished())
            continue;
        ++m_aborted;
        reply->abort();
    }
    pump();
}

void GridThumbnails::pump()
{
    while (m_inFlight.size() < kMaxInFlight && !m_waiting.isEmpty()) {
        const auto next = m_waiting.takeLast();
        const QString hash = next.first;
        const QString path = next.second;
        QUrl url(m_baseUrl + QStringLiteral("/thumbnail"));
        QUrlQuery query;
        const auto encoded = [](const QString &text) { return QString::fromLatin1(QUrl::toPercentEncoding(text)); };
        query.addQueryItem(QStringLiteral("id"), encoded(hash));
        query.addQueryItem(QStringLiteral("v"), QString::number(m_version));
        if (!path.isEmpty())
            query.addQueryItem(QStringLiteral("path"), encoded(path));
        query.addQueryItem(QStringLiteral("k"), encoded(m_key));
        url.setQuery(query);
        QNetworkRequest request(url);
        // A thumbnail the server must first make can take a while; one that
        // never comes must not hold its place for good.
        request.setTransferTimeout(30'000);
        QNetworkReply *reply = m_net->get(request);
        m_inFlight.insert(hash, reply);
        ++m_sent;
        connect(reply, &QNetworkReply::finished, this, [this, reply, hash]() { finished(reply, hash); });
    }
}

void GridThumbnails::finished(QNetworkReply *reply, const QString &hash)
{
    reply->deleteLater();
    if (m_inFlight.value(hash) == reply)
        m_inFlight.remove(hash);
    if (reply->error() == QNetworkReply::OperationCanceledError) {
        pump();
        return;
    }
    // A thumbnail is a few tens of kilobytes: anything far larger is not
    // one.
    constexpr qint64 kMaxReply = 8 * 1024 * 1024;
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    const bool ok = reply->error() == QNetworkReply::NoError && reply->bytesAvailable() <= kMaxReply;
    if (!ok) {
        // The server answered and has nothing: not asked again. A server
        // not reachable yet is asked next time.
        if (status >= 400)
            m_missing.insert(hash);
        pump();
        return;
    }
    const QByteArray bytes = reply->readAll();
    m_decoding.insert(hash);
    auto *watcher = new QFutureWatcher<QImage>(this);
    connect(watcher, &QFutureWatcher<QImage>::finished, this, [this, watcher, hash]() {
        watcher->deleteLater();
        m_decoding.remove(hash);
        const QImage image = watcher->result();
        if (image.isNull()) {
            m_missing.insert(hash);
            return;
        }
        auto *pixmap = new QPixmap(QPixmap::fromImage(image));
        const qsizetype cost = qsizetype(pixmap->width()) * pixmap->height() * 4;
        // A full cache lets the oldest go: once the scrolling stops, what
        // they held goes back to the system.
        if (m_cache.totalCost() + cost > m_cache.maxCost())
            m_trimTimer.start();
        if (m_cache.insert(hash, pixmap, cost))
            Q_EMIT ready(hash);
    });
    watcher->setFuture(QtConcurrent::run([bytes]() {
        QBuffer buffer;
        buffer.setData(bytes);
        QImageReader reader(&buffer);
        // A large picture is decoded at about the size it is shown.
        const QSize size = reader.size();
        if (size.isValid() && std::min(size.width(), size.height()) > 2 * kSide) {
            const double scale = double(2 * kSide) / std::min(size.width(), size.height());
            reader.setScaledSize(QSize(int(size.width() * scale), int(size.height() * scale)));
        }
        return squareCrop(reader.read(), kSide);
    }));
    pump();
}

// ---- ThumbnailGridModel -----------------------------------------------------

ThumbnailGridModel::ThumbnailGridModel(QObject *parent) : QAbstractListModel(parent)
{
    // One file at a time: the files of a screen lie on a disk or two, which
    // answer no faster when asked more at once.
    m_checkPool.setMaxThreadCount(1);
}

ThumbnailGridModel::~ThumbnailGridModel()
{
    // A batch on its way stops after its current file; the pool waits for it.
    m_currentList->store(~quint64(0));
}

void ThumbnailGridModel::setPins(const geo::PinList &pins)
{
    const geo::PinList list = pins ? pins : geo::makePinList();
    // The same list as it was: only redrawn (a pin in it may have changed).
    if (list == m_pins && list->size() == m_rows) {
        if (m_rows > 0)
            Q_EMIT dataChanged(index(0), index(m_rows - 1));
        return;
    }
    beginResetModel();
    m_pins = list;
    m_rows = int(list->size());
    m_facts.clear();
    m_facts.shrink_to_fit();
    m_unasked.clear();
    m_currentList->store(++m_list);
    endResetModel();
}

geo::PinRef ThumbnailGridModel::pinAt(int row) const
{
    return row >= 0 && row < m_rows ? m_pins->at(row) : nullptr;
}

const ThumbnailGridModel::TileFacts &ThumbnailGridModel::factsAt(int row) const
{
    static const TileFacts none;
    const geo::PinRef pin = pinAt(row);
    if (!pin)
        return none;
    // One slot per row, filled when the tile is first drawn.
    if (m_facts.size() != std::size_t(m_rows))
        m_facts.assign(std::size_t(m_rows), TileFacts{});
    TileFacts &facts = m_facts[std::size_t(row)];
    if (facts.known)
        return facts;
    facts.known = true;
    facts.video = pin->mediaType == QLatin1String("video");
    facts.document = !facts.video && geo::isNonImageFile(pin->name);
    facts.path = resolvePath ? resolvePath(*pin) : pin->path;
    facts.checked = facts.document || facts.path.isEmpty() || !fileExists;
    if (!facts.checked)
        askDisk(row, facts.path);
    return facts;
}

void ThumbnailGridModel::askDisk(int row, const QString &path) const
{
    m_unasked.append({row, path});
    if (m_unasked.size() > kMaxChecksWaiting) {
        // Drawn long ago and scrolled away since: asked when drawn again.
        const int dropped = m_unasked.takeFirst().first;
        m_facts[std::size_t(dropped)].known = false;
    }
    // Sent once the frame that drew them is done, all of them together.
    if (!m_sendScheduled) {
        m_sendScheduled = true;
        QMetaObject::invokeMethod(const_cast<ThumbnailGridModel *>(this), &ThumbnailGridModel::sendChecks,
                                  Qt::QueuedConnection);
    }
}

void ThumbnailGridModel::sendChecks()
{
    m_sendScheduled = false;
    // One batch at a time: what is drawn meanwhile goes in the next.
    if (m_checking || m_unasked.isEmpty() || !fileExists)
        return;
    QList<std::pair<int, QString>> batch;
    batch.swap(m_unasked);
    std::reverse(batch.begin(), batch.end());
    m_checking = 1;
    using Answers = QList<std::pair<int, bool>>;
    auto *watcher = new QFutureWatcher<Answers>(this);
    connect(watcher, &QFutureWatcher<Answers>::finished, this, [this, watcher, list = m_list]() {
        watcher->deleteLater();
        takeAnswers(list, watcher->result());
    });
    watcher->setFuture(QtConcurrent::run(&m_checkPool, [batch = std::move(batch), exists = fileExists,
                                                        current = m_currentList, list = m_list]() {
        Answers answers;
        answers.reserve(batch.size());
        for (const auto &[row, path] : batch) {
            if (current->load() != list)
                break;
            answers.append({row, exists(path)});
        }
        return answers;
    }));
}

void ThumbnailGridModel::takeAnswers(quint64 list, const QList<std::pair<int, bool>> &answers)
{
    m_checking = 0;
    if (list == m_list) {
        for (const auto &[row, found] : answers) {
            const geo::PinRef pin = pinAt(row);
            if (!pin || std::size_t(row) >= m_facts.size())
                continue;
            TileFacts &facts = m_facts[std::size_t(row)];
            if (!facts.known || facts.checked)
                continue;
            facts.checked = true;
            if (found)
                continue;
            if (onMissing)
                onMissing(*pin, facts.path);
            // A path of this PC's disks that is not there, with no other
            // copy that could be reachable.
            const bool pcPath = facts.path.contains(QLatin1Char('\\')) || facts.path.startsWith(QLatin1Char('/'));
            facts.missing = pcPath && pin->copies <= 1;
            if (facts.missing)
                Q_EMIT dataChanged(index(row), index(row));
        }
    }
    sendChecks();
}

void ThumbnailGridModel::setSelection(const QSet<QString> &selection)
{
    if (selection == m_selection)
        return;
    m_selection = selection;
    if (m_rows > 0)
        Q_EMIT dataChanged(index(0), index(m_rows - 1));
}

int ThumbnailGridModel::rowCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : m_rows;
}

QVariant ThumbnailGridModel::data(const QModelIndex &index, int role) const
{
    const geo::PinRef pin = pinAt(index.row());
    if (!pin)
        return {};
    switch (role) {
    case Qt::DisplayRole:
        return pin->name;
    case Qt::ToolTipRole: {
        QString text = pin->name;
        if (factsAt(index.row()).missing)
            text += QLatin1Char('\n') + tr2("⚠ File non trovato su disco", "⚠ File not found on disk");
        return text + QLatin1Char('\n') + pin->dateText().left(10);
    }
    default:
        return {};
    }
}

// ---- ThumbnailTileDelegate ----------------------------------------------------

ThumbnailTileDelegate::ThumbnailTileDelegate(ThumbnailGridModel *model, GridThumbnails *thumbs, QObject *parent)
    : QStyledItemDelegate(parent), m_model(model), m_thumbs(thumbs)
{
}

QSize ThumbnailTileDelegate::sizeHint(const QStyleOptionViewItem &, const QModelIndex &) const
{
    return {m_side + ThumbnailGrid::kGap, m_side + ThumbnailGrid::kGap};
}

const QPixmap &ThumbnailTileDelegate::icon(const QString &name, int side) const
{
    const QString key = name + QLatin1Char('@') + QString::number(side);
    auto found = m_icons.find(key);
    if (found == m_icons.end())
        found = m_icons.insert(key, appIcon(name).pixmap(side, side));
    return *found;
}

void ThumbnailTileDelegate::paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const
{
    const geo::PinRef pin = m_model->pinAt(index.row());
    if (!pin)
        return;
    const ThumbnailGridModel::TileFacts &facts = m_model->factsAt(index.row());
    const int half = ThumbnailGrid::kGap / 2;
    const QRect tile = QRect(option.rect.topLeft() + QPoint(half, half), QSize(m_side, m_side));
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing, false);
    painter->fillRect(tile, QColor(0x1b, 0x1f, 0x2a));

    const QPixmap *thumb = facts.document ? nullptr : m_thumbs->thumbnail(pin->id, facts.path);
    if (thumb) {
        painter->setRenderHint(QPainter::SmoothPixmapTransform, thumb->width() != m_side);
        painter->drawPixmap(tile, *thumb);
    } else {
        // The document's icon, or the placeholder until the picture comes
        // (and for good when there is none).
        const QString iconName = facts.document ? iconNameOf(geo::docIcon(pin->name))
                                 : facts.video  ? QStringLiteral("video")
                                                : QStringLiteral("image");
        const int side = std::max(16, m_side * 3 / 10);
        const QString ext = geo::extensionLabel(pin->name);
        const int textHeight = ext.isEmpty() ? 0 : painter->fontMetrics().height() + 4;
        const QPoint iconAt(tile.center().x() - side / 2, tile.center().y() - (side + textHeight) / 2);
        painter->drawPixmap(iconAt, icon(iconName, side));
        if (!ext.isEmpty()) {
            painter->setPen(QColor(0x9a, 0xa0, 0xb4));
            painter->drawText(QRect(tile.left(), iconAt.y() + side + 4, tile.width(), textHeight),
                              Qt::AlignHCenter | Qt::AlignTop, painter->fontMetrics().elidedText(ext, Qt::ElideRight,
                                                                                                   tile.width() - 8));
        }
    }

    painter->setRenderHint(QPainter::Antialiasing, true);
    const int badge = std::clamp(m_side / 6, 16, 28);
    if (facts.video)
        painter->drawPixmap(QRect(tile.left() + 6, tile.bottom() - badge - 5, badge, badge), icon(QStringLiteral("play"), badge));
    const QRect corner(tile.right() - badge - 5, tile.top() + 6, badge, badge);
    if (facts.missing) {
        painter->setPen(Qt::NoPen);
        painter->setBrush(QColor(0xff, 0x8c, 0x1a));
        painter->drawEllipse(corner);
        painter->setPen(Qt::white);
        QFont bold = painter->font();
        bold.setBold(true);
        painter->setFont(bold);
        painter->drawText(corner, Qt::AlignCenter, QStringLiteral("!"));
    }
    if (m_model->selection().contains(pin->id)) {
        painter->fillRect(tile, QColor(0x3d, 0x7b, 0xff, 90));
        painter->setPen(QPen(QColor(0x3d, 0x7b, 0xff), 3));
        painter->setBrush(Qt::NoBrush);
        painter->drawRect(tile.adjusted(1, 1, -2, -2));
        painter->setPen(Qt::NoPen);
        painter->setBrush(QColor(0x3d, 0x7b, 0xff));
        painter->drawEllipse(corner);
        const QRectF c(corner);
        QPainterPath check;
        check.moveTo(c.left() + c.width() * 0.27, c.top() + c.height() * 0.52);
        check.lineTo(c.left() + c.width() * 0.44, c.top() + c.height() * 0.69);
        check.lineTo(c.left() + c.width() * 0.74, c.top() + c.height() * 0.34);
        painter->setPen(QPen(Qt::white, std::max(2.0, c.width() / 9), Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        painter->setBrush(Qt::NoBrush);
        painter->drawPath(check);
    }
    painter->restore();
}

// ---- ThumbnailGrid ----------------------------------------------------------

ThumbnailGrid::ThumbnailGrid(ThumbnailGridModel *model, GridThumbnails *thumbs, QWidget *parent)
    : QListView(parent), m_model(model), m_thumbs(thumbs),
      m_delegate(new ThumbnailTileDelegate(model, thumbs, this))
{
    setObjectName(QStringLiteral("thumbnailGrid"));
    setModel(model);
    setItemDelegate(m_delegate);
    setViewMode(QListView::ListMode);
    setFlow(QListView::LeftToRight);
    setWrapping(true);
    setResizeMode(QListView::Adjust);
    setUniformItemSizes(true);
    setLayoutMode(QListView::SinglePass);
    setMovement(QListView::Static);
    setSpacing(0);
    setSelectionMode(QAbstractItemView::NoSelection);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    setFrameShape(QFrame::NoFrame);
    setContextMenuPolicy(Qt::CustomContextMenu);
    setMouseTracking(true);
    setStyleSheet(QStringLiteral("QListView { background: #12151d; }"));
    connect(this, &QListView::clicked, this, [this](const QModelIndex &index) { Q_EMIT tileClicked(index.row()); });
    connect(this, &QWidget::customContextMenuRequested, this, [this](const QPoint &pos) {
        const QModelIndex index = indexAt(pos);
        if (index.isValid())
            Q_EMIT tileContextMenu(index.row(), viewport()->mapToGlobal(pos));
    });
    connect(thumbs, &GridThumbnails::ready, viewport(), qOverload<>(&QWidget::update));
    connect(model, &QAbstractItemModel::modelReset, this, [this]() { dropOutOfSight(); });
    relayout();
}

void ThumbnailGrid::relayout()
{
    // The panel around the grid has 8-pixel margins.
    m_columns = geo::gridColumns(width() + 16);
    // The list wraps a row a little before the viewport's edge: a pixel
    // short of it, and the scroll bar's width when it counts that too.
    const int available =
        std::max(viewport()->width() - 1 - (verticalScrollBar()->isVisible() ? 0 : verticalScrollBar()->sizeHint().width()),
                 m_columns * (kGap + 8));
    const int cell = available / m_columns;
    m_side = cell - kGap;
    m_delegate->setTileSize(m_side);
    if (gridSize() != QSize(cell, cell))
        setGridSize(QSize(cell, cell));
    verticalScrollBar()->setSingleStep(std::max(1, cell / 3));
}

void ThumbnailGrid::resizeEvent(QResizeEvent *event)
{
    relayout();
    QListView::resizeEvent(event);
    // The width the scroll bar leaves may have changed with it.
    relayout();
}

void ThumbnailGrid::paintEvent(QPaintEvent *event)
{
    QListView::paintEvent(event);
    Q_EMIT painted();
}

void ThumbnailGrid::scrollContentsBy(int dx, int dy)
{
    QListView::scrollContentsBy(dx, dy);
    if (!m_dropScheduled) {
        m_dropScheduled = true;
        QTimer::singleShot(0, this, [this]() {
            m_dropScheduled = false;
            dropOutOfSight();
        });
    }
}

QSet<QString> ThumbnailGrid::visibleHashes() const
{
    QSet<QString> out;
    const int cell = std::max(1, gridSize().height());
    const int rows = int(m_model->pins()->size() + m_columns - 1) / m_columns;
    const int top = verticalScrollBar()->value() / cell - kPrefetchRows;
    const int bottom = (verticalScrollBar()->value() + viewport()->height()) / cell + kPrefetchRows;
    for (int row = std::max(0, top); row <= std::min(rows - 1, bottom); ++row) {
        for (int column = 0; column < m_columns; ++column) {
            if (const geo::PinRef pin = m_model->pinAt(row * m_columns + column))
                out.insert(pin->id);
        }
    }
    return out;
}

void ThumbnailGrid::dropOutOfSight()
{
    m_thumbs->keepOnly(visibleHashes());
}

} // namespace ombrisca::ui
