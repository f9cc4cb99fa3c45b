/*
 * Shows one file in detail, with a large preview and editable tags and title. setPin hands the pin
 * to a FileDetail, which holds the state, and its changed signal leads to refresh, which updates
 * everything except the preview and the title text. The preview goes its own way: buildPreview
 * chooses a source by the kind of file and whether its disk is there, and a picture falls back
 * from the full decode to the helper and then to the cached thumbnail. Each of these steps carries
 * a request number and compares it after waiting, so a result for a file already left is dropped.
 */
#include "ui/full_image_panel.h"

#include <QFileInfo>
#include <QHBoxLayout>
#include <QImageReader>
#include <QKeyEvent>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QPainter>
#include <QPainterPath>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include "core/base/async.h"
#include "core/base/file_names.h"
#include "core/base/i18n.h"
#include "core/geo/pin_loader.h"
#include "core/lifecycle/ombrisca.h"
#include "core/thumbs/shell_thumbnail.h"
#include "core/thumbs/thumb_cache.h"
#include "ui/spinner.h"
#include "ui/thumbnail_fetcher.h"

namespace ombrisca::ui {

namespace {

const QColor kDim(0x9a, 0xa0, 0xb4);
const QColor kIconColour(0x6f, 0x76, 0x8c);
// Thumbnails are small: shown at most twice as large as the cache keeps
// them, beyond that they only blur.
constexpr int kThumbBox = 320;
// With a limit of 2 a thumbnail of 320 x 240 is drawn at most 640 x 480 device pixels large,
// however big the view is.
constexpr int kThumbEnlarge = 2;
// Each resize of the preview restarts the timer with this interval, so dragging a window edge
// leads to one check after the last step and not to a decode per step.
constexpr int kResizeSettleMs = 100;

QString chipStyle(const char *background)
{
    return QStringLiteral("QPushButton { background: %1; color: #e6e8f0; border: none; border-radius: 10px; "
                          "padding: 2px 9px; }"
                          "QPushButton:hover { background: #4a5272; }")
        .arg(QLatin1String(background));
}

// NoFocus matters here: a click on such a button leaves the keyboard focus where it was, so the
// arrow keys go on reaching the panel's keyPressEvent.
QPushButton *flatButton(const QString &name, const QString &text, QWidget *parent)
{
    auto *button = new QPushButton(text, parent);
    button->setObjectName(name);
    button->setFlat(true);
    button->setCursor(Qt::PointingHandCursor);
    button->setFocusPolicy(Qt::NoFocus);
    return button;
}

// The picture at `path` decoded to fit `box`, never larger than it is.
// Formats that can decode at a smaller size (JPEG) do so, which keeps a large
// picture's decoding short and its memory small; other formats decode whole,
// and a picture too large for that is left to the thumbnail helper (null).
QImage decodeToFit(const QString &path, QSize box, qint64 maxFullPixels)
{
    QImageReader reader(path);
    reader.setAutoTransform(true);
    // The size comes from the reader without decoding the picture and is the stored one, before
    // any turn. Formats that cannot tell it end here with a null image, which sends the caller to
    // the helper.
    const QSize size = reader.size();
    if (!size.isValid() || box.isEmpty())
        return {};
    QSize target = size;
    if (size.width() > box.width() || size.height() > box.height())
        target = size.scaled(box, Qt::KeepAspectRatio);
    // The reader's transformation turns the picture after decoding: fit the
    // turned picture.
    if (reader.transformation() & QImageIOHandler::TransformationRotate90) {
        // The scaled size has to be given in the stored orientation, so the fit is worked out on
        // the turned size and transposed back. A picture stored as 4000 x 3000 with a quarter
        // turn, in a box of 1200 x 900, is 3000 x 4000 when turned, fits as 675 x 900 and is
        // requested as 900 x 675. The flag is also part of the 270 degree and the mirrored quarter
        // turns, so the single test covers them.
        const QSize turned = size.transposed();
        target = turned.width() > box.width() || turned.height() > box.height()
                     ? turned.scaled(box, Qt::KeepAspectRatio).transposed()
                     : size;
    }
    if (target != size) {
        // The pixel limit counts only when the picture must shrink and its format cannot do so
        // while decoding. The product is taken in 64 bits because two large sides can overflow an
        // int.
        if (!reader.supportsOption(QImageIOHandler::ScaledSize)
            && qint64(size.width()) * size.height() > maxFullPixels)
            return {};
        // A very long, thin picture can round to a side of zero: 10000 x 2 in a box of 1200 x 900
        // gives 1200 x 0. At least one pixel is kept on each side.
        reader.setScaledSize(target.expandedTo(QSize(1, 1)));
    }
    return reader.read();
}

// Runs a write whose outcome the panel reads from the detail's state.
QCoro::Task<> ignoreOutcome(QCoro::Task<bool> task)
{
    // The task is a by-value parameter, so this coroutine's own frame keeps it alive until it has
    // finished.
    co_await std::move(task);
}

} // namespace

// A row of widgets that wraps onto further lines when it runs out of width.
class FlowRow : public QWidget
{
public:
    explicit FlowRow(QWidget *parent = nullptr) : QWidget(parent)
    {
        QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
        // Tells the surrounding layout to ask heightForWidth, so that the row is given more height
        // when its widgets wrap onto another line.
        policy.setHeightForWidth(true);
        setSizePolicy(policy);
    }

    // Widgets made for the row (chips) are deleted when it is cleared; the
    // others (the input, the add button) stay.
    void setWidgets(const QList<QWidget *> &widgets)
    {
        // Widgets in both the old and the new list are left alone, which lets the input keep its
        // text and focus while the chips around it are replaced. A dropped widget is hidden at
        // once because deleteLater acts only later, from the event loop; a direct delete could
        // destroy a chip whose clicked signal is still being handled.
        for (QWidget *widget : std::as_const(m_widgets)) {
            if (!widgets.contains(widget)) {
                widget->hide();
                if (widget->property("chip").toBool())
                    widget->deleteLater();
            }
        }
        m_widgets = widgets;
        for (QWidget *widget : widgets) {
            widget->setParent(this);
            // Qt hides a widget when its parent changes, and a child added to a visible parent
            // stays hidden too, so showing it has to come after setParent.
            widget->show();
        }
        // The layout is told that the wanted height may have changed. The widgets are placed right
        // away as well, because no resizeEvent comes if the row keeps its size.
        updateGeometry();
        arrange(width());
    }
    int count() const { return int(m_widgets.size()); }

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override { return layoutHeight(width, false); }
    // Before the first layout the row may be very narrow, which would wrap nearly every widget and
    // ask for far too much height, so at least 200 pixels of width are assumed.
    QSize sizeHint() const override { return QSize(200, layoutHeight(std::max(width(), 200), false)); }
    QSize minimumSizeHint() const override { return QSize(60, m_widgets.isEmpty() ? 0 : lineHeight()); }

protected:
    void resizeEvent(QResizeEvent *) override { arrange(width()); }

private:
    static constexpr int kGap = 6;
    int lineHeight() const
    {
        int h = 0;
        for (const QWidget *widget : m_widgets)
            h = std::max(h, widget->sizeHint().height());
        return h;
    }
    // Measures and places with the same walk, so that the height promised to the layout matches
    // the lines really made. Three widgets 40 wide in a width of 100 start at 0 and 46; the third
    // would start at 92 and end at 132, so it moves to a second line, and the height is two lines
    // plus one gap of 6.
    int layoutHeight(int width, bool place) const
    {
        if (m_widgets.isEmpty())
            return 0;
        const int line = lineHeight();
        int x = 0;
        int y = 0;
        for (QWidget *widget : m_widgets) {
            QSize hint = widget->sizeHint();
            // A widget wider than the whole row is cut to the row's width. The test for x > 0
            // below keeps the first widget of a line from wrapping, so no empty line is made for
            // it.
            hint.setWidth(std::min(hint.width(), width));
            if (x > 0 && x + hint.width() > width) {
                x = 0;
                y += line + kGap;
            }
            if (place)
                widget->setGeometry(x, y + (line - hint.height()) / 2, hint.width(), hint.height());
            x += hint.width() + kGap;
        }
        return y + line;
    }
    void arrange(int width) { layoutHeight(width, true); }

    QList<QWidget *> m_widgets;
};

// ---- PreviewView -------------------------------------------------------------

PreviewView::PreviewView(QWidget *parent) : QWidget(parent), m_spinner(new Spinner(40, this))
{
    setObjectName(QStringLiteral("detailPreview"));
    setCursor(Qt::PointingHandCursor);
    setMinimumSize(120, 120);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    m_spinner->hide();
}

// Clearing m_scaled makes the next paint scale the new picture, and clearing m_paintReported lets
// imagePainted be sent once more. An enlargement below 1 is raised to 1, since zero would leave
// nothing to draw.
void PreviewView::showImage(const QImage &image, Icon overlay, int maxEnlarge)
{
    m_image = image;
    m_maxEnlarge = std::max(1, maxEnlarge);
    m_scaled = QPixmap();
    m_icon = overlay;
    m_caption.clear();
    m_spinner->hide();
    m_paintReported = false;
    update();
}

void PreviewView::showIcon(Icon icon, const QString &caption)
{
    // The picture has to go, because paintEvent draws it in preference to an icon and returns
    // before it reaches the caption.
    m_image = QImage();
    m_scaled = QPixmap();
    m_icon = icon;
    m_caption = caption;
    m_spinner->hide();
    update();
}

void PreviewView::showSpinner()
{
    m_image = QImage();
    m_scaled = QPixmap();
    m_icon = Icon::None;
    m_caption.clear();
    // The spinner is a child widget with no layout around it, so it is centred by hand here and
    // again on each resize.
    m_spinner->move((width() - m_spinner->width()) / 2, (height() - m_spinner->height()) / 2);
    m_spinner->show();
    update();
}

bool PreviewView::showsSpinner() const
{
    return m_spinner->isVisible();
}

void PreviewView::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    // The scaled copy was made for the old size. Dropping it has the next paint make a new one
    // from the untouched m_image, so repeated resizing does not add up scaling losses.
    m_scaled = QPixmap();
    m_spinner->move((width() - m_spinner->width()) / 2, (height() - m_spinner->height()) / 2);
}

void PreviewView::mouseReleaseEvent(QMouseEvent *event)
{
    QWidget::mouseReleaseEvent(event);
    // A button pressed here and released outside the view does not count as a click, which lets
    // the user drag away to cancel.
    if (rect().contains(event->position().toPoint()))
        Q_EMIT clicked();
}

void PreviewView::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.fillRect(rect(), QColor(0x14, 0x15, 0x1c));
    QRectF iconBox;
    if (!m_image.isNull()) {
        // The picture is scaled in device pixels to stay sharp on dense screens. In a view of 400
        // x 300 at ratio 2 the area is 800 x 600, and a 320 x 240 thumbnail with enlargement 2
        // becomes 640 x 480, drawn as 320 x 240 in the view's own units. The result is kept in
        // m_scaled, so a plain repaint does not scale again.
        const qreal ratio = devicePixelRatioF();
        if (m_scaled.isNull()) {
            const QSize area = (QSizeF(size()) * ratio).toSize();
            QSize fit = m_image.size() * m_maxEnlarge;
            if (fit.width() > area.width() || fit.height() > area.height())
                fit = fit.scaled(area, Qt::KeepAspectRatio);
            m_scaled = QPixmap::fromImage(m_image.scaled(fit, Qt::KeepAspectRatio, Qt::SmoothTransformation));
            m_scaled.setDevicePixelRatio(ratio);
        }
        const QSizeF shown = QSizeF(m_scaled.size()) / ratio;
        const QPointF at((width() - shown.width()) / 2, (height() - shown.height()) / 2);
        p.drawPixmap(at, m_scaled);
        if (m_icon == Icon::Play) {
            const qreal r = std::min<qreal>(36, std::min(width(), height()) / 6.0);
            const QPointF c = rect().center();
            p.setPen(Qt::NoPen);
            p.setBrush(QColor(0, 0, 0, 140));
            p.drawEllipse(c, r, r);
            QPainterPath triangle;
            triangle.moveTo(c + QPointF(-r * 0.35, -r * 0.5));
            triangle.lineTo(c + QPointF(r * 0.55, 0));
            triangle.lineTo(c + QPointF(-r * 0.35, r * 0.5));
            triangle.closeSubpath();
            p.setBrush(Qt::white);
            p.drawPath(triangle);
        }
        if (!m_paintReported) {
            m_paintReported = true;
            // Sent from the event loop once this paint is over, so a receiver may change the view
            // without doing so in the middle of painting it. If the view is destroyed first, the
            // call is dropped.
            QTimer::singleShot(0, this, &PreviewView::imagePainted);
        }
        return;
    }
    if (m_icon == Icon::None)
        return;
    // The icon takes 35% of the shorter side, kept between 48 and 120: a view of 200 x 200 gives
    // 70. The box sits 16 pixels above the middle to leave room for the caption.
    const qreal side = std::clamp<qreal>(std::min(width(), height()) * 0.35, 48, 120);
    iconBox = QRectF((width() - side) / 2, (height() - side) / 2 - 16, side, side);
    QPen pen(kIconColour, std::max<qreal>(3, side / 24));
    pen.setJoinStyle(Qt::RoundJoin);
    p.setPen(pen);
    p.setBrush(Qt::NoBrush);
    const QPointF c = iconBox.center();
    switch (m_icon) {
    case Icon::Play: {
        p.drawEllipse(iconBox);
        QPainterPath triangle;
        triangle.moveTo(c + QPointF(-side * 0.14, -side * 0.22));
        triangle.lineTo(c + QPointF(side * 0.24, 0));
        triangle.lineTo(c + QPointF(-side * 0.14, side * 0.22));
        triangle.closeSubpath();
        p.setBrush(kIconColour);
        p.drawPath(triangle);
        break;
    }
    case Icon::Pdf:
    case Icon::File: {
        const QRectF page = iconBox.adjusted(side * 0.18, 0, -side * 0.18, 0);
        const qreal fold = side * 0.22;
        QPainterPath outline;
        outline.moveTo(page.topLeft());
        outline.lineTo(page.right() - fold, page.top());
        outline.lineTo(page.right(), page.top() + fold);
        outline.lineTo(page.bottomRight());
        outline.lineTo(page.bottomLeft());
        outline.closeSubpath();
        p.drawPath(outline);
        if (m_icon == Icon::Pdf) {
            QFont font = p.font();
            font.setBold(true);
            font.setPixelSize(int(side * 0.22));
            p.setFont(font);
            p.setPen(QColor(0xe0, 0x5a, 0x5a));
            p.drawText(page, Qt::AlignCenter, QStringLiteral("PDF"));
        }
        break;
    }
    case Icon::Music: {
        QFont font = p.font();
        font.setPixelSize(int(side * 0.9));
        p.setFont(font);
        p.drawText(iconBox, Qt::AlignCenter, QString(QChar(0x266B)));
        break;
    }
    case Icon::Disc:
        p.drawEllipse(iconBox);
        p.drawEllipse(c, side * 0.12, side * 0.12);
        // Qt counts arc angles in sixteenths of a degree, so this highlight starts at 30 degrees
        // and spans 60.
        p.drawArc(iconBox.adjusted(side * 0.15, side * 0.15, -side * 0.15, -side * 0.15), 30 * 16, 60 * 16);
        break;
    case Icon::None:
        break;
    }
    if (!m_caption.isEmpty()) {
        p.setPen(kDim);
        QFont font = this->font();
        p.setFont(font);
        const QRectF text(8, iconBox.bottom() + 12, width() - 16, 40);
        // Cutting out the middle keeps both the start of a long file name and its extension
        // readable.
        p.drawText(text, Qt::AlignHCenter | Qt::AlignTop | Qt::TextWordWrap,
                   fontMetrics().elidedText(m_caption, Qt::ElideMiddle, width() - 16));
    }
}

// ---- FullImagePanel ------------------------------------------------------------

FullImagePanel::FullImagePanel(Ombrisca &core, QWidget *parent)
    : QWidget(parent), m_core(core), m_detail(new geo::FileDetail(core.geoContext(), core.pins(), this)),
      m_thumbs(new ThumbnailFetcher(QSize(kThumbBox, kThumbBox), this)), m_resizeTimer(new QTimer(this))
{
    setObjectName(QStringLiteral("detailPanel"));
    // The panel itself must be able to hold the focus, or keyPressEvent would not get the arrow
    // keys that step through the files.
    setFocusPolicy(Qt::StrongFocus);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(14, 10, 14, 12);
    layout->setSpacing(6);

    auto *head = new QHBoxLayout();
    m_close = flatButton(QStringLiteral("closeDetail"), QStringLiteral("✕"), this);
    m_close->setFixedWidth(32);
    head->addWidget(m_close);
    m_name = new QLabel(this);
    m_name->setObjectName(QStringLiteral("detailName"));
    m_name->setTextFormat(Qt::PlainText);
    QFont bold = m_name->font();
    bold.setBold(true);
    bold.setPointSizeF(bold.pointSizeF() * 1.15);
    m_name->setFont(bold);
    // With the Ignored policy a long name cannot force the panel wider. The label takes the width
    // that is left, and elideName cuts the text to it.
    m_name->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    head->addWidget(m_name, 1);
    m_delete = flatButton(QStringLiteral("deleteFromPc"), QStringLiteral("🗑"), this);
    m_delete->setStyleSheet(QStringLiteral("QPushButton { color: #ff6666; font-size: 15px; }"));
    m_delete->setFixedWidth(32);
    head->addWidget(m_delete);
    layout->addLayout(head);

    auto *nav = new QHBoxLayout();
    m_previous = flatButton(QStringLiteral("previousFile"), QStringLiteral("‹"), this);
    m_next = flatButton(QStringLiteral("nextFile"), QStringLiteral("›"), this);
    for (QPushButton *button : {m_previous, m_next}) {
        QFont big = button->font();
        big.setPointSizeF(big.pointSizeF() * 1.6);
        button->setFont(big);
        button->setFixedWidth(34);
        nav->addWidget(button);
    }
    m_facts = new QLabel(this);
    m_facts->setObjectName(QStringLiteral("detailFacts"));
    m_facts->setStyleSheet(QStringLiteral("color: #c8ccdc;"));
    nav->addWidget(m_facts, 1);
    layout->addLayout(nav);

    auto *gpsRow = new QHBoxLayout();
    m_gps = new QLabel(this);
    m_gps->setObjectName(QStringLiteral("detailGps"));
    m_gps->setTextInteractionFlags(Qt::TextSelectableByMouse);
    m_gps->setStyleSheet(QStringLiteral("color: #9aa0b4;"));
    gpsRow->addWidget(m_gps);
    m_geotag = new QPushButton(this);
    m_geotag->setObjectName(QStringLiteral("geotagFile"));
    m_geotag->setFocusPolicy(Qt::NoFocus);
    m_geotag->setCursor(Qt::PointingHandCursor);
    gpsRow->addWidget(m_geotag);
    gpsRow->addStretch(1);
    layout->addLayout(gpsRow);

    auto *safetyRow = new QHBoxLayout();
    m_safetyIcon = new QLabel(this);
    m_safetyIcon->setObjectName(QStringLiteral("detailSafetyIcon"));
    safetyRow->addWidget(m_safetyIcon);
    m_safety = new QLabel(this);
    m_safety->setObjectName(QStringLiteral("detailSafety"));
    safetyRow->addWidget(m_safety, 1);
    layout->addLayout(safetyRow);
    m_copies = new QLabel(this);
    m_copies->setObjectName(QStringLiteral("detailCopies"));
    m_copies->setTextFormat(Qt::PlainText);
    m_copies->setStyleSheet(QStringLiteral("color: #9aa0b4;"));
    m_copies->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    m_copies->setTextInteractionFlags(Qt::TextSelectableByMouse);
    layout->addWidget(m_copies);

    m_preview = new PreviewView(this);
    layout->addWidget(m_preview, 1);

    m_tagRow = new FlowRow(this);
    m_tagRow->setObjectName(QStringLiteral("tagRow"));
    // The input and the add button are made once and live as long as the row. They carry no "chip"
    // property, which is what keeps setWidgets from deleting them, and they get their place in the
    // first refreshTags.
    m_tagInput = new QLineEdit(m_tagRow);
    m_tagInput->setObjectName(QStringLiteral("tagInput"));
    m_tagInput->setFixedWidth(130);
    m_tagAdd = new QPushButton(QStringLiteral("+"), m_tagRow);
    m_tagAdd->setObjectName(QStringLiteral("tagAdd"));
    m_tagAdd->setFixedWidth(30);
    m_tagAdd->setFocusPolicy(Qt::NoFocus);
    layout->addWidget(m_tagRow);
    m_suggestions = new FlowRow(this);
    m_suggestions->setObjectName(QStringLiteral("tagSuggestions"));
    layout->addWidget(m_suggestions);

    auto *titleRow = new QHBoxLayout();
    m_title = new QPlainTextEdit(this);
    m_title->setObjectName(QStringLiteral("titleInput"));
    m_title->setTabChangesFocus(true);
    m_title->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    const int lines = m_title->fontMetrics().lineSpacing() * 2;
    // Room for two lines of text plus the document's margin above and below, with 6 pixels to
    // spare.
    m_title->setFixedHeight(lines + 2 * int(m_title->document()->documentMargin()) + 6);
    m_title->installEventFilter(this);
    titleRow->addWidget(m_title, 1);
    m_titleSave = new QPushButton(this);
    m_titleSave->setObjectName(QStringLiteral("titleSave"));
    m_titleSave->setFocusPolicy(Qt::NoFocus);
    titleRow->addWidget(m_titleSave, 0, Qt::AlignTop);
    layout->addLayout(titleRow);

    m_resizeTimer->setSingleShot(true);
    m_resizeTimer->setInterval(kResizeSettleMs);
    // The filter starts the settle timer on the preview's own resizes, which also happen when the
    // panel keeps its size but a row above or below it grows or shrinks.
    m_preview->installEventFilter(this);

    connect(m_close, &QPushButton::clicked, this, &FullImagePanel::closeRequested);
    connect(m_delete, &QPushButton::clicked, this, [this]() {
        // The file on disk: its stored path may be relative to its volume.
        if (const geo::PinRef &pin = m_detail->pin())
            Q_EMIT deleteFromPcRequested(pin->id, m_core.pins().resolvedPinPath(*pin), pin->name);
    });
    connect(m_previous, &QPushButton::clicked, this, [this]() { m_detail->showPrevious(); });
    connect(m_next, &QPushButton::clicked, this, [this]() { m_detail->showNext(); });
    connect(m_geotag, &QPushButton::clicked, this, [this]() {
        if (m_detail->pin())
            Q_EMIT geotagRequested(m_detail->pin());
    });
    connect(m_preview, &PreviewView::clicked, this, [this]() {
        async::launch(m_detail->openFile(), QStringLiteral("[Dettaglio] apertura errore"));
    });
    connect(m_tagInput, &QLineEdit::returnPressed, this, [this]() { addTypedTag(m_tagInput->text()); });
    // Typing changes the suggestions. The chips are rebuilt only if the list comes out different,
    // as refreshTags compares it first.
    connect(m_tagInput, &QLineEdit::textChanged, this, [this]() { refreshTags(); });
    connect(m_tagAdd, &QPushButton::clicked, this, [this]() { addTypedTag(m_tagInput->text()); });
    connect(m_titleSave, &QPushButton::clicked, this, &FullImagePanel::saveTitle);
    connect(m_detail, &geo::FileDetail::changed, this, &FullImagePanel::refresh);
    // The typed text is cleared on this signal and not when the tag is submitted, so it is still
    // there if no tag was added.
    connect(m_detail, &geo::FileDetail::tagAdded, m_tagInput, &QLineEdit::clear);
    connect(m_thumbs, &ThumbnailFetcher::ready, this, [this](const QString &hash) {
        // The fetcher can still answer for a file shown earlier, so the hash must match the
        // present one. The call repeats the arguments stored when the thumbnail was first missing.
        if (m_waitingForThumb && hash == m_shownHash)
            showServedThumbnail(m_thumbFallback, m_thumbCaption, m_thumbOverlay);
    });
    connect(m_resizeTimer, &QTimer::timeout, this, [this]() {
        // A picture decoded for a smaller box is decoded again for this one.
        // The picture shown stays until the new one is there.
        const QSize box = m_preview->size() * m_preview->devicePixelRatioF();
        // Only growth by more than a quarter on one side is worth a new decode: for a box of 1200
        // x 900, a width of 1500 keeps the picture and 1501 replaces it. A smaller box needs
        // nothing, since the view scales down by itself. m_pictureShown stays set, so if the new
        // decode fails the cached thumbnail does not take the place of the picture.
        if (m_pictureShown && !m_picturePath.isEmpty()
            && (box.width() > m_decodedFor.width() * 5 / 4 || box.height() > m_decodedFor.height() * 5 / 4)) {
            newPreviewRequest();
            decodePicture(m_picturePath);
        }
    });
}

void FullImagePanel::setThumbnailSource(const QString &baseUrl, const QString &key)
{
    m_thumbs->setSource(baseUrl, key);
}

void FullImagePanel::setGeotagAvailable(bool available)
{
    // Kept in a field because refresh sets the button's visibility again on every change and needs
    // both this and a pin.
    m_geotagAvailable = available;
    m_geotag->setVisible(available && m_detail->pin());
}

void FullImagePanel::setPin(const geo::PinRef &pin)
{
    // The detail gets the pin first, since the description, the preview and refresh below are all
    // read from it.
    m_detail->show(pin);
    const QString hash = pin ? QString(pin->id) : QString();
    // The same id can be set again while the file is on show. Then the preview, a half-typed tag
    // and an unsaved title stay as they are, and only refresh runs.
    if (hash != m_shownHash) {
        m_shownHash = hash;
        m_tagInput->clear();
        m_title->setPlainText(m_detail->description());
        // buildPreview raises the number too, but it does not run without a pin, and a late decode
        // of the previous file must not draw over the emptied view.
        newPreviewRequest();
        m_decodedFor = QSize();
        if (pin)
            buildPreview();
        else
            m_preview->showIcon(PreviewView::Icon::None, QString());
    }
    refresh();
}

// Sets the fixed texts again on each call, which is how a language change takes effect. The title
// field is left out, because refresh also runs on changes that have nothing to do with it and
// would overwrite what the user is typing.
void FullImagePanel::refresh()
{
    const geo::PinRef &pin = m_detail->pin();
    m_close->setToolTip(tr2("Chiudi (Esc)", "Close (Esc)"));
    m_delete->setToolTip(tr2("Elimina dal PC", "Delete from PC"));
    m_previous->setToolTip(tr2("Precedente (←)", "Previous (←)"));
    m_next->setToolTip(tr2("Successivo (→)", "Next (→)"));
    m_geotag->setText(tr2("Posiziona sulla mappa", "Place on the map"));
    m_tagInput->setPlaceholderText(tr2("Aggiungi tag", "Add tag"));
    m_title->setPlaceholderText(tr2("Titolo...", "Title..."));
    m_titleSave->setText(tr2("Salva", "Save"));
    m_geotag->setVisible(m_geotagAvailable && pin);
    if (!pin) {
        m_name->clear();
        m_facts->clear();
        m_gps->clear();
        m_safety->clear();
        m_safetyIcon->clear();
        m_copies->clear();
        return;
    }
    elideName();
    m_delete->setEnabled(pin->hasPc());
    const geo::BrowsePosition position = m_detail->browse();
    const auto dim = [](QPushButton *button, bool available) {
        button->setEnabled(available);
        button->setStyleSheet(available ? QStringLiteral("QPushButton { color: #e6e8f0; }")
                                        : QStringLiteral("QPushButton { color: #4a4e5e; }"));
    };
    dim(m_previous, position.hasPrevious());
    dim(m_next, position.hasNext());
    m_facts->setText(geo::detailFactsText(*pin));
    const QString gps = geo::detailGpsText(*pin);
    m_gps->setText(gps);
    m_gps->setVisible(!gps.isEmpty());
    const geo::SafetyLine safety = m_detail->safety();
    m_safety->setText(safety.text);
    switch (safety.icon) {
    case geo::SafetyLine::Icon::Safe:
        m_safetyIcon->setText(QStringLiteral("<span style='color:#3ccf5a'>✔</span>"));
        break;
    case geo::SafetyLine::Icon::Cloud:
        m_safetyIcon->setText(QStringLiteral("<span style='color:#4aa3ff'>☁</span>"));
        break;
    case geo::SafetyLine::Icon::Warning:
        m_safetyIcon->setText(QStringLiteral("<span style='color:#ff5a5a'>⚠</span>"));
        break;
    }
    const QStringList lines = m_detail->copyLines();
    m_copies->setText(lines.join(QLatin1Char('\n')));
    m_copies->setVisible(!lines.isEmpty());
    refreshTags();
}

void FullImagePanel::refreshTags()
{
    if (!m_detail->pin())
        return;
    // The window redraws often (progress of a scan, a backup): the chips are
    // made again only when what they show changed.
    const QStringList suggestions = m_detail->suggestions(m_tagInput->text());
    // The count test forces the first build. A file with no tags and no suggestions equals the
    // empty starting lists, and without the test the input and the add button would never be
    // placed.
    if (m_tagRow->count() > 0 && m_detail->tags() == m_shownTags && suggestions == m_shownSuggestions)
        return;
    m_shownTags = m_detail->tags();
    m_shownSuggestions = suggestions;
    QList<QWidget *> row;
    auto *icon = new QLabel(QStringLiteral("🏷"), m_tagRow);
    // The label counts as a chip as well, so that setWidgets deletes it on the next rebuild and
    // does not leave one hidden label behind each time.
    icon->setProperty("chip", true);
    icon->setStyleSheet(QStringLiteral("color: #9aa0b4;"));
    row << icon;
    for (const QString &tag : m_detail->tags()) {
        auto *chip = new QPushButton(tag + QStringLiteral("  ✕"), m_tagRow);
        chip->setObjectName(QStringLiteral("tagChip"));
        chip->setProperty("chip", true);
        chip->setProperty("tag", tag);
        chip->setFocusPolicy(Qt::NoFocus);
        chip->setCursor(Qt::PointingHandCursor);
        chip->setStyleSheet(chipStyle("#3a4160"));
        // The tag is captured by copy because the click comes long after the loop variable is
        // gone.
        connect(chip, &QPushButton::clicked, this, [this, tag]() {
            async::launch(ignoreOutcome(m_detail->removeTag(tag)), QStringLiteral("[Dettaglio] tag errore"));
        });
        row << chip;
    }
    row << m_tagInput << m_tagAdd;
    m_tagRow->setWidgets(row);

    QList<QWidget *> suggested;
    for (const QString &name : suggestions) {
        auto *chip = new QPushButton(name, m_suggestions);
        chip->setObjectName(QStringLiteral("tagSuggestion"));
        chip->setProperty("chip", true);
        chip->setProperty("tag", name);
        chip->setFocusPolicy(Qt::NoFocus);
        chip->setCursor(Qt::PointingHandCursor);
        chip->setStyleSheet(chipStyle("#262a38"));
        connect(chip, &QPushButton::clicked, this, [this, name]() { addTypedTag(name); });
        suggested << chip;
    }
    m_suggestions->setWidgets(suggested);
    m_suggestions->setVisible(!suggested.isEmpty());
}

void FullImagePanel::addTypedTag(const QString &text)
{
    async::launch(ignoreOutcome(m_detail->addTag(text)), QStringLiteral("[Dettaglio] tag errore"));
}

void FullImagePanel::saveTitle()
{
    async::launch(ignoreOutcome(m_detail->saveDescription(m_title->toPlainText())), QStringLiteral("[Dettaglio] titolo errore"));
}

// ---- Preview -------------------------------------------------------------------

void FullImagePanel::buildPreview()
{
    // Runs from the cheapest answer to the dearest. Without a reachable disk only the cached
    // thumbnail or a spinner is possible, videos and PDFs use the server's thumbnail, audio and
    // other files get an icon, and only pictures go on to be decoded.
    const geo::PinRef pin = m_detail->pin();
    if (!pin)
        return;
    newPreviewRequest();
    // These three belong to the previous file. A leftover m_pictureShown would block the cached
    // thumbnail, and a leftover path would let the resize timer decode the wrong picture.
    m_waitingForThumb = false;
    m_pictureShown = false;
    m_picturePath.clear();
    const QString name = displayFileName(pin->name);
    const QString resolved = pin->hasPc() ? m_core.pins().resolvedPinPath(*pin) : QString();
    // A path that is still relative after resolving has no known volume to start from, so it
    // cannot be opened.
    const bool onDisk = !resolved.isEmpty() && QFileInfo(resolved).isAbsolute();
    if (!onDisk) {
        // The disks are not known yet: the file may be on one of them.
        if (pin->hasPc() && m_core.volumeRoots.isEmpty()) {
            m_preview->showSpinner();
            return;
        }
        showCachedThumbnail(true);
        return;
    }
    switch (geo::previewKindOf(pin->name)) {
    case geo::PreviewKind::Video:
        showServedThumbnail(PreviewView::Icon::Play, name, PreviewView::Icon::Play);
        return;
    case geo::PreviewKind::Pdf:
        showServedThumbnail(PreviewView::Icon::Pdf, name, PreviewView::Icon::None);
        return;
    case geo::PreviewKind::Audio:
        m_preview->showIcon(PreviewView::Icon::Music, name);
        return;
    case geo::PreviewKind::File:
        m_preview->showIcon(PreviewView::Icon::File, name);
        return;
    case geo::PreviewKind::Image:
        break;
    }
    if (!m_core.pins().fileExists(resolved)) {
        showCachedThumbnail(true);
        return;
    }
    // A spinner, then the cached thumbnail if the picture takes longer.
    m_preview->showSpinner();
    // Both loads share one request number and may finish in either order. A thumbnail that comes
    // first is replaced by the picture, and one that comes later sees m_pictureShown and gives
    // way.
    showCachedThumbnail(false);
    m_picturePath = resolved;
    decodePicture(resolved);
}

void FullImagePanel::newPreviewRequest()
{
    // The number is kept twice: m_previewRequest is compared on the panel's side after a wait,
    // while m_latestRequest is what the decoding job reads. Raising both together makes everything
    // already under way out of date.
    m_latestRequest->store(++m_previewRequest);
}

void FullImagePanel::decodePicture(const QString &path)
{
    const quint64 request = m_previewRequest;
    QSize box = m_preview->size() * m_preview->devicePixelRatioF();
    // Before the first layout the panel has no size yet: a screen's worth.
    if (box.width() < 200 || box.height() < 200)
        box = box.expandedTo(QSize(1200, 900));
    // Remembered so that the resize timer can tell whether the view has outgrown this decode.
    m_decodedFor = box;
    const QPointer<FullImagePanel> self(this);
    // The lambda captures nothing and takes its values as parameters, which are copied into the
    // coroutine's frame. Captures would live in the temporary lambda object and be gone when the
    // coroutine resumes after the first wait.
    async::launch(
        [](QPointer<FullImagePanel> self, QString path, QSize box, quint64 request) -> QCoro::Task<> {
            // A picture already stepped past while this one waited for a
            // thread is not decoded at all.
            const QImage image = co_await async::runPure([path, box, request, latest = self->m_latestRequest]() {
                // The counter is captured on its own, so the job does not touch the panel, which
                // may be destroyed meanwhile. The null image for an outdated request never reaches
                // the helper, because the check after the wait ends the coroutine first.
                return latest->load() == request ? decodeToFit(path, box, kMaxFullDecodePixels) : QImage();
            });
            // The panel can be gone after the wait, so self has to be tested before any member is
            // read.
            if (!self || request != self->m_previewRequest)
                co_return;
            if (!image.isNull()) {
                self->m_pictureShown = true;
                self->m_preview->showImage(image);
                co_return;
            }
            self->askHelper(path);
        }(self, path, box, request),
        QStringLiteral("[Dettaglio] anteprima errore"));
}

void FullImagePanel::askHelper(const QString &path)
{
    const quint64 request = m_previewRequest;
    const QPointer<FullImagePanel> self(this);
    // The helper may take its time: after a while the thumbnail stays, and
    // what the helper still sends is dropped.
    QTimer::singleShot(kHelperTimeoutMs, this, [self, request]() {
        // The timer is not stopped when the helper answers in time. It still fires if the file is
        // unchanged, but then showCachedThumbnail finds m_pictureShown set and leaves the picture
        // alone.
        if (!self || request != self->m_previewRequest)
            return;
        // The number is raised before the thumbnail is requested. The other way round the
        // thumbnail would carry the old number and be dropped together with the helper's late
        // answer.
        self->newPreviewRequest();
        self->showCachedThumbnail(true);
    });
    async::launch(
        [](QPointer<FullImagePanel> self, QString path, quint64 request) -> QCoro::Task<> {
            const std::optional<QByteArray> bytes =
                co_await self->m_core.shellThumbnail().generateBytes(path, kHelperPreviewSize);
            if (!self || request != self->m_previewRequest)
                co_return;
            // Stays null both when the helper gives no bytes and when its bytes cannot be read as
            // an image, so one test covers the two failures.
            QImage image;
            if (bytes)
                image.loadFromData(*bytes);
            if (image.isNull()) {
                self->showCachedThumbnail(true);
                co_return;
            }
            self->m_pictureShown = true;
            self->m_preview->showImage(image);
        }(self, path, request),
        QStringLiteral("[Dettaglio] anteprima errore"));
}

// With final set this is the last resort, and a missing thumbnail becomes the disc icon with its
// message. Without it the thumbnail only fills the wait, and when there is none the spinner stays.
void FullImagePanel::showCachedThumbnail(bool final)
{
    const quint64 request = m_previewRequest;
    const QString file = m_core.thumbCache().cachePath(m_shownHash);
    const QPointer<FullImagePanel> self(this);
    async::launch(
        [](QPointer<FullImagePanel> self, QString file, quint64 request, bool final) -> QCoro::Task<> {
            const QImage thumb = co_await async::runPure([file]() { return QImage(file); });
            if (!self || request != self->m_previewRequest || self->m_pictureShown)
                co_return;
            if (!thumb.isNull())
                self->m_preview->showImage(thumb, PreviewView::Icon::None, kThumbEnlarge);
            else if (final)
                self->m_preview->showIcon(PreviewView::Icon::Disc, QStringLiteral("Disco non connesso"));
        }(self, file, request, final),
        QStringLiteral("[Dettaglio] miniatura errore"));
}

void FullImagePanel::showServedThumbnail(PreviewView::Icon icon, const QString &caption, PreviewView::Icon overlay)
{
    // The server makes the thumbnail of a video or a PDF when it has none.
    const QPixmap thumb = m_thumbs->thumbnail(m_shownHash);
    // A null pixmap means the thumbnail is not there yet. The icon and caption are shown
    // meanwhile, and the arguments are stored for the fetcher's ready signal, which calls this
    // method again.
    if (!thumb.isNull()) {
        m_waitingForThumb = false;
        m_preview->showImage(thumb.toImage(), overlay, kThumbEnlarge);
        return;
    }
    // Asked for now: shown when it comes.
    m_waitingForThumb = true;
    m_thumbFallback = icon;
    m_thumbCaption = caption;
    m_thumbOverlay = overlay;
    m_preview->showIcon(icon, caption);
}

// ---- Keys and focus --------------------------------------------------------------

void FullImagePanel::keyPressEvent(QKeyEvent *event)
{
    // When there is no file to step to, the key goes on to QWidget, which ignores it and so passes
    // it to the parent, as it does with the keys not handled here.
    if (event->key() == Qt::Key_Left && m_detail->showPrevious())
        return;
    if (event->key() == Qt::Key_Right && m_detail->showNext())
        return;
    QWidget::keyPressEvent(event);
}

bool FullImagePanel::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == m_title && event->type() == QEvent::KeyPress) {
        auto *key = static_cast<QKeyEvent *>(event);
        // Return saves the title, and returning true keeps the editor from also inserting a line
        // break. With Shift held the key goes through and starts a new line.
        if ((key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) && !(key->modifiers() & Qt::ShiftModifier)) {
            saveTitle();
            return true;
        }
    }
    // The event is only watched and not consumed, so the preview still handles its own resize.
    // Starting a running timer begins its interval anew.
    if (watched == m_preview && event->type() == QEvent::Resize)
        m_resizeTimer->start();
    return QWidget::eventFilter(watched, event);
}

void FullImagePanel::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    // Taking the focus on showing makes the arrow keys work without a click first.
    setFocus(Qt::OtherFocusReason);
}

void FullImagePanel::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    // The shortened name depends on the label's width, so it is cut again from the full name at
    // each resize.
    elideName();
}

void FullImagePanel::elideName()
{
    const geo::PinRef &pin = m_detail->pin();
    const QString name = pin ? displayFileName(pin->name) : QString();
    // Before the first layout the label can be almost without width, so at least 60 pixels are
    // assumed. The tooltip always carries the whole name.
    m_name->setText(m_name->fontMetrics().elidedText(name, Qt::ElideMiddle, std::max(60, m_name->width())));
    m_name->setToolTip(name);
}

void FullImagePanel::changeEvent(QEvent *event)
{
    QWidget::changeEvent(event);
    if (event->type() == QEvent::LanguageChange)
        refresh();
}

} // namespace ombrisca::ui
