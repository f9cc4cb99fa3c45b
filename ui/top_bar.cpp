/*
 * Builds the window's top bar and keeps it in step with the program's state. The constructor
 * creates the widgets once and wires clicks and edits to the bar's own signals, so the bar carries
 * out no command itself. updateFrom then copies the state into the widgets, handing parts of the
 * work to updateCounts, updateChips, updateScanRow and updateThumbRow. It also keeps a pointer to
 * the core, which the event filter and the tools menu read later, between refreshes. Refreshes
 * come often, so icons, style sheets and the menu are redone only when a remembered value differs.
 */
#include "ui/top_bar.h"

#include <QAction>
#include <QDateTime>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMouseEvent>
#include <QProgressBar>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

#include <utility>

#include "core/base/format.h"
#include "core/base/i18n.h"
#include "core/geo/pin_loader.h"
#include "core/lifecycle/ombrisca.h"
#include "core/lifecycle/window_actions.h"
#include "core/thumbs/thumb_cache.h"
#include "core/volumes/scan_progress.h"
#include "core/volumes/stale_volumes.h"
#include "ui/icons.h"

namespace ombrisca::ui {

namespace {

const char *const kAccent = "#7b8cde";

// The button belongs to the parent but is in no layout yet; the caller places it and gives it an
// icon.
QToolButton *iconButton(QWidget *parent, const QString &name)
{
    auto *button = new QToolButton(parent);
    button->setObjectName(name);
    button->setAutoRaise(true);
    button->setIconSize(QSize(22, 22));
    return button;
}

// A chip starts explicitly hidden, so showing the bar does not show it too; updateChips makes it
// visible once there is a text for it.
QLabel *chip(QWidget *parent, const QString &name)
{
    auto *label = new QLabel(parent);
    label->setObjectName(name);
    label->setStyleSheet(QStringLiteral(
        "QLabel { background: #262a38; color: #d0d4e4; border-radius: 10px; padding: 2px 10px; }"));
    label->hide();
    return label;
}

// A new style sheet makes the widget polish itself again; the state
// refreshes often, so only a change is applied.
void applyStyleSheet(QWidget *widget, const QString &styleSheet)
{
    if (widget->styleSheet() != styleSheet)
        widget->setStyleSheet(styleSheet);
}

} // namespace

// Creates every widget in its idle state. The map, browse and tools buttons get no icon here,
// because theirs depends on the state and is drawn by updateFrom, as are the texts that follow the
// language.
TopBar::TopBar(QWidget *parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("topBar"));
    // A plain QWidget subclass does not paint a style sheet background without this attribute. The
    // #topBar selector matches the object name set above and keeps the background and the bottom
    // line off the child widgets.
    setAttribute(Qt::WA_StyledBackground);
    setStyleSheet(QStringLiteral("#topBar { background: #161821; border-bottom: 1px solid #262a38; }"));
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(12, 6, 12, 6);
    outer->setSpacing(4);
    auto *row = new QHBoxLayout();
    row->setSpacing(8);
    outer->addLayout(row);

    m_wordmark = new QLabel(QStringLiteral("ombrisca"), this);
    m_wordmark->setObjectName(QStringLiteral("wordmark"));
    QFont mark = m_wordmark->font();
    mark.setBold(true);
    mark.setPointSizeF(mark.pointSizeF() * 1.25);
    mark.setLetterSpacing(QFont::AbsoluteSpacing, 3);
    m_wordmark->setFont(mark);
    m_wordmark->setStyleSheet(QStringLiteral("color: %1;").arg(QLatin1String(kAccent)));
    row->addWidget(m_wordmark);
    row->addSpacing(8);

    m_search = new QLineEdit(this);
    m_search->setObjectName(QStringLiteral("search"));
    m_search->setClearButtonEnabled(true);
    // Narrow enough that the whole bar fits the smallest window (900 px)
    // with the map shown, large numbers and the longer language.
    m_search->setMinimumWidth(120);
    m_search->setMaximumWidth(420);
    m_searchMode = m_search->addAction(appIcon(QStringLiteral("search")), QLineEdit::LeadingPosition);
    m_searchMode->setObjectName(QStringLiteral("searchMode"));
    row->addWidget(m_search, 1);
    // textEdited fires for the user's typing but not for setText, so when updateFrom puts the
    // state's search text into the field it does not come back as a new search. Connecting
    // textChanged instead would close that loop.
    connect(m_search, &QLineEdit::textEdited, this, &TopBar::searchEdited);
    // returnPressed carries no text, so the lambda reads the field at the moment Enter is pressed.
    connect(m_search, &QLineEdit::returnPressed, this, [this]() { Q_EMIT searchSubmitted(m_search->text()); });
    connect(m_searchMode, &QAction::triggered, this, &TopBar::searchModeClicked);

    m_mapButton = iconButton(this, QStringLiteral("map"));
    m_homeButton = iconButton(this, QStringLiteral("home"));
    m_homeButton->setIcon(appIcon(QStringLiteral("home")));
    row->addWidget(m_mapButton);
    row->addWidget(m_homeButton);
    connect(m_mapButton, &QToolButton::clicked, this, &TopBar::mapClicked);
    connect(m_homeButton, &QToolButton::clicked, this, &TopBar::homeClicked);
    // The search field has the room first (up to its widest); what is left
    // goes between it and the counters.
    row->addStretch(0);

    m_counter = new QLabel(this);
    m_counter->setObjectName(QStringLiteral("counter"));
    m_counter->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    // A QLabel has no clicked signal. The counter and the badge send their events through
    // eventFilter, which turns them into the bar's signals.
    m_counter->installEventFilter(this);
    row->addWidget(m_counter);

    m_badge = new QLabel(this);
    m_badge->setObjectName(QStringLiteral("unsafeBadge"));
    m_badge->installEventFilter(this);
    row->addWidget(m_badge);

    m_makeSafe = new QPushButton(this);
    m_makeSafe->setObjectName(QStringLiteral("makeSafe"));
    // Stays disabled until updateFrom finds that there is a backup volume.
    m_makeSafe->setEnabled(false);
    row->addWidget(m_makeSafe);
    connect(m_makeSafe, &QPushButton::clicked, this, &TopBar::makeSafeClicked);

    // The order here must match the array of texts in updateChips: both are walked with the same
    // index into m_chips, so a chip added or moved in one place has to be changed in the other,
    // along with the count of 3.
    const char *chipNames[] = {"usbImportChip", "phoneChip", "thumbChip"};
    for (int i = 0; i < 3; ++i) {
        m_chips[i] = chip(this, QString::fromLatin1(chipNames[i]));
        row->addWidget(m_chips[i]);
    }

    m_browseButton = iconButton(this, QStringLiteral("browse"));
    m_toolsButton = iconButton(this, QStringLiteral("tools"));
    // InstantPopup opens the menu on the press itself, which is why the tools button has no
    // clicked connection like its neighbours. The menu is filled again on aboutToShow, so it opens
    // with the current state even if the last refresh left it alone.
    m_toolsButton->setPopupMode(QToolButton::InstantPopup);
    m_toolsMenu = new QMenu(m_toolsButton);
    m_toolsMenu->setObjectName(QStringLiteral("toolsMenu"));
    m_toolsButton->setMenu(m_toolsMenu);
    connect(m_toolsMenu, &QMenu::aboutToShow, this, &TopBar::fillToolsMenu);
    m_settingsButton = iconButton(this, QStringLiteral("settings"));
    m_settingsButton->setIcon(appIcon(QStringLiteral("gear")));
    m_helpButton = iconButton(this, QStringLiteral("help"));
    m_helpButton->setIcon(appIcon(QStringLiteral("help")));
    for (QToolButton *button : {m_browseButton, m_toolsButton, m_settingsButton, m_helpButton})
        row->addWidget(button);
    connect(m_browseButton, &QToolButton::clicked, this, &TopBar::browseClicked);
    connect(m_settingsButton, &QToolButton::clicked, this, &TopBar::settingsClicked);
    connect(m_helpButton, &QToolButton::clicked, this, &TopBar::helpClicked);

    m_scanRow = progressRow(&m_scanText, &m_scanBar, &m_scanStop, QStringLiteral("scanRow"));
    m_backupRow = progressRow(&m_backupText, &m_backupBar, &m_backupStop, QStringLiteral("backupRow"));
    // The mirror row passes no stop pointer and so gets no button: that copy cannot be interrupted
    // from here.
    m_mirrorRow = progressRow(&m_mirrorText, &m_mirrorBar, nullptr, QStringLiteral("mirrorRow"));
    m_thumbRow = progressRow(&m_thumbText, &m_thumbBar, &m_thumbStop, QStringLiteral("thumbRow"));
    for (QWidget *w : {m_scanRow, m_backupRow, m_mirrorRow, m_thumbRow})
        outer->addWidget(w);
    connect(m_scanStop, &QPushButton::clicked, this, &TopBar::stopScanClicked);
    connect(m_backupStop, &QPushButton::clicked, this, &TopBar::stopBackupClicked);
    connect(m_thumbStop, &QPushButton::clicked, this, &TopBar::stopThumbsClicked);
    // These two buttons share the thumbnail row with its bar and stop button; updateThumbRow shows
    // either one pair or the other.
    m_thumbNotNow = new QPushButton(QStringLiteral("Non ora"), m_thumbRow);
    m_thumbNotNow->setObjectName(QStringLiteral("thumbRowNotNow"));
    m_thumbStartNow = new QPushButton(QStringLiteral("Avvia ora"), m_thumbRow);
    m_thumbStartNow->setObjectName(QStringLiteral("thumbRowStartNow"));
    for (QPushButton *link : {m_thumbNotNow, m_thumbStartNow})
        m_thumbRow->layout()->addWidget(link);
    connect(m_thumbNotNow, &QPushButton::clicked, this, &TopBar::thumbCountdownSkipped);
    connect(m_thumbStartNow, &QPushButton::clicked, this, &TopBar::thumbStartNowClicked);
}

// Builds one hidden row of text, bar and optional stop button and hands the parts back through the
// pointers. `label` and `bar` must not be null; `stop` may be, for a row without a button. The
// object names derive from `name`: "scanRow" gives "scanRowText" and "scanRowStop". The caller
// adds the returned row to the outer layout.
QWidget *TopBar::progressRow(QLabel **label, QProgressBar **bar, QPushButton **stop, const QString &name)
{
    auto *rowWidget = new QWidget(this);
    rowWidget->setObjectName(name);
    auto *layout = new QHBoxLayout(rowWidget);
    // The text is forced to plain below because it can hold a file name from the disk, and QLabel
    // would otherwise render one that looks like markup as rich text.
    layout->setContentsMargins(0, 2, 0, 2);
    *label = new QLabel(rowWidget);
    (*label)->setObjectName(name + QStringLiteral("Text"));
    (*label)->setTextFormat(Qt::PlainText);
    layout->addWidget(*label, 3);
    *bar = new QProgressBar(rowWidget);
    (*bar)->setTextVisible(false);
    (*bar)->setMaximumHeight(8);
    layout->addWidget(*bar, 2);
    if (stop) {
        *stop = new QPushButton(rowWidget);
        (*stop)->setObjectName(name + QStringLiteral("Stop"));
        layout->addWidget(*stop);
    }
    rowWidget->hide();
    return rowWidget;
}

// Brings the whole bar up to date and may be called as often as the state changes. The address of
// `core` is kept, not a copy, so the core must stay alive for as long as the bar can receive
// events or open its menu. The tr2 texts are set here on each call, so that a change of language
// shows at the next refresh.
void TopBar::updateFrom(const Ombrisca &core)
{
    m_core = &core;
    ++m_fullRedraws;
    const bool exact = core.view().exactSearch;
    m_search->setPlaceholderText(exact ? tr2("Nome file esatto (Invio)", "Exact file name (Enter)")
                                       : tr2("Nome, cartella, tag, titolo... (Invio)",
                                             "Name, folder, tag, title... (Enter)"));
    // The field is written only when it differs, since setText moves the cursor to the end and
    // would disturb someone typing in the middle of the text.
    if (m_search->text() != core.view().searchText)
        m_search->setText(core.view().searchText);
    // Browser mode hides the map even when the panel is switched on, so the map button then offers
    // the map again.
    const bool mapShown = core.view().showMapPanel && !core.view().browserMode;
    const volumes::VolumeAlerts::State &alerts = core.volumeAlerts().state();
    const bool browseDot = !alerts.staleDismissedToday && alerts.staleVolumeCount > 0;
    const bool toolsDot = WindowActions::resetAlertsOffered(core);
    // The state refreshes with every hundred files a scan reads: the icons
    // are drawn again only when what they show has changed.
    const int icons = (exact ? 1 : 0) | (mapShown ? 2 : 0) | (core.view().browserMode ? 4 : 0) | (browseDot ? 8 : 0)
                      | (toolsDot ? 16 : 0);
    // Each condition has its own bit, so one comparison covers all the icons. Exact search in
    // browser mode with stale volumes gives 1 + 4 + 8 = 13; when the alert is dismissed the value
    // falls to 5 and the icons are drawn once more. A new condition that affects an icon needs a
    // bit of its own, or its change would go unseen.
    if (icons != m_iconState) {
        m_iconState = icons;
        m_searchMode->setIcon(appIcon(exact ? QStringLiteral("quote") : QStringLiteral("search")));
        m_mapButton->setIcon(appIcon(mapShown ? QStringLiteral("grid") : QStringLiteral("globe_search")));
        const QIcon browse = appIcon(core.view().browserMode ? QStringLiteral("back") : QStringLiteral("folder"));
        m_browseButton->setIcon(browseDot ? withDot(browse) : browse);
        const QIcon tools = appIcon(QStringLiteral("tools"));
        m_toolsButton->setIcon(toolsDot ? withDot(tools) : tools);
    }
    m_searchMode->setToolTip(exact ? tr2("Ricerca esatta (nome file)", "Exact match (file name)")
                                   : tr2("Ricerca parziale (contiene)", "Partial match (contains)"));

    m_mapButton->setToolTip(mapShown ? tr2("Tutte le miniature", "All thumbnails") : tr2("Vedi mappa", "Show map"));
    m_homeButton->setToolTip(tr2("Torna alla home", "Back to home"));
    m_homeButton->setVisible(WindowActions::homeButtonShown(core));

    updateCounts(core);
    updateChips(core);

    m_browseButton->setToolTip(core.view().browserMode ? QStringLiteral("Esci da Sfoglia volumi")
                                                : tr2("Sfoglia volumi", "Browse volumes"));
    m_makeSafe->setText(tr2("Metti al sicuro", "Make safe"));
    m_makeSafe->setEnabled(core.backup().hasBackupVolume);
    m_toolsButton->setToolTip(tr2("Strumenti", "Tools"));
    m_settingsButton->setToolTip(tr2("Impostazioni", "Settings"));
    m_helpButton->setToolTip(tr2("Guida", "Help"));

    const QString stop = tr2("Interrompi (ESC)", "Stop (ESC)");
    updateScanRow(core.scanProgress());
    m_backupRow->setVisible(core.backup().running);
    if (core.backup().running) {
        m_backupText->setText(WindowActions::backupRowText(core.backup().processed, core.backup().total));
        // The bar counts in thousandths: 250 of 2000 files gives 125. With a total of 0 the range
        // becomes 0 to 0, which Qt draws as a busy bar, and the value is skipped to avoid dividing
        // by zero. qMin holds the bar at 1000 if the processed count runs past the total.
        m_backupBar->setRange(0, core.backup().total > 0 ? 1000 : 0);
        if (core.backup().total > 0)
            m_backupBar->setValue(int(1000 * qMin(core.backup().processed, core.backup().total) / core.backup().total));
        m_backupStop->setText(stop);
    }
    m_mirrorRow->setVisible(core.backup().mirrorRunning);
    if (core.backup().mirrorRunning) {
        m_mirrorText->setText(QStringLiteral("Sincronizzazione cartelle extra (Documents, ecc.) in corso…"));
        m_mirrorBar->setRange(0, 0);
    }
    updateThumbRow(core.thumbCache().progress());
    // The entries follow the state and the language; an open menu is left
    // as it is until it closes.
    const QString menuShape = QStringLiteral("%1 %2 %3")
                                  .arg(argText(currentLanguage()), argText(core.scanProgress().running() ? 1 : 0),
                                       argText(toolsDot ? 1 : 0));
    // The shape is stored only when the menu is really refilled. A change that arrives while the
    // menu is open therefore still differs at the first refresh after it closes, and is caught up
    // then. Clearing an open menu would pull the entries from under the pointer.
    if (menuShape != m_menuShape && !m_toolsMenu->isVisible()) {
        m_menuShape = menuShape;
        fillToolsMenu();
    }
}

// Sets the counter and the badge. The badge has three looks: grey dots while the number cannot be
// relied on, green for none at risk, orange for some. During a scan a count of 12 is shown at once
// as a warning, while a count of 0 stays as dots until the scan ends.
void TopBar::updateCounts(const Ombrisca &core)
{
    const catalogue::CatalogueCounts &counts = core.counts();
    m_counter->setText(WindowActions::counterText(counts.totalFiles(), core.pins().gpsPins->size()));
    const bool searchShown = core.view().textSearchActive;
    applyStyleSheet(m_counter, searchShown ? QStringLiteral("color: #ffffff; font-weight: bold;")
                                           : QStringLiteral("color: #9aa0b4;"));
    m_counter->setToolTip(searchShown ? QStringLiteral("Tasto destro / long-press → export risultati") : QString());

    // Until this run has counted, the badge says nothing: a stale or
    // not-yet-made count must never read as "all safe". Nor may a nought
    // counted before a scan that is still bringing files in.
    if (!counts.unsafeKnown() || (counts.unsafeCount() == 0 && core.scanProgress().running())) {
        // Clicks must be switched off here too, as the badge may have been an orange, clickable
        // one until this refresh.
        setBadgeClickable(false);
        m_badge->setText(QStringLiteral("…"));
        m_badge->setToolTip(tr2("Conteggio dei file a rischio in corso", "Counting the files at risk"));
        applyStyleSheet(m_badge, QStringLiteral("color: #9aa0b4; padding: 2px 6px;"));
        return;
    }
    const bool allSafe = counts.unsafeCount() == 0;
    // Files at risk: the badge opens their list. All safe: nothing to list.
    setBadgeClickable(!allSafe);
    m_badge->setToolTip(allSafe ? QString() : tr2("Mostra i file non ancora salvati", "Show the files not yet saved"));
    // The badge is rich text because of its icon, so the wording is escaped before it goes in.
    // Both arguments are passed to a single arg call, which replaces them in one pass; a percent
    // sign in the second cannot be taken for a place marker.
    m_badge->setText(QStringLiteral("<img src=':/icons/%1.svg' width='16' height='16' style='vertical-align: middle'>"
                                    "&nbsp;%2")
                         .arg(allSafe ? QStringLiteral("check") : QStringLiteral("warning"),
                              WindowActions::unsafeBadgeText(counts.unsafeCount()).toHtmlEscaped()));
    applyStyleSheet(m_badge, allSafe ? QStringLiteral("color: #3ccf5a; font-weight: bold; padding: 2px 6px;")
                                     : QStringLiteral("color: #ffab40; padding: 2px 6px;"));
}

// Keeps the hand cursor and the flag together: eventFilter tests the same m_badgeClickable before
// it emits badgeClicked, so the cursor never promises a click that does nothing.
void TopBar::setBadgeClickable(bool clickable)
{
    if (clickable == m_badgeClickable)
        return;
    m_badgeClickable = clickable;
    if (clickable)
        m_badge->setCursor(Qt::PointingHandCursor);
    else
        m_badge->unsetCursor();
}

// Receives every event of the two watched labels before they do. Returning true ends the event
// here; the rest falls through to the base class, and the label then handles it as usual.
bool TopBar::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == m_counter) {
        // A right click, or a press held for a while (a touch screen's
        // long press), exports the search shown.
        constexpr qint64 kLongPressMs = 600;
        // False while there is no core yet, so a click before the first updateFrom is harmless.
        const bool offered = m_core && WindowActions::searchExportOffered(*m_core);
        if (event->type() == QEvent::ContextMenu) {
            if (offered)
                Q_EMIT exportSearchRequested();
            // The context menu event is consumed even when there is nothing to export, so a right
            // click on the counter goes no further.
            return true;
        }
        // The filter sees events of all kinds, so this pointer may be read only after the event
        // type has been matched, as the conditions below do by testing the type first.
        const auto *mouse = static_cast<QMouseEvent *>(event);
        if (event->type() == QEvent::MouseButtonPress && mouse->button() == Qt::LeftButton)
            m_counterPressedAt = QDateTime::currentMSecsSinceEpoch();
        if (event->type() == QEvent::MouseButtonRelease && mouse->button() == Qt::LeftButton) {
            // The press time is taken and reset to -1 in one step, so a release without its own
            // press cannot reuse an old time. The length is judged on release, not by a timer:
            // press at 10000 and release at 10650 gives 650 ms and exports, release at 10400 does
            // nothing.
            const qint64 pressedAt = std::exchange(m_counterPressedAt, -1);
            if (offered && pressedAt >= 0 && QDateTime::currentMSecsSinceEpoch() - pressedAt >= kLongPressMs)
                Q_EMIT exportSearchRequested();
        }
    }
    if (watched == m_badge && event->type() == QEvent::MouseButtonRelease && m_badgeClickable) {
        const auto *mouse = static_cast<QMouseEvent *>(event);
        // Qt keeps sending the mouse to the label where the press began, even outside it. Testing
        // the position lets the user cancel by dragging off the badge before letting go.
        if (mouse->button() == Qt::LeftButton && m_badge->rect().contains(mouse->position().toPoint())) {
            Q_EMIT badgeClicked();
            return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}

void TopBar::updateChips(const Ombrisca &core)
{
    const thumbs::ThumbProgress &thumbs = core.thumbCache().progress();
    // An empty optional hides the chip. The thumbnail status is dropped when it is blank, and also
    // while a run is going, because the thumbnail row already shows that progress.
    const std::optional<QString> chips[] = {core.phoneStatus().usbImportStatus, core.phoneStatus().phoneStatus,
                                            thumbs.statusText().isEmpty() || thumbs.pregenRunning()
                                                ? std::nullopt
                                                : std::optional<QString>(thumbs.statusText())};
    for (int i = 0; i < 3; ++i) {
        m_chips[i]->setVisible(chips[i].has_value());
        if (chips[i])
            m_chips[i]->setText(*chips[i]);
    }
}

// The row has three states: running, outcome and hidden. The outcome counts only when no scan is
// running, so a new scan takes the row back at once, with its bar and stop button.
void TopBar::updateScanRow(const volumes::ScanProgress &scan)
{
    // When the scans end, what they did stays in the row's place for a few
    // seconds.
    const bool outcome = !scan.running() && !scan.outcome().isEmpty();
    m_scanRow->setVisible(scan.running() || outcome);
    m_scanBar->setVisible(!outcome);
    m_scanStop->setVisible(!outcome);
    if (outcome) {
        m_scanText->setText(scan.outcome());
        return;
    }
    if (!scan.running())
        return;
    // Up to three lines: the volume with its files read, the copies written, and the current file
    // when there is one.
    QStringList lines{WindowActions::scanRowText(scan.firstScan(), scan.volumeName(), scan.filesDone()),
                      tr2("%1 copie scritte nel database", "%1 copies written to the database").arg(scan.filesWritten())};
    if (!scan.currentFile().isEmpty())
        lines << scan.currentFile();
    m_scanText->setText(lines.join(QLatin1Char('\n')));
    // A scan has no known total to measure against here, so the bar only shows that work is going
    // on.
    m_scanBar->setRange(0, 0);
    m_scanStop->setText(tr2("Interrompi (ESC)", "Stop (ESC)"));
}

// A run in progress wins over a countdown, and with neither the row is hidden. During the
// countdown the bar and the stop button give way to the two buttons that skip it or start at once.
void TopBar::updateThumbRow(const thumbs::ThumbProgress &thumbs)
{
    const bool countdown = !thumbs.pregenRunning() && thumbs.autoCountdown() > 0;
    m_thumbRow->setVisible(thumbs.pregenRunning() || countdown);
    m_thumbBar->setVisible(!countdown);
    m_thumbStop->setVisible(!countdown);
    m_thumbNotNow->setVisible(countdown);
    m_thumbStartNow->setVisible(countdown);
    if (countdown) {
        m_thumbText->setText(
            QStringLiteral("Generazione miniature in partenza fra %1 s…").arg(thumbs.autoCountdown()));
        return;
    }
    if (!thumbs.pregenRunning())
        return;
    const qint64 done = thumbs.pregenDone();
    const qint64 total = thumbs.pregenTotal();
    m_thumbText->setText(tr2("Miniature %1/%2", "Thumbnails %1/%2").arg(argText(done), argText(total)));
    m_thumbBar->setRange(0, total > 0 ? 1000 : 0);
    // The product is made in 64 bits and narrowed only after the division: 3,000,000 of 4,000,000
    // passes through 3,000,000,000, too large for an int, and ends as 750.
    if (total > 0)
        m_thumbBar->setValue(int(1000 * qMin(done, total) / total));
    m_thumbStop->setText(tr2("Interrompi (ESC)", "Stop (ESC)"));
}

// Rebuilds the menu from nothing. clear deletes the actions the menu owns, and their connections
// go with them, so repeated filling leaves no double signals; no pointer to an entry may be kept
// across a refill.
void TopBar::fillToolsMenu()
{
    m_toolsMenu->clear();
    if (!m_core)
        return;
    // The key is both the entry's object name and the value sent with toolChosen, so whoever
    // handles that signal depends on these exact strings. The inner lambda copies the key because
    // it runs long after this call has returned.
    auto add = [this](const QString &key, const QString &icon, const QString &text) {
        QAction *action = m_toolsMenu->addAction(appIcon(icon), text);
        action->setObjectName(key);
        connect(action, &QAction::triggered, this, [this, key]() { Q_EMIT toolChosen(key); });
    };
    add(QStringLiteral("pair"), QStringLiteral("phone"), tr2("Accoppia un dispositivo", "Pair a device"));
    add(QStringLiteral("usb"), QStringLiteral("usb"), tr2("Copia via cavo USB", "Copy via USB cable"));
    add(QStringLiteral("import_usb"), QStringLiteral("usb"), tr2("Importa da USB", "Import from USB"));
    add(QStringLiteral("index_folder"), QStringLiteral("folder"), tr2("Indicizza cartella", "Index folder"));
    m_toolsMenu->addSeparator();
    // Both forms use the key "scan"; only the icon and the wording tell the user that a scan is
    // already running.
    if (m_core->scanProgress().running())
        add(QStringLiteral("scan"), QStringLiteral("hourglass"), tr2("Scansione...", "Scanning..."));
    else
        add(QStringLiteral("scan"), QStringLiteral("scan"), tr2("Scansiona volumi", "Scan volumes"));
    m_toolsMenu->addSeparator();
    {
        // While a run goes, the entry stops it and shows how far it got.
        const thumbs::ThumbProgress &thumbs = m_core->thumbCache().progress();
        QString text = tr2("Miniature", "Thumbnails");
        if (thumbs.pregenRunning())
            text += QStringLiteral(" %1/%2").arg(argText(thumbs.pregenDone()), argText(thumbs.pregenTotal()));
        add(QStringLiteral("thumb"), QStringLiteral("image"), text);
    }
    m_toolsMenu->addSeparator();
    add(QStringLiteral("db"), QStringLiteral("database"),
        tr2("Backup/ripristino database completo", "Full database backup/restore"));
    add(QStringLiteral("tags"), QStringLiteral("tag"), tr2("Backup tag e titoli", "Backup tags and titles"));
    add(QStringLiteral("dupes"), QStringLiteral("duplicates"),
        tr2("Trova e rimuovi duplicati", "Find and remove duplicates"));
    add(QStringLiteral("integrity"), QStringLiteral("fingerprint"), tr2("Verifica integrità", "Integrity check"));
    add(QStringLiteral("ghosts"), QStringLiteral("ghost"), tr2("Pulisci file fantasma", "Clean up ghost files"));
    add(QStringLiteral("export_log"), QStringLiteral("log"), tr2("Esporta log", "Export log"));
    add(QStringLiteral("mirror_folders"), QStringLiteral("folder"),
        tr2("Cartelle da copiare sul backup", "Folders to copy to backup"));
    add(QStringLiteral("language"), QStringLiteral("language"), tr2("Lingua", "Language"));
    m_toolsMenu->addSeparator();
    add(QStringLiteral("volumes"), QStringLiteral("storage"), tr2("Gestione volumi", "Volume manager"));
    // The same test puts the dot on the tools button in updateFrom, so the dot and this entry
    // appear and go together.
    if (WindowActions::resetAlertsOffered(*m_core)) {
        m_toolsMenu->addSeparator();
        add(QStringLiteral("reset_alerts"), QStringLiteral("bell_off"), QStringLiteral("Resetta avvisi"));
    }
    m_toolsMenu->addSeparator();
    add(QStringLiteral("quit"), QStringLiteral("exit"), tr2("Esci", "Quit"));
}

} // namespace ombrisca::ui
