/*
 * Lets the user settle which duplicate files to keep, in up to three tabs, and sends the rest to
 * the Trash. m_cleanup holds the lists, choices and marks; a click changes it and rebuild() then
 * draws the current tab again from it, so the widgets keep no choice of their own. Warnings,
 * picture loading and the deletion run are coroutines that hold the dialog through a QPointer and
 * test it before touching it after a wait. While m_deleting is set, rebuild() shows progress in
 * place of the tabs, and closing is refused.
 */
#include "ui/duplicate_cleanup_dialog.h"

#include <QDateTime>
#include <QFileInfo>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTabBar>
#include <QToolButton>
#include <QUrlQuery>
#include <QVBoxLayout>
#include <QWheelEvent>

#include <algorithm>

#include "core/base/async.h"
#include "core/base/format.h"
#include "core/base/i18n.h"
#include "core/platform/platform.h"
#include "core/thumbs/shell_thumbnail.h"
#include "core/thumbs/thumb_cache.h"
#include "ui/dialog_await.h"
#include "ui/icons.h"
#include "ui/thumbnail_fetcher.h"

namespace ombrisca::ui {

using safety::DuplicateCleanup;
using safety::FilePair;
using safety::FolderPairGroup;
using safety::TimePhoto;

namespace {

// Side of the square thumbnail in the same-folder rows. The fetcher is created with this size too,
// so both change together.
constexpr int kRowThumb = 64;
constexpr int kGap = 8;
// Width divided by height of a cell in the time tab. The part of the height beyond the square
// picture holds the three text lines.
constexpr double kCellRatio = 0.78;
// Longest side, in pixels, of the pictures made for the time tab. Each cell then scales and crops
// them to its own size.
constexpr int kTimeThumbPixels = 280;

// The two chip styles share border width, radius and padding, and differ in colours and weight.
const char *const kChip = "QPushButton { border: 1px solid #3a4152; border-radius: 12px; padding: 4px 12px; "
                          "color: #c9cedb; background: transparent; }"
                          "QPushButton:hover { border-color: #6b7690; }";
const char *const kChipOn = "QPushButton { border: 1px solid #2f9e62; border-radius: 12px; padding: 4px 12px; "
                            "color: #ffffff; background: #1f6e45; font-weight: bold; }";

// The button is not checkable: the chosen state lives only in the style sheet. A click therefore
// shows its effect when rebuild() makes new chips from the choice stored in m_cleanup.
QPushButton *chip(const QString &text, bool on, QWidget *parent)
{
    auto *button = new QPushButton(text, parent);
    button->setCursor(Qt::PointingHandCursor);
    button->setStyleSheet(QString::fromLatin1(on ? kChipOn : kChip));
    return button;
}

QLabel *header(const QString &text, QWidget *parent)
{
    auto *label = new QLabel(text, parent);
    label->setStyleSheet(QStringLiteral("font-weight: bold; font-size: 14px; color: #e6e8f0; padding-top: 6px;"));
    return label;
}

QLabel *emptyText(const QString &text, QWidget *parent)
{
    auto *label = new QLabel(text, parent);
    label->setAlignment(Qt::AlignCenter);
    label->setStyleSheet(QStringLiteral("color: #8a93a8; padding: 40px;"));
    return label;
}

// The volumes in the order they first appear, each with its groups.
QList<std::pair<QString, QList<int>>> byVolume(const QList<FolderPairGroup> &groups)
{
    // A list of pairs rather than a map, because first-seen order has to survive. Groups on
    // volumes D, E, D give (D, {0, 2}) and (E, {1}). The numbers index the list passed in, so
    // callers must look them up in that same list.
    QList<std::pair<QString, QList<int>>> out;
    for (int i = 0; i < groups.size(); ++i) {
        auto it = std::find_if(out.begin(), out.end(),
                               [&](const auto &entry) { return entry.first == groups.at(i).volumeName; });
        if (it == out.end())
            out.append({groups.at(i).volumeName, {i}});
        else
            it->second << i;
    }
    return out;
}

// Accepts both separators, since a path may use either. With no separator both searches return -1
// and mid(0) gives the whole text. A path ending in a separator gives an empty string, which the
// same-folder tab replaces with the pair's own name.
QString lastComponent(const QString &path)
{
    const qsizetype cut = std::max(path.lastIndexOf(QLatin1Char('/')), path.lastIndexOf(QLatin1Char('\\')));
    return path.mid(cut + 1);
}

// Uses the C locale, so the decimal mark is a point whatever the system language. Below 1 MiB the
// size is in whole KB: 512000 bytes give "500 KB", while 1572864 bytes give "1.5 MB". Rounding can
// show "1024 KB" just under the limit.
QString timeCellSize(qint64 bytes)
{
    const QLocale c = QLocale::c();
    if (bytes < 1'048'576)
        return c.toString(double(bytes) / 1024.0, 'f', 0) + QStringLiteral(" KB");
    return c.toString(double(bytes) / 1'048'576.0, 'f', 1) + QStringLiteral(" MB");
}

// A label that reports clicks.
class ClickLabel : public QLabel
{
public:
    using QLabel::QLabel;
    // May stay empty, in which case clicks have no effect of their own.
    std::function<void()> clicked;

protected:
    void mouseReleaseEvent(QMouseEvent *event) override
    {
        // Counts as a click only if the left button is released inside the label, so pressing and
        // then dragging off cancels it, as with a push button.
        if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()) && clicked)
            clicked();
        QLabel::mouseReleaseEvent(event);
    }
};

// The full-window picture: black, zoomed with the wheel, panned by dragging.
class ZoomView : public QWidget
{
public:
    // Without mouse tracking, move events arrive only while a button is held, which is all that
    // panning needs.
    explicit ZoomView(QWidget *parent) : QWidget(parent) { setMouseTracking(false); }
    // A new picture starts fitted and centred; zoom and offset left from the previous one would
    // show an arbitrary part of it.
    void setPixmap(const QPixmap &pixmap)
    {
        m_pixmap = pixmap;
        m_zoom = 1.0;
        m_offset = {};
        update();
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.fillRect(rect(), Qt::black);
        if (m_pixmap.isNull())
            return;
        // At zoom 1.0 the picture just fits the view, and the offset shifts it from the centred
        // position. A 4000x3000 picture in a 1000x1000 view becomes 1000x750 with its corner at
        // (0, 125); at zoom 2.0 it is 2000x1500 with its corner at (-500, -250). Zooming therefore
        // keeps the picture's centre in place, not the point under the pointer.
        const QSizeF fit = QSizeF(m_pixmap.size()).scaled(size(), Qt::KeepAspectRatio) * m_zoom;
        const QPointF topLeft = QPointF((width() - fit.width()) / 2, (height() - fit.height()) / 2) + m_offset;
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        painter.drawPixmap(QRectF(topLeft, fit), m_pixmap, QRectF(m_pixmap.rect()));
    }
    void wheelEvent(QWheelEvent *event) override
    {
        // The factors are reciprocal, so one step in and one step out cancel, unless the limit of
        // 12.0 cut the first one short.
        const double factor = event->angleDelta().y() > 0 ? 1.25 : 0.8;
        m_zoom = std::clamp(m_zoom * factor, 1.0, 12.0);
        // The exact comparison works because clamp() returns the bound itself when the product
        // falls to 1.0 or below. Dropping the offset there brings a dragged picture back to the
        // centre.
        if (m_zoom == 1.0)
            m_offset = {};
        update();
    }
    void mousePressEvent(QMouseEvent *event) override { m_drag = event->position(); }
    void mouseMoveEvent(QMouseEvent *event) override
    {
        if (!(event->buttons() & Qt::LeftButton))
            return;
        // Adds only the movement since the last event, then moves the reference point. Without the
        // second step, each event would add the whole distance from the press again.
        m_offset += event->position() - m_drag;
        m_drag = event->position();
        update();
    }

private:
    QPixmap m_pixmap;
    double m_zoom = 1.0;
    // Shift from the centred position in widget pixels, not scaled by the zoom.
    QPointF m_offset;
    // Pointer position at the last press or move, from which the next drag step is measured.
    QPointF m_drag;
};

} // namespace

DuplicateCleanupDialog::DuplicateCleanupDialog(safety::DuplicatesFound found, paths::VolumeRoots roots,
                                               Sources sources, std::function<void()> onClose,
                                               std::function<void()> onChanged, QWidget *parent)
    : QDialog(parent), m_cleanup(std::move(found), std::move(roots)), m_sources(std::move(sources)),
      m_onClose(std::move(onClose)), m_onChanged(std::move(onChanged))
{
    // The style sheet below selects the dialog by this name, so renaming one without the other
    // loses the background. The selector also keeps that background from being applied to the
    // child widgets.
    setObjectName(QStringLiteral("duplicateCleanupDialog"));
    setModal(true);
    setStyleSheet(QStringLiteral("#duplicateCleanupDialog { background: #151922; } QLabel { color: #d0d5e0; }"));
    resize(kWidth, kHeight);
    // Which tabs there are is fixed when the dialog opens.
    m_hasSameNameTab = !m_cleanup.sameNameGroups().isEmpty();
    // A single photo has nothing to be close to, so the tab needs at least two.
    m_hasTimeTab = m_cleanup.timePhotos().size() >= 2;
    const QString title =
        m_hasTimeTab ? QStringLiteral("Trova Doppioni")
                     : tr2("Foto/video duplicati tra cartelle  (%1 coppie)", "Duplicate photos/videos between folders  (%1 pairs)")
                           .arg(argText(m_cleanup.groups().size()));
    setWindowTitle(title);

    auto *layout = new QVBoxLayout(this);
    m_title = new QLabel(title, this);
    m_title->setStyleSheet(QStringLiteral("font-size: 17px; font-weight: bold; color: #e6e8f0;"));
    layout->addWidget(m_title);

    m_tabBar = new QTabBar(this);
    m_tabBar->setObjectName(QStringLiteral("duplicateTabs"));
    m_tabBar->setExpanding(false);
    // Tabs are added without text; rebuild() writes the labels because their counts can change.
    // The order here, different folders, same folder, close together, is the one rebuild() relies
    // on for its tab numbers.
    m_tabBar->addTab(QString());
    if (m_hasSameNameTab)
        m_tabBar->addTab(QString());
    if (m_hasTimeTab)
        m_tabBar->addTab(QString());
    m_tabBar->setVisible(m_hasSameNameTab || m_hasTimeTab);
    // Connected only after the tabs are added. The first addTab() already emits currentChanged,
    // and rebuild() would then use m_hint and m_scroll before they exist.
    connect(m_tabBar, &QTabBar::currentChanged, this, [this](int index) {
        m_tab = index;
        rebuild();
    });
    layout->addWidget(m_tabBar);

    m_hint = new QLabel(this);
    m_hint->setWordWrap(true);
    m_hint->setStyleSheet(QStringLiteral("color: #aab2c5; padding: 4px 0;"));
    layout->addWidget(m_hint);

    m_scroll = new QScrollArea(this);
    m_scroll->setWidgetResizable(true);
    m_scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_scroll->setFrameShape(QFrame::NoFrame);
    m_scroll->viewport()->setAutoFillBackground(false);
    // The inner selector reaches the page, which is a child of the viewport, so the dialog's
    // background shows through both.
    m_scroll->setStyleSheet(QStringLiteral("QScrollArea, QScrollArea > QWidget > QWidget { background: transparent; }"));
    layout->addWidget(m_scroll, 1);

    // Shares the layout with the scroll area. rebuild() shows exactly one of the two, so the
    // progress page takes over the space of the list during a run.
    m_progressPage = new QWidget(this);
    auto *progress = new QVBoxLayout(m_progressPage);
    progress->addStretch();
    auto *moving = new QLabel(tr2("Spostamento nel Cestino...", "Moving to Trash..."), m_progressPage);
    moving->setAlignment(Qt::AlignCenter);
    progress->addWidget(moving);
    m_progressBar = new QProgressBar(m_progressPage);
    m_progressBar->setTextVisible(false);
    progress->addWidget(m_progressBar);
    m_progressLabel = new QLabel(m_progressPage);
    m_progressLabel->setAlignment(Qt::AlignCenter);
    progress->addWidget(m_progressLabel);
    m_progressCount = new QLabel(m_progressPage);
    m_progressCount->setAlignment(Qt::AlignCenter);
    progress->addWidget(m_progressCount);
    progress->addStretch();
    m_progressPage->hide();
    layout->addWidget(m_progressPage, 1);

    auto *footer = new QHBoxLayout();
    footer->addStretch();
    m_result = new QLabel(this);
    m_result->setObjectName(QStringLiteral("duplicateResult"));
    m_result->setStyleSheet(QStringLiteral("color: #9fd3b0;"));
    footer->addWidget(m_result);
    m_cancelButton = new QPushButton(tr2("Annulla", "Cancel"), this);
    m_cancelButton->setObjectName(QStringLiteral("duplicateCancel"));
    // The button does not close the dialog itself: that is left to the callback, as in reject().
    connect(m_cancelButton, &QPushButton::clicked, this, [this]() {
        if (m_onClose)
            m_onClose();
    });
    footer->addWidget(m_cancelButton);
    m_deleteButton = new QPushButton(this);
    m_deleteButton->setObjectName(QStringLiteral("duplicateDelete"));
    m_deleteButton->setStyleSheet(QStringLiteral("QPushButton:enabled { background: #b3362f; color: white; "
                                                 "padding: 6px 14px; border-radius: 4px; font-weight: bold; }"));
    // The slot cannot wait, so it only starts the coroutine. deleteSelected() checks its own
    // preconditions, and does nothing if a run is already going.
    connect(m_deleteButton, &QPushButton::clicked, this,
            [this]() { async::launch(deleteSelected(), QStringLiteral("[Doppioni] errore")); });
    footer->addWidget(m_deleteButton);
    layout->addLayout(footer);

    m_fetcher = new ThumbnailFetcher(QSize(kRowThumb, kRowThumb), this);
    m_fetcher->setSource(m_sources.loopbackUrl, m_sources.loopbackKey);
    // One hash can belong to several rows, so each label registered for it gets the picture. The
    // labels are QPointers because a rebuild deletes the rows while requests may still be open.
    connect(m_fetcher, &ThumbnailFetcher::ready, this, [this](const QString &hash) {
        for (const QPointer<QLabel> &label : m_rowThumbs.value(hash))
            if (label)
                setThumb(label, m_fetcher->thumbnail(hash));
    });
    m_net = new QNetworkAccessManager(this);
    // The preview's requests go straight to loopbackUrl, whatever proxy is set for the
    // application.
    m_net->setProxy(QNetworkProxy::NoProxy);
    // Has to come last: it uses the widgets made above, and the same-folder tab also needs
    // m_fetcher.
    rebuild();
}

DuplicateCleanupDialog::~DuplicateCleanupDialog() = default;

void DuplicateCleanupDialog::reject()
{
    // Escape or the window's close button: like "Annulla", never mid-run.
    if (m_deleting)
        return;
    // Qt sends both Escape and the close button here. With a callback set, QDialog::reject() is
    // not called, so the dialog stays open unless the callback closes it; a dialog still visible
    // afterwards ignores the close event.
    if (m_onClose)
        m_onClose();
    else
        QDialog::reject();
}

QString DuplicateCleanupDialog::deleteButtonText(qint64 count, qint64 bytes)
{
    // Zero gives the text without figures, on opening as well as after a run; updateFooter()
    // disables the button in that case.
    if (count == 0)
        return tr2("Operazione completata", "Operation completed");
    // The arg() call applies to the second literal only, not to the joined string, so the
    // translated part may hold percent signs without harm.
    return tr2("Elimina dal disco e dalla mappa", "Delete from disk and index")
           + QStringLiteral("  (%1 file · %2)").arg(argText(count), safety::fmtSize(bytes));
}

// Derives the whole footer from m_cleanup, m_deleting and m_resultText, so it can be called at any
// time. The text of the last run stays visible through later choices until another run replaces
// it.
void DuplicateCleanupDialog::updateFooter()
{
    const qint64 count = m_cleanup.toDeleteCount();
    m_deleteButton->setText(deleteButtonText(count, m_cleanup.toDeleteSize()));
    m_deleteButton->setEnabled(!m_deleting && count > 0);
    m_cancelButton->setEnabled(!m_deleting);
    m_result->setText(m_resultText);
    m_result->setVisible(!m_resultText.isEmpty());
}

// The single place where state becomes visible: call it after a change to m_cleanup, m_tab,
// m_deleting or the progress fields. It renews tab labels and footer, then either updates the
// progress page or replaces the list.
void DuplicateCleanupDialog::rebuild()
{
    const QList<FolderPairGroup> &groups = m_cleanup.groups();
    int tab = 0;
    // The counter advances only past tabs that exist, in the order the constructor added them.
    // Without the same-folder tab, the close-together label goes to index 1 instead of 2.
    m_tabBar->setTabText(tab++, tr2("Cartelle diverse (%1)", "Different folders (%1)").arg(argText(groups.size())));
    if (m_hasSameNameTab) {
        // A group holds several pairs, and the choice here is made per pair, so the label counts
        // pairs rather than groups.
        qint64 pairs = 0;
        for (const FolderPairGroup &g : m_cleanup.sameNameGroups())
            pairs += g.files.size();
        m_tabBar->setTabText(tab++, tr2("Stessa cartella (%1)", "Same folder (%1)").arg(argText(pairs)));
    }
    if (m_hasTimeTab)
        m_tabBar->setTabText(tab++, tr2("Ravvicinati (%1)", "Close together (%1)")
                                        .arg(argText(m_cleanup.timePhotos().size())));
    updateFooter();

    m_progressPage->setVisible(m_deleting);
    m_tabBar->setVisible(!m_deleting && (m_hasSameNameTab || m_hasTimeTab));
    m_hint->setVisible(!m_deleting);
    m_scroll->setVisible(!m_deleting);
    if (m_deleting) {
        // A range of 0 to 0 turns the bar into a busy indicator, used while the total is not
        // known.
        m_progressBar->setRange(0, m_progressTotal > 0 ? int(m_progressTotal) : 0);
        if (m_progressTotal > 0)
            m_progressBar->setValue(int(m_progressDone));
        m_progressLabel->setText(m_progressName);
        m_progressCount->setText(m_progressTotal > 0 ? QStringLiteral("%1 / %2").arg(argText(m_progressDone),
                                                                                     argText(m_progressTotal))
                                                     : QString());
        // The list is only hidden, not built again, so the frequent calls during a run stay cheap.
        // It is replaced by the first rebuild() after m_deleting is cleared.
        return;
    }

    // Turns the tab number into a page, allowing for missing tabs. With both optional tabs, 1 is
    // same folder and 2 is close together; with only the time tab, 1 is close together. Anything
    // else falls through to the different-folders page.
    const bool sameName = m_hasSameNameTab && m_tab == 1;
    const bool time = m_hasTimeTab && m_tab == (m_hasSameNameTab ? 2 : 1);
    if (time)
        m_hint->setText(QStringLiteral("Foto scattate entro 5 secondi l'una dall'altra, ordinate per data. Clic "
                                       "sull'immagine: apre il file. Clic sul riquadro: segna per eliminazione."));
    else if (sameName)
        m_hint->setText(QStringLiteral("Stesso contenuto (stesso hash), stessa cartella, nome diverso — es. "
                                       "\"foto.jpg\" e \"foto Copia.jpg\". Scegli quale nome mantenere; la copia in "
                                       "eccesso verrà spostata nel Cestino."));
    else
        m_hint->setText(QStringLiteral("File con contenuto identico (stesso hash) in cartelle diverse. Scegli in "
                                       "quale cartella mantenere i file replicati — quelli nelle altre verranno "
                                       "spostati nel Cestino.\nIl default è \"Mantieni entrambe\" — nessun file "
                                       "viene eliminato."));
    // setWidget() puts the scroll bars back to zero, so the position is read first and restored
    // after. Otherwise each choice would throw the user back to the top of the list. A page that
    // is now shorter limits the value to its own end.
    const int scrollValue = m_scroll->verticalScrollBar()->value();
    // Both collections refer to labels of the page about to be deleted, and the build functions
    // fill them again for the new one. They must be cleared before building, not after.
    m_rowThumbs.clear();
    m_timeThumbLabels.clear();
    QWidget *content = time ? buildTimeTab() : sameName ? buildSameNameTab() : buildHashTab();
    // The scroll area takes ownership of the new page and deletes the old one, so the pages are
    // created without a parent and no pointer to an old row may be used past this point.
    m_scroll->setWidget(content);
    m_scroll->verticalScrollBar()->setValue(scrollValue);
}

QWidget *DuplicateCleanupDialog::folderLabel(const QString &shortName, const QString &folder, bool kept)
{
    auto *label = new QPushButton(shortName);
    label->setFlat(true);
    label->setCursor(Qt::PointingHandCursor);
    label->setToolTip(QStringLiteral("%1\n(clic per aprire in Esplora file)").arg(folder));
    label->setStyleSheet(kept ? QStringLiteral("color: #6fe0a0; font-weight: bold; text-decoration: underline;")
                              : QStringLiteral("color: #d0d5e0; text-decoration: underline;"));
    // The path is captured by value because the click comes long after this function has returned.
    // An empty path makes the click do nothing.
    connect(label, &QPushButton::clicked, this, [folder]() {
        if (!folder.isEmpty())
            platform::current().openFolder(folder);
    });
    return label;
}

// The stored choice decides both the highlighted folder name and the chip that is on. With "keep
// both" neither name is highlighted.
QWidget *DuplicateCleanupDialog::buildPairTile(int groupIndex)
{
    const FolderPairGroup &group = m_cleanup.groups().at(groupIndex);
    const QString current = m_cleanup.choice(group.key());
    auto *card = new QFrame;
    card->setObjectName(QStringLiteral("pairTile"));
    card->setStyleSheet(QStringLiteral("#pairTile { background: #1d2230; border: 1px solid #2c3344; "
                                       "border-radius: 8px; }"));
    auto *layout = new QVBoxLayout(card);
    auto *top = new QHBoxLayout();
    // The button shows the short name but opens the full path; when the group has none, the plain
    // folder text is used for the tooltip and for opening.
    top->addWidget(folderLabel(group.shortA(), group.folderPathA.isEmpty() ? group.folderA : group.folderPathA,
                               current == DuplicateCleanup::kKeepA));
    top->addWidget(new QLabel(QStringLiteral("  vs")));
    top->addWidget(folderLabel(group.shortB(), group.folderPathB.isEmpty() ? group.folderB : group.folderPathB,
                               current == DuplicateCleanup::kKeepB));
    top->addStretch();
    top->addWidget(new QLabel(QStringLiteral("%1 file").arg(argText(group.fileCount))));
    layout->addLayout(top);
    auto *chips = new QHBoxLayout();
    const std::pair<QString, QString> options[] = {
        {DuplicateCleanup::kKeepA, QStringLiteral("✓ ") + tr2("Mantieni %1", "Keep %1").arg(group.shortA())},
        {DuplicateCleanup::kKeepB, QStringLiteral("✓ ") + tr2("Mantieni %1", "Keep %1").arg(group.shortB())},
        {DuplicateCleanup::kKeepBoth, QStringLiteral("= ") + tr2("Mantieni entrambe", "Keep both")},
    };
    for (const auto &[value, text] : options) {
        QPushButton *button = chip(text, current == value, card);
        button->setObjectName(QStringLiteral("choice_") + value);
        // Copies the value, since the options array is gone by the time of the click. The index
        // belongs to the list as it was when this page was built, and the coroutine checks its
        // range before using it.
        connect(button, &QPushButton::clicked, this, [this, groupIndex, value = value]() {
            async::launch(selectChoiceWithTagWarn(groupIndex, value), QStringLiteral("[Doppioni] errore"));
        });
        chips->addWidget(button);
    }
    chips->addStretch();
    layout->addLayout(chips);
    return card;
}

QWidget *DuplicateCleanupDialog::buildHashTab()
{
    auto *page = new QWidget;
    auto *layout = new QVBoxLayout(page);
    if (m_cleanup.groups().isEmpty())
        layout->addWidget(emptyText(tr2("Nessun duplicato tra cartelle.", "No duplicates between folders."), page));
    // The indexes point into groups(), the same list buildPairTile() reads from.
    for (const auto &[volume, indexes] : byVolume(m_cleanup.groups())) {
        layout->addWidget(header(volume, page));
        for (const int i : indexes)
            layout->addWidget(buildPairTile(i));
    }
    layout->addStretch();
    return page;
}

void DuplicateCleanupDialog::setThumb(QLabel *label, const QPixmap &pixmap)
{
    // A null pixmap means there is no picture yet, so the icon already on the label stays.
    if (pixmap.isNull())
        return;
    // Fills the label and cuts off what sticks out at the right or bottom. A 128x96 picture on a
    // 64x64 label is scaled to 85x64 and loses 21 columns. The label needs its fixed size before
    // this call, because that size decides the result.
    label->setPixmap(pixmap.scaled(label->size(), Qt::KeepAspectRatioByExpanding, Qt::SmoothTransformation)
                         .copy(QRect(QPoint(0, 0), label->size())));
}

QWidget *DuplicateCleanupDialog::buildSameNameTab()
{
    auto *page = new QWidget;
    auto *layout = new QVBoxLayout(page);
    const QList<FolderPairGroup> &groups = m_cleanup.sameNameGroups();
    if (groups.isEmpty())
        layout->addWidget(emptyText(QStringLiteral("Nessuna copia rinominata trovata."), page));
    for (const auto &[volume, indexes] : byVolume(groups)) {
        layout->addWidget(header(volume, page));
        for (const int gi : indexes) {
            const FolderPairGroup &group = groups.at(gi);
            auto *folder = new QLabel(group.folderA.isEmpty() ? QStringLiteral("/") : group.folderA, page);
            folder->setStyleSheet(QStringLiteral("color: #8a93a8;"));
            layout->addWidget(folder);
            for (int pi = 0; pi < group.files.size(); ++pi) {
                const FilePair &pair = group.files.at(pi);
                // The key is made from the group and the pair, so two pairs in one folder can be
                // decided differently.
                const QString current = m_cleanup.choice(DuplicateCleanup::pairKey(group, pair));
                auto *row = new QFrame(page);
                row->setObjectName(QStringLiteral("sameNameRow"));
                row->setStyleSheet(QStringLiteral("#sameNameRow { background: #1d2230; border-radius: 6px; }"));
                auto *h = new QHBoxLayout(row);
                auto *thumb = new ClickLabel(row);
                thumb->setFixedSize(kRowThumb, kRowThumb);
                thumb->setAlignment(Qt::AlignCenter);
                // Placeholder that remains until a thumbnail arrives, or for good if none does.
                thumb->setPixmap(appIcon(QStringLiteral("image")).pixmap(28, 28));
                thumb->setToolTip(QStringLiteral("Clicca per anteprima"));
                thumb->setCursor(Qt::PointingHandCursor);
                thumb->clicked = [this, hash = pair.hash, path = pair.pathA]() { openPreview(hash, path); };
                // Registered before the fetcher is asked, so that a later ready() for this hash
                // finds the label. A thumbnail that is available already is set by the next line.
                m_rowThumbs[pair.hash] << QPointer<QLabel>(thumb);
                setThumb(thumb, m_fetcher->thumbnail(pair.hash));
                h->addWidget(thumb);
                // Falls back to the pair's name if the path is empty or ends in a separator, so
                // that a row never shows a blank name where the pair has one.
                const auto nameOf = [&](const QString &path) {
                    const QString last = lastComponent(path);
                    return last.isEmpty() ? pair.name : last;
                };
                auto *names = new QVBoxLayout();
                for (const QString &path : {pair.pathA, pair.pathB}) {
                    auto *name = new ClickLabel(nameOf(path), row);
                    name->setToolTip(QStringLiteral("Apri con app predefinita"));
                    name->setCursor(Qt::PointingHandCursor);
                    name->clicked = [path]() {
                        if (!path.isEmpty())
                            platform::current().openFile(path);
                    };
                    names->addWidget(name);
                }
                h->addLayout(names, 1);
                h->addWidget(new QLabel(safety::fmtSize(pair.size), row));
                const std::pair<QString, QString> sides[] = {
                    {DuplicateCleanup::kKeepA, pair.pathA.isEmpty() ? QStringLiteral("Copia A") : nameOf(pair.pathA)},
                    {DuplicateCleanup::kKeepB, pair.pathB.isEmpty() ? QStringLiteral("Copia B") : nameOf(pair.pathB)},
                };
                for (const auto &[side, text] : sides) {
                    QPushButton *button = chip(QStringLiteral("✓ ") + text, current == side, row);
                    button->setObjectName(QStringLiteral("keep_") + side);
                    // Captures indexes rather than the group or pair, which are references into a
                    // list owned by m_cleanup, and looks both up again at the time of the click.
                    connect(button, &QPushButton::clicked, this, [this, gi, pi, side = side]() {
                        const FolderPairGroup &g = m_cleanup.sameNameGroups().at(gi);
                        m_cleanup.toggleSameNameChoice(g, g.files.at(pi), side);
                        rebuild();
                    });
                    h->addWidget(button);
                }
                layout->addWidget(row);
            }
        }
    }
    layout->addStretch();
    return page;
}

// Covers the parent's whole window, or this dialog if it has no parent. The picture is asked for
// after the window is shown, so the view stays black until the reply arrives.
void DuplicateCleanupDialog::openPreview(const QString &hash, const QString &fallbackPath)
{
    QWidget *window = parentWidget() ? parentWidget()->window() : this;
    auto *preview = new QDialog(this, Qt::FramelessWindowHint);
    preview->setObjectName(QStringLiteral("duplicatePreview"));
    // The preview is never waited for, so it deletes itself on closing.
    preview->setAttribute(Qt::WA_DeleteOnClose);
    preview->setStyleSheet(QStringLiteral("background: black;"));
    preview->setGeometry(window->geometry());
    auto *view = new ZoomView(preview);
    auto *layout = new QVBoxLayout(preview);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(view);
    auto *close = new QToolButton(preview);
    close->setIcon(appIcon(QStringLiteral("close")));
    close->setIconSize(QSize(28, 28));
    close->setToolTip(QStringLiteral("Chiudi"));
    close->setStyleSheet(QStringLiteral("QToolButton { background: rgba(255,255,255,40); border-radius: 20px; "
                                        "padding: 6px; }"));
    // Placed by hand over the picture, outside the layout, which gives the whole area to the view.
    close->move(preview->width() - 60, 16);
    connect(close, &QToolButton::clicked, preview, &QDialog::close);
    preview->show();
    close->raise();

    QUrl url(m_sources.loopbackUrl + QStringLiteral("/image"));
    QUrlQuery query;
    // QUrlQuery leaves characters such as "+" as they are, so values are percent-encoded first:
    // "a+b" is sent as "a%2Bb" and cannot be read back as a space.
    query.addQueryItem(QStringLiteral("id"), QString::fromLatin1(QUrl::toPercentEncoding(hash)));
    query.addQueryItem(QStringLiteral("k"), QString::fromLatin1(QUrl::toPercentEncoding(m_sources.loopbackKey)));
    url.setQuery(query);
    QNetworkRequest request(url);
    // A transfer that stalls for 15 seconds is aborted and still ends in finished(), so the
    // fallback below is reached instead of waiting without end.
    request.setTransferTimeout(15'000);
    QNetworkReply *reply = m_net->get(request);
    // The view is the context object: if the preview is closed first, the connection goes with it
    // and the lambda never touches a deleted view.
    connect(reply, &QNetworkReply::finished, view, [reply, view, fallbackPath]() {
        reply->deleteLater();
        QImage image;
        if (reply->error() == QNetworkReply::NoError)
            image.loadFromData(reply->readAll());
        // A failed request and a reply that cannot be decoded both leave the image null, so both
        // lead to the file itself. Only when that fails too is the broken-picture icon shown.
        if (image.isNull() && !fallbackPath.isEmpty())
            image.load(fallbackPath);
        view->setPixmap(image.isNull() ? appIcon(QStringLiteral("broken_image")).pixmap(160, 160)
                                       : QPixmap::fromImage(image));
    });
}

QWidget *DuplicateCleanupDialog::buildTimeTab()
{
    auto *page = new QWidget;
    const QList<TimePhoto> &photos = m_cleanup.timePhotos();
    if (photos.isEmpty()) {
        auto *layout = new QVBoxLayout(page);
        layout->addWidget(emptyText(tr2("Nessuna coppia di foto scattate entro 5 secondi.",
                                        "No pairs of photos taken within 5 seconds."),
                                    page));
        layout->addStretch();
        return page;
    }
    auto *grid = new QGridLayout(page);
    grid->setSpacing(kGap);
    // Four columns share the viewport, less the margins and the three gaps between them. A
    // viewport 1000 wide with margins of 9 leaves 982, and (982 - 24) / 4 gives cells of 239. The
    // minimum of 120 keeps cells usable in a narrow window. The width stays as computed until the
    // next rebuild().
    const int available = m_scroll->viewport()->width() - 2 * grid->contentsMargins().left();
    const int width = std::max(120, (available - 3 * kGap) / 4);
    for (int i = 0; i < photos.size(); ++i)
        grid->addWidget(buildTimeCell(i, width), i / 4, i % 4, Qt::AlignTop | Qt::AlignLeft);
    // The stretch goes to the first row and column after the cells, so spare space gathers there
    // and does not pull the cells apart. Nine photos fill rows 0 to 2, and (9 + 3) / 4 gives 3,
    // the first empty row.
    grid->setRowStretch(int((photos.size() + 3) / 4), 1);
    grid->setColumnStretch(4, 1);
    return page;
}

QWidget *DuplicateCleanupDialog::buildTimeCell(int index, int width)
{
    const TimePhoto &photo = m_cleanup.timePhotos().at(index);
    const bool marked = m_cleanup.isMarked(index);
    auto *cell = new ClickLabel;
    cell->setObjectName(QStringLiteral("timeCell"));
    // A width of 239 gives a height of 306, from 239 / 0.78 rounded down.
    cell->setFixedSize(width, int(width / kCellRatio));
    // The selector names the cell, so its border is not passed on to the labels inside, which are
    // QLabels as well. The transparent border of the unmarked state has the same width as the red
    // one, so marking a photo does not shift its contents.
    cell->setStyleSheet(marked ? QStringLiteral("#timeCell { background: rgba(220, 40, 40, 60); border: 2px solid "
                                                "#e0403a; border-radius: 6px; }")
                               : QStringLiteral("#timeCell { background: #1d2230; border: 2px solid transparent; "
                                                "border-radius: 6px; }"));
    cell->setCursor(Qt::PointingHandCursor);
    cell->clicked = [this, index]() {
        async::launch(selectPhotoWithTagWarn(index), QStringLiteral("[Doppioni] errore"));
    };
    auto *layout = new QVBoxLayout(cell);
    layout->setContentsMargins(4, 4, 4, 4);
    layout->setSpacing(2);
    // What is left of the width after the layout's margins of 4 on each side.
    const int side = width - 8;
    auto *thumb = new ClickLabel(cell);
    thumb->setFixedSize(side, side);
    thumb->setAlignment(Qt::AlignCenter);
    thumb->setStyleSheet(QStringLiteral("background: #11141c;"));
    thumb->clicked = [path = photo.path]() {
        if (!path.isEmpty())
            platform::current().openFile(path);
    };
    // No entry means this path has not been asked for yet. The label is registered before the load
    // starts, so the callback can find it however soon it runs. Where a picture is stored, **known
    // goes through the iterator and then through the optional.
    const auto known = m_timeThumbs.constFind(photo.path);
    if (known == m_timeThumbs.constEnd()) {
        thumb->setText(QStringLiteral("…"));
        m_timeThumbLabels.insert(photo.path, thumb);
        loadTimeThumb(photo.hash, photo.path);
    } else if (*known) {
        setThumb(thumb, **known);
    } else {
        thumb->setPixmap(appIcon(QStringLiteral("broken_image")).pixmap(48, 48));
    }
    layout->addWidget(thumb);
    auto *selector = new QToolButton(thumb);
    selector->setObjectName(QStringLiteral("timeSelector"));
    selector->setFixedSize(26, 26);
    // Leaves 6 pixels to the right edge: the button is 26 wide, and side - 32 + 26 is side - 6.
    selector->move(side - 32, 6);
    selector->setText(marked ? QStringLiteral("✓") : QString());
    selector->setStyleSheet(marked ? QStringLiteral("QToolButton { background: #e0403a; color: white; border: 2px solid "
                                                    "white; border-radius: 13px; font-weight: bold; }")
                                   : QStringLiteral("QToolButton { background: rgba(0,0,0,90); border: 2px solid "
                                                    "white; border-radius: 13px; }"));
    connect(selector, &QToolButton::clicked, this, [this, index]() {
        async::launch(selectPhotoWithTagWarn(index), QStringLiteral("[Doppioni] errore"));
    });
    auto *name = new QLabel(cell);
    // Shortened in the middle, so that both the start of the name and its ending, with the
    // extension, stay readable. Photos taken in a row often differ only in their last digits.
    name->setText(name->fontMetrics().elidedText(photo.name, Qt::ElideMiddle, side));
    name->setStyleSheet(QStringLiteral("color: #e6e8f0;"));
    layout->addWidget(name);
    auto *folder = new QLabel(lastComponent(photo.folder), cell);
    folder->setToolTip(photo.folder);
    folder->setStyleSheet(QStringLiteral("color: #8a93a8;"));
    layout->addWidget(folder);
    // createdAt is in milliseconds and is shown in local time. Seconds are included because the
    // photos in this tab can be that close together.
    const QString when = QDateTime::fromMSecsSinceEpoch(photo.createdAt).toString(QStringLiteral("dd/MM  HH:mm:ss"));
    auto *meta = new QLabel(QStringLiteral("%1  ·  %2").arg(timeCellSize(photo.size), when), cell);
    meta->setStyleSheet(QStringLiteral("color: #8a93a8;"));
    layout->addWidget(meta);
    layout->addStretch();
    return cell;
}

namespace {

// The cached thumbnail, else one made by the helper, else the picture
// itself; a null image when none of them gives one.
QCoro::Task<QImage> timeThumbnail(QString hash, QString path, QPointer<QObject> guard, thumbs::ThumbCache *cache,
                                  thumbs::ShellThumbnail *shell)
{
    // Works with QImage throughout; the change to QPixmap, which Qt ties to the GUI thread, is
    // left to the callback. Parameters are taken by value because the coroutine outlives the call
    // that starts it.
    QString cached;
    // A failing cache lookup only costs the first source: the path stays empty and the next source
    // is tried.
    try {
        if (cache && !hash.isEmpty())
            cached = cache->cachePath(hash);
    } catch (const std::exception &) {
    }
    QImage image;
    if (!cached.isEmpty() && thumbs::ThumbCache::isUsable(cached))
        image = co_await async::runPure([cached]() { return QImage(cached); });
    // The dialog may have gone during the wait above, and then the helper is not asked.
    if (image.isNull() && shell && guard && !path.isEmpty()) {
        // No bytes, or bytes that do not decode, leave the image null, so the file itself is tried
        // next.
        if (const auto bytes = co_await shell->generateBytes(path, kTimeThumbPixels))
            image.loadFromData(*bytes);
    }
    if (image.isNull() && !path.isEmpty())
        image = co_await async::runPure([path]() {
            QImage full(path);
            // Fits the picture into the square with its proportions kept: 4000x3000 becomes
            // 280x210. Smaller pictures are enlarged, so 140x100 becomes 280x200.
            return full.isNull() ? full
                                 : full.scaled(kTimeThumbPixels, kTimeThumbPixels, Qt::KeepAspectRatio,
                                               Qt::SmoothTransformation);
        });
    co_return image;
}

// A free function holding a QPointer rather than a member function, so that closing the dialog
// during a load leaves no dangling "this". The callback runs only if the dialog still exists, and
// gets it as an argument.
QCoro::Task<> loadInto(QPointer<DuplicateCleanupDialog> self, QString hash, QString path,
                       thumbs::ThumbCache *cache, thumbs::ShellThumbnail *shell,
                       std::function<void(DuplicateCleanupDialog *, const QString &, const QImage &)> done)
{
    const QImage image = co_await timeThumbnail(hash, path, self.data(), cache, shell);
    if (self)
        done(self, path, image);
}

} // namespace

void DuplicateCleanupDialog::loadTimeThumb(const QString &hash, const QString &path)
{
    m_timeThumbs.insert(path, std::nullopt); // asked once
    // The callback captures nothing and reaches the dialog only through its first argument, which
    // loadInto() has just checked.
    async::launch(loadInto(this, hash, path, m_sources.thumbCache, m_sources.shellThumbnail,
                           [](DuplicateCleanupDialog *self, const QString &at, const QImage &image) {
                               // On failure the empty entry made above stays, so later pages show
                               // the broken-picture icon and do not load again.
                               if (!image.isNull())
                                   self->m_timeThumbs.insert(at, QPixmap::fromImage(image));
                               // There is no label if another tab has been built since. The
                               // picture is stored all the same and is used when the time tab is
                               // next shown.
                               if (QLabel *label = self->m_timeThumbLabels.value(at)) {
                                   label->setText(QString());
                                   if (image.isNull())
                                       label->setPixmap(appIcon(QStringLiteral("broken_image")).pixmap(48, 48));
                                   else
                                       self->setThumb(label, QPixmap::fromImage(image));
                               }
                           }),
                  QStringLiteral("[Doppioni] miniatura"));
}

// Takes the notes by value, since they must last until the coroutine ends. Either list may be
// empty, and its section is then left out.
QCoro::Task<> DuplicateCleanupDialog::showAnnotations(safety::Annotations notes)
{
    // A child of the dialog, so it can be destroyed together with it while the coroutine waits;
    // the QPointer then becomes null.
    QPointer<QDialog> box = new QDialog(this);
    box->setObjectName(QStringLiteral("annotatedFile"));
    box->setWindowTitle(tr2("File annotato", "Annotated file"));
    auto *layout = new QVBoxLayout(box);
    layout->addWidget(new QLabel(tr2("Questo file ha annotazioni. Verificalo prima di eliminarlo.",
                                     "This file has annotations. Check before deleting."),
                                 box));
    if (!notes.descriptions.isEmpty()) {
        auto *title = new QLabel(tr2("Titolo:", "Title:"), box);
        title->setStyleSheet(QStringLiteral("font-weight: bold;"));
        layout->addWidget(title);
        for (const QString &text : notes.descriptions) {
            auto *line = new QLabel(text, box);
            line->setObjectName(QStringLiteral("annotationDescription"));
            line->setWordWrap(true);
            layout->addWidget(line);
        }
    }
    if (!notes.tags.isEmpty()) {
        auto *title = new QLabel(tr2("Tag:", "Tags:"), box);
        title->setStyleSheet(QStringLiteral("font-weight: bold;"));
        layout->addWidget(title);
        auto *chips = new QHBoxLayout();
        for (const QString &tag : notes.tags) {
            auto *c = new QLabel(tag, box);
            c->setStyleSheet(QStringLiteral("border: 1px solid #4a5470; border-radius: 10px; padding: 2px 10px;"));
            chips->addWidget(c);
        }
        chips->addStretch();
        layout->addLayout(chips);
    }
    auto *ok = new QPushButton(QStringLiteral("OK"), box);
    connect(ok, &QPushButton::clicked, box, &QDialog::accept);
    layout->addWidget(ok, 0, Qt::AlignRight);
    // The result is not used: closing with Escape counts as having read the warning, just like OK.
    co_await DialogFinished(box);
    // Deleting null is allowed, which covers a box already destroyed with its parent. Nothing
    // after the wait uses "this", since the dialog may be gone too; callers test their own
    // QPointer.
    delete box.data();
}

// Stores a choice for a folder pair, after showing any annotations m_cleanup reports for it.
// Without a database nothing is stored, as the annotations cannot be looked up.
QCoro::Task<> DuplicateCleanupDialog::selectChoiceWithTagWarn(int groupIndex, QString choice)
{
    if (m_deleting || groupIndex < 0 || groupIndex >= m_cleanup.groups().size() || !m_sources.db)
        co_return;
    const QPointer<DuplicateCleanupDialog> self(this);
    // A copy, not a reference: the list can change during the waits below, and the group is needed
    // again after them for its key.
    const FolderPairGroup group = m_cleanup.groups().at(groupIndex);
    const safety::Annotations notes = co_await m_cleanup.annotationsBeforeChoice(*m_sources.db, group, choice);
    if (!self)
        co_return;
    if (!notes.isEmpty())
        co_await showAnnotations(notes);
    // Both conditions are tested again because either can change while the box is open. A choice
    // stored during a run would alter the selection being worked on.
    if (!self || m_deleting)
        co_return;
    // The warning never blocks: the choice is stored once it is read.
    m_cleanup.setChoice(group.key(), choice);
    rebuild();
}

// Turns the mark of one photo on or off; both the cell and its round button end up here.
QCoro::Task<> DuplicateCleanupDialog::selectPhotoWithTagWarn(int index)
{
    if (m_deleting || index < 0 || index >= m_cleanup.timePhotos().size() || !m_sources.db)
        co_return;
    const QPointer<DuplicateCleanupDialog> self(this);
    // Removing a mark deletes nothing, so it takes effect at once, without a lookup or warning.
    if (m_cleanup.isMarked(index)) {
        m_cleanup.setMarked(index, false);
        rebuild();
        co_return;
    }
    const safety::Annotations notes = co_await m_cleanup.annotationsBeforeMark(*m_sources.db, index);
    if (!self)
        co_return;
    if (!notes.isEmpty())
        co_await showAnnotations(notes);
    if (!self || m_deleting)
        co_return;
    // Reached only after the warning has been closed, so the cell does not look marked while the
    // box is open.
    m_cleanup.setMarked(index, true);
    rebuild();
}

// Runs the deletion and reports progress through rebuild(). m_deleting is set before the first
// wait, so a second click, a new choice or Escape finds it set and is turned away.
QCoro::Task<> DuplicateCleanupDialog::deleteSelected()
{
    if (m_deleting || m_cleanup.toDeleteCount() == 0 || !m_sources.db)
        co_return;
    const QPointer<DuplicateCleanupDialog> self(this);
    m_deleting = true;
    m_progressName = QStringLiteral("Avvio...");
    m_progressDone = 0;
    // The count is taken up front so that the bar has a proper range before the first progress
    // report.
    m_progressTotal = m_cleanup.toDeleteCount();
    rebuild();
    const safety::CleanupReport report = co_await m_cleanup.deleteSelected(
        *m_sources.db, [self](const QString &name, qint64 done, qint64 total) {
            // The callback can come after the dialog is gone, so it holds the QPointer and tests
            // it each time instead of using "this".
            if (!self)
                return;
            self->m_progressName = name;
            self->m_progressDone = done;
            self->m_progressTotal = total;
            self->rebuild();
        });
    if (!self)
        co_return;
    // Order matters: rebuild() shows the list only with m_deleting cleared, and it reads lists and
    // counts from m_cleanup, which finishRun() must have been given the report for first.
    m_deleting = false;
    m_cleanup.finishRun(report);
    m_resultText = report.text();
    m_progressName.clear();
    rebuild();
    // Called last, when the dialog already shows the new state, and whatever the report says. No
    // member is used after it.
    if (m_onChanged)
        m_onChanged();
}

} // namespace ombrisca::ui
