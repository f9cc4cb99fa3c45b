/*
 * Draws a side column over the core's shared view state: a header bar on top and, under it, a
 * thumbnail grid, an at-risk list or an empty-page message. refresh() is the centre: it works out
 * the listing from the view and the recent files, hands it to the models and picks the page and
 * the header, so the widgets hold results and no truth of their own. Clicks go the other way, to
 * the window actions or into the view state, and show up here with the next refresh(). Thumbnails
 * also need the source given to setThumbnailSource(), which is kept and applied again when the
 * thumbnail cache changes version.
 */
#include "ui/side_panel.h"

#include <QAction>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QPainter>
#include <QPushButton>
#include <QScrollBar>
#include <QStackedWidget>
#include <QVBoxLayout>
#include <QWidgetAction>

#include "core/base/async.h"
#include "core/base/i18n.h"
#include "core/base/log_service.h"
#include "core/catalogue/paths.h"
#include "core/geo/geotagger.h"
#include "core/geo/map_view_state.h"
#include "core/geo/pin_loader.h"
#include "core/lifecycle/ombrisca.h"
#include "core/lifecycle/window_actions.h"
#include "core/platform/platform.h"
#include "core/thumbs/thumb_cache.h"
#include "ui/at_risk_panel.h"
#include "ui/dashboard_cards.h"
#include "ui/icons.h"
#include "ui/thumbnail_grid.h"

namespace ombrisca::ui {

namespace {
// Picture and label share one fixed side, so a header row can neither stretch nor squeeze the
// icon.
QLabel *iconLabel(const QString &icon, int side, QWidget *parent)
{
    auto *label = new QLabel(parent);
    label->setPixmap(appIcon(icon).pixmap(side, side));
    label->setFixedSize(side, side);
    return label;
}

// The large, faint picture of an empty list.
QPixmap faintIcon(const QString &name, int side)
{
    QPixmap out(side, side);
    // A new pixmap holds undefined pixels; without this fill they would show through the faint
    // picture.
    out.fill(Qt::transparent);
    QPainter painter(&out);
    // Must come before the drawing, since the opacity applies to what is painted after it.
    painter.setOpacity(0.25);
    painter.drawPixmap(0, 0, appIcon(name).pixmap(side, side));
    return out;
}
} // namespace

SidePanel::SidePanel(Ombrisca &core, QWidget *parent) : QWidget(parent), m_core(core)
{
    setObjectName(QStringLiteral("thumbnailPanel"));
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    // Creates the three bars, which is why it runs before they are added to the layout.
    // updateHeader() shows at most one of them at a time.
    buildHeader();
    layout->addWidget(m_selectionBar);
    layout->addWidget(m_titleBar);
    layout->addWidget(m_riskBar);
    m_divider = new QFrame(this);
    m_divider->setObjectName(QStringLiteral("panelDivider"));
    m_divider->setFixedHeight(1);
    m_divider->setAttribute(Qt::WA_StyledBackground);
    m_divider->setStyleSheet(QStringLiteral("background: #2a2f3d;"));
    layout->addWidget(m_divider);

    m_body = new QStackedWidget(this);
    layout->addWidget(m_body, 1);

    m_gridPage = new QWidget(m_body);
    auto *gridLayout = new QVBoxLayout(m_gridPage);
    gridLayout->setContentsMargins(8, 8, 8, 8);
    gridLayout->setSpacing(8);
    m_dashboard = new DashboardCards(m_gridPage);
    gridLayout->addWidget(m_dashboard);
    m_thumbs = new GridThumbnails(GridThumbnails::kDefaultBudget, this);
    m_model = new ThumbnailGridModel(this);
    // The model's callbacks below hold this loader by reference, so it has to outlive the panel.
    geo::PinLoader &pins = m_core.pins();
    m_model->resolvePath = [&pins](const geo::PhotoPin &pin) { return pins.resolvedPinPath(pin); };
    m_model->fileExists = [&pins](const QString &path) { return pins.fileExists(path); };
    // Writes one log line per pin id: the set swallows later reports of the same pin. The line
    // gives both the resolved path and the one stored in the pin.
    m_model->onMissing = [this](const geo::PhotoPin &pin, const QString &resolved) {
        if (m_thumbMissingLogged.contains(pin.id))
            return;
        m_thumbMissingLogged.insert(pin.id);
        LogService::write(QStringLiteral("THUMB_MISSING hash=%1 name=%2 path=%3 (raw=%4)")
                              .arg(argText(pin.id.toString()), argText(pin.name), argText(resolved), argText(pin.path)));
    };
    m_grid = new ThumbnailGrid(m_model, m_thumbs, m_gridPage);
    gridLayout->addWidget(m_grid, 1);
    m_body->addWidget(m_gridPage);

    m_emptyPage = new QWidget(m_body);
    m_emptyPage->setObjectName(QStringLiteral("emptyPanel"));
    auto *emptyLayout = new QVBoxLayout(m_emptyPage);
    // One part of the spare height goes above the picture and two parts below the text: with 300
    // pixels to spare, 100 above and 200 below.
    emptyLayout->addStretch(1);
    auto *emptyIcon = new QLabel(m_emptyPage);
    emptyIcon->setPixmap(faintIcon(QStringLiteral("image"), 96));
    emptyIcon->setAlignment(Qt::AlignCenter);
    emptyLayout->addWidget(emptyIcon);
    m_emptyText = new QLabel(m_emptyPage);
    m_emptyText->setObjectName(QStringLiteral("emptyText"));
    m_emptyText->setAlignment(Qt::AlignCenter);
    m_emptyText->setWordWrap(true);
    m_emptyText->setStyleSheet(QStringLiteral("color: #7c8296;"));
    emptyLayout->addWidget(m_emptyText);
    emptyLayout->addStretch(2);
    m_body->addWidget(m_emptyPage);

    m_atRisk = new AtRiskPanel(m_body);
    m_body->addWidget(m_atRisk);

    WindowActions &actions = m_core.windowActions();
    connect(m_grid, &ThumbnailGrid::tileClicked, this, &SidePanel::activateTile);
    connect(m_grid, &ThumbnailGrid::tileContextMenu, this, &SidePanel::showContextMenu);
    connect(m_dashboard, &DashboardCards::atRiskClicked, this, [&actions]() {
        async::launch(actions.toggleShowOnlyUnsafe(), QStringLiteral("[NoSafe] errore"));
    });
    // Emptying the set tells nobody, so notify() has to follow for the change to be seen.
    connect(m_selectionClose, &QPushButton::clicked, this, [this]() {
        m_core.view().selection.clear();
        m_core.view().notify();
    });
    connect(m_selectionRemove, &QPushButton::clicked, this, [this, &actions]() {
        const QSet<QString> &selected = m_core.view().selection;
        // The ids are copied into a list of their own, so the selection can change while the
        // deletion runs. A QSet has no order, so neither has the list.
        async::launch(actions.deleteSelectedPins(QStringList(selected.cbegin(), selected.cend())),
                      QStringLiteral("[Elimina] errore"));
    });
    // The same toggle as the at-risk card of the dashboard. This bar is shown just for an at-risk
    // listing, so here the toggle leads back out.
    connect(m_riskBack, &QPushButton::clicked, this, [&actions]() {
        async::launch(actions.toggleShowOnlyUnsafe(), QStringLiteral("[NoSafe] errore"));
    });
    connect(m_riskMakeSafe, &QPushButton::clicked, this, [&actions]() {
        async::launch(actions.makeUnsafeFilesSecure(), QStringLiteral("[MakeSafe] errore"));
    });
    // The figures come after the lists: the cards follow on their own.
    connect(&m_core.pins().dashboard, &geo::Dashboard::changed, this, &SidePanel::refresh);
    connect(&m_core.counts(), &catalogue::CatalogueCounts::changed, this, &SidePanel::refresh);
    // The signal's number is ignored because setThumbnailSource() reads the current version
    // itself; the stored address and key are simply applied again.
    connect(&m_core.thumbCache().progress(), &thumbs::ThumbProgress::cacheVersionChanged, this,
            [this](int) { setThumbnailSource(m_baseUrl, m_key); });
}

// Builds the bars without the wording that depends on language or figures. updateHeader() fills
// that in, so a later refresh can change it.
void SidePanel::buildHeader()
{
    const auto bar = [this](const QString &name, const QString &style) {
        auto *widget = new QWidget(this);
        widget->setObjectName(name);
        widget->setAttribute(Qt::WA_StyledBackground);
        // The name selector keeps the style on the bar itself, as in "#selectionBar { background:
        // #1f4fa8; }". A bare property would spread to the buttons and labels inside.
        widget->setStyleSheet(QStringLiteral("#%1 { %2 }").arg(name, style));
        auto *row = new QHBoxLayout(widget);
        row->setContentsMargins(12, 8, 12, 8);
        row->setSpacing(8);
        return std::pair{widget, row};
    };
    // Plain text shows a "<" in a name as it is instead of reading it as markup. The minimum width
    // of 1 lets a long text be cut off rather than force the panel wider; 0 would not do, as Qt
    // takes it for "not set".
    const auto plain = [](QLabel *label) {
        label->setTextFormat(Qt::PlainText);
        label->setMinimumWidth(1);
        return label;
    };

    auto [selection, selectionRow] = bar(QStringLiteral("selectionBar"), QStringLiteral("background: #1f4fa8;"));
    m_selectionBar = selection;
    m_selectionClose = new QPushButton(selection);
    m_selectionClose->setObjectName(QStringLiteral("selectionClose"));
    m_selectionClose->setIcon(appIcon(QStringLiteral("close")));
    m_selectionClose->setFlat(true);
    selectionRow->addWidget(m_selectionClose);
    m_selectionText = plain(new QLabel(selection));
    m_selectionText->setObjectName(QStringLiteral("selectionCount"));
    selectionRow->addWidget(m_selectionText, 1);
    m_selectionRemove = new QPushButton(selection);
    m_selectionRemove->setObjectName(QStringLiteral("removeSelected"));
    m_selectionRemove->setStyleSheet(QStringLiteral("QPushButton { color: #ffffff; background: #c0392b; border: none; "
                                                    "border-radius: 4px; padding: 4px 12px; }"));
    selectionRow->addWidget(m_selectionRemove);

    auto [title, titleRow] = bar(QStringLiteral("panelTitleBar"), QString());
    m_titleBar = title;
    m_titleIcon = iconLabel(QStringLiteral("image"), 18, title);
    titleRow->addWidget(m_titleIcon);
    m_titleText = plain(new QLabel(title));
    m_titleText->setObjectName(QStringLiteral("panelHeader"));
    titleRow->addWidget(m_titleText);
    m_titleUnsafe = plain(new QLabel(title));
    m_titleUnsafe->setObjectName(QStringLiteral("panelHeaderUnsafe"));
    m_titleUnsafe->setStyleSheet(QStringLiteral("color: #ff8c1a;"));
    // The suffix takes the spare width, so it stands right after the title and not at the far
    // edge.
    titleRow->addWidget(m_titleUnsafe, 1);

    auto [risk, riskRow] = bar(QStringLiteral("riskBar"), QString());
    m_riskBar = risk;
    m_riskBack = new QPushButton(risk);
    m_riskBack->setObjectName(QStringLiteral("riskBack"));
    m_riskBack->setIcon(appIcon(QStringLiteral("back")));
    m_riskBack->setFlat(true);
    riskRow->addWidget(m_riskBack);
    riskRow->addWidget(iconLabel(QStringLiteral("warning"), 18, risk));
    m_riskCount = plain(new QLabel(risk));
    m_riskCount->setObjectName(QStringLiteral("riskCount"));
    m_riskCount->setStyleSheet(QStringLiteral("color: #ffab40;"));
    riskRow->addWidget(m_riskCount, 1);
    m_riskMakeSafe = new QPushButton(risk);
    m_riskMakeSafe->setObjectName(QStringLiteral("riskMakeSafe"));
    riskRow->addWidget(m_riskMakeSafe);
}

// Keeps both values for the cache-version signal, then gives them to the grid's thumbnails and the
// at-risk list. The repaint at the end makes the visible tiles draw from the new source.
void SidePanel::setThumbnailSource(const QString &baseUrl, const QString &key)
{
    m_baseUrl = baseUrl;
    m_key = key;
    const int version = m_core.thumbCache().progress().cacheVersion();
    m_thumbs->setSource(baseUrl, key, version);
    m_atRisk->setThumbnailSource(baseUrl, key);
    m_grid->viewport()->update();
}

// Can be called at any moment and repeatedly, since it derives the widgets from the current state.
// m_listing has to be set first: logListing() and updateHeader() read it.
void SidePanel::refresh()
{
    const geo::MapViewState &view = m_core.view();
    const geo::PinLoader &pins = m_core.pins();
    m_listing = geo::panelListing(view, pins.recentFiles);
    const bool atRisk = m_listing.kind == geo::PanelKind::AtRisk;
    const bool listed = !m_listing.pins->isEmpty();
    // An unknown count becomes 0 for the header, while the cards below get no value at all, so
    // they can tell "not counted yet" from a counted zero.
    const qint64 unsafe = m_core.counts().unsafeKnown() ? m_core.counts().unsafeCount() : 0;
    logListing();

    // Has to be read before setPins() replaces the old list. It compares the list pointers, not
    // the contents: a new list with the same pins still counts as a reset.
    const bool reset = m_model->pins() != m_listing.pins;
    m_model->setPins(m_listing.pins);
    m_model->setSelection(view.selection);
    // A waiting offset, even one of 0, means the detail was opened from the grid, so a new list
    // must not lose that place.
    if (reset && !m_gridScrollOffset)
        m_grid->scrollToTop();
    // Back from the detail: the grid where it was.
    if (m_gridScrollOffset && !view.selectedPin && isVisible()) {
        // While the detail is open or the panel is hidden, the offset waits for a later refresh.
        // It is used once, and the scroll bar limits it to its range if the list has become
        // shorter.
        m_grid->verticalScrollBar()->setValue(*m_gridScrollOffset);
        m_gridScrollOffset.reset();
    }

    // The at-risk view has two forms: with unsafe entries their own list is shown; without them
    // the listing's pins go into the grid, or the empty page appears when there are none.
    const bool atRiskList = atRisk && !view.unsafeFiles.isEmpty();
    m_atRisk->setEntries(atRisk ? view.unsafeFiles : QList<catalogue::AtRiskEntry>());
    if (atRiskList)
        m_body->setCurrentWidget(m_atRisk);
    else if (listed)
        m_body->setCurrentWidget(m_gridPage);
    else
        m_body->setCurrentWidget(m_emptyPage);
    m_emptyText->setText(geo::panel_texts::emptyText(!pins.gpsPins->isEmpty()));
    // The catalogue at a glance, in the default view only.
    m_dashboard->setVisible(m_listing.isDefault());
    if (m_listing.isDefault())
        m_dashboard->setFigures(pins.dashboard.figures(),
                                m_core.counts().unsafeKnown() ? std::optional<qint64>(unsafe) : std::nullopt,
                                QDateTime::currentMSecsSinceEpoch());
    updateHeader(unsafe);
    m_shownLanguage = currentLanguage();
}

// Decides in order: the at-risk list hides the three bars, even with pins selected; otherwise a
// selection wins over the at-risk bar and the title. The default listing with nothing selected has
// no bar and no divider.
void SidePanel::updateHeader(qint64 unsafeCount)
{
    const geo::MapViewState &view = m_core.view();
    const bool atRisk = m_listing.kind == geo::PanelKind::AtRisk;
    const bool atRiskList = atRisk && !view.unsafeFiles.isEmpty();
    const bool selecting = !view.selection.isEmpty() && !atRiskList;
    m_selectionBar->setVisible(selecting);
    m_titleBar->setVisible(!selecting && !atRisk && !m_listing.isDefault());
    m_riskBar->setVisible(!selecting && atRisk && !atRiskList);
    // isVisibleTo() asks whether the bar would show if the panel did. isVisible() would be false
    // while the window is hidden, and the divider would then stay off.
    m_divider->setVisible(m_selectionBar->isVisibleTo(this) || m_titleBar->isVisibleTo(this)
                          || m_riskBar->isVisibleTo(this));
    if (selecting) {
        m_selectionText->setText(geo::panel_texts::selectionText(view.selection.size()));
        m_selectionRemove->setText(tr2("Rimuovi", "Remove"));
    } else if (atRisk) {
        m_riskBack->setText(tr2("Torna alla vista normale", "Back to normal view"));
        m_riskCount->setText(geo::panel_texts::unsafeCountText(unsafeCount));
        m_riskMakeSafe->setText(tr2("Metti al sicuro", "Make safe"));
        // With no pins listed there is nothing to act on here, so the button goes and the count
        // stays.
        m_riskMakeSafe->setVisible(!m_listing.pins->isEmpty());
    } else if (!m_listing.isDefault()) {
        m_titleText->setText(geo::panel_texts::headerText(m_listing, view));
        m_titleUnsafe->setText(geo::panel_texts::unsafeSuffix(unsafeCount));
    }
}

// Reads the labels and not the state, so it gives the header as of the last refresh, or an empty
// string when no bar is up. The title and its suffix are joined by a space when there is a suffix.
QString SidePanel::headerText() const
{
    if (m_selectionBar->isVisibleTo(this))
        return m_selectionText->text();
    if (m_riskBar->isVisibleTo(this))
        return m_riskCount->text();
    if (m_titleBar->isVisibleTo(this))
        return m_titleUnsafe->text().isEmpty() ? m_titleText->text() : m_titleText->text() + QLatin1Char(' ')
                                                                            + m_titleUnsafe->text();
    return QString();
}

void SidePanel::logListing()
{
    // Refreshes come often, so a line is written just when this summary changes. Two listings that
    // agree in default state, size and first pin count as the same: 120 pins starting with the
    // same id are logged once.
    const std::tuple<bool, qsizetype, QString> now{m_listing.isDefault(), m_listing.pins->size(),
                                                   m_listing.pins->isEmpty() ? QString()
                                                                             : m_listing.pins->first()->id.toString()};
    if (m_logged == now)
        return;
    m_logged = now;
    LogService::write(geo::panel_texts::displayPinsLogLine(m_listing, m_core.view(), m_core.pins().recentFiles->size()));
}

// While something is selected, a click adds or removes the tile. Otherwise a document opens in the
// system's program and other pins open the detail. A row without a pin is ignored.
void SidePanel::activateTile(int row)
{
    const geo::PinRef pin = m_model->pinAt(row);
    if (!pin)
        return;
    WindowActions &actions = m_core.windowActions();
    if (!m_core.view().selection.isEmpty()) {
        actions.togglePinSelection(pin->id);
        return;
    }
    const ThumbnailGridModel::TileFacts &facts = m_model->factsAt(row);
    if (facts.document) {
        if (!facts.path.isEmpty() && m_core.pins().fileExists(facts.path))
            platform::current().openFile(facts.path);
        else
            showUnavailable(*pin);
        return;
    }
    // Taken before the detail opens, while the grid still stands where the user left it. Its
    // presence also keeps refresh() from scrolling to the top in the meantime.
    m_gridScrollOffset = m_grid->verticalScrollBar()->value();
    actions.openDetail(pin);
}

void SidePanel::showUnavailable(const geo::PhotoPin &pin)
{
    auto *box = new QMessageBox(QMessageBox::Information, tr2("File non disponibile", "File unavailable"),
                                pin.name
                                    + tr2("\n\nIl file non è raggiungibile. Probabilmente si trova su un disco esterno "
                                          "non collegato.",
                                          "\n\nThe file is not reachable. It may be on a disconnected external drive."),
                                QMessageBox::Ok, this);
    box->setObjectName(QStringLiteral("fileUnavailable"));
    // The text contains a file name, which must not be read as markup.
    box->setTextFormat(Qt::PlainText);
    box->setAttribute(Qt::WA_DeleteOnClose);
    WindowActions &actions = m_core.windowActions();
    actions.setMapHidden(true);
    // finished comes with whichever way the box is closed, so the map returns in each case. open()
    // does not wait, hence the signal instead of a line after it.
    connect(box, &QDialog::finished, this, [&actions]() { actions.setMapHidden(false); });
    box->open();
}

// Returns at once with the menu still open, or null for a row without a pin. The menu deletes
// itself on closing, so a caller must not keep the pointer beyond that.
QMenu *SidePanel::showContextMenu(int row, const QPoint &globalPos)
{
    const geo::PinRef pin = m_model->pinAt(row);
    if (!pin)
        return nullptr;
    WindowActions &actions = m_core.windowActions();
    const bool selected = m_core.view().selection.contains(pin->id);
    auto *menu = new QMenu(this);
    menu->setObjectName(QStringLiteral("tileContextMenu"));
    menu->setAttribute(Qt::WA_DeleteOnClose);
    // The key becomes the action's object name, which identifies the entry whatever the language
    // of its text.
    const auto add = [menu](const QString &key, const QString &icon, const QString &text) {
        QAction *action = menu->addAction(appIcon(icon), text);
        action->setObjectName(key);
        return action;
    };
    QAction *select = add(QStringLiteral("select"), QStringLiteral("check"),
                          selected ? tr2("Deseleziona", "Deselect") : tr2("Seleziona", "Select"));
    menu->addSeparator();
    QAction *open = add(QStringLiteral("open"), QStringLiteral("file"), tr2("Apri con...", "Open with..."));
    QAction *explorer =
        add(QStringLiteral("explorer"), QStringLiteral("folder"), tr2("Mostra in Esplora risorse", "Show in Explorer"));
    menu->addSeparator();
    QAction *geotag = add(QStringLiteral("geotag"), QStringLiteral("globe_search"), tr2("Correggi posizione", "Fix location"));
    menu->addSeparator();
    // In red: it may delete the files themselves. A menu has no colour of
    // its own for one entry, so this one is a button.
    auto *remove = new QWidgetAction(menu);
    remove->setObjectName(QStringLiteral("delete"));
    remove->setText(tr2("Rimuovi da Ombrisca", "Remove from Ombrisca"));
    auto *removeButton = new QPushButton(appIcon(QStringLiteral("close")), remove->text(), menu);
    removeButton->setFlat(true);
    removeButton->setStyleSheet(QStringLiteral("QPushButton { color: #ff6666; text-align: left; border: none; "
                                               "padding: 5px 24px 5px 6px; } QPushButton:hover { background: #2c3550; }"));
    remove->setDefaultWidget(removeButton);
    menu->addAction(remove);
    // A button inside a widget action neither triggers the action nor closes the menu by itself,
    // so both are wired by hand. The close is connected before the removal below and therefore
    // runs first: the map is back before the removal starts.
    connect(removeButton, &QPushButton::clicked, remove, &QAction::trigger);
    connect(remove, &QAction::triggered, menu, &QMenu::close);

    // The handlers hold their own reference to the pin, not the row, so they act on the tile that
    // was clicked even if a refresh reorders the grid while the menu is open.
    connect(select, &QAction::triggered, this, [&actions, pin]() { actions.togglePinSelection(pin->id); });
    connect(open, &QAction::triggered, this, [&actions, pin]() {
        async::launch(actions.openPinFile(pin), QStringLiteral("[Apri] errore"));
    });
    connect(explorer, &QAction::triggered, this, [&actions, pin]() {
        async::launch(actions.revealPinFile(pin), QStringLiteral("[Esplora] errore"));
    });
    connect(geotag, &QAction::triggered, this, [this, pin]() {
        // The folder comes from the path stored in the pin, not from the resolved one the grid
        // uses.
        m_core.geotagger().startGeotag(pin->id, pin->name, paths::dirOf(pin->path), pin->createdAt);
    });
    connect(remove, &QAction::triggered, this, [&actions, pin]() {
        async::launch(actions.removeFromOmbrisca(pin->id, pin->name), QStringLiteral("[Elimina] errore"));
    });
    // The map's browser would draw over the menu.
    actions.setMapHidden(true);
    // Choosing an entry and dismissing the menu both hide it, so this one signal brings the map
    // back in either case.
    connect(menu, &QMenu::aboutToHide, this, [&actions]() { actions.setMapHidden(false); });
    menu->popup(globalPos);
    return menu;
}

} // namespace ombrisca::ui
