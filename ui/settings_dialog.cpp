/*
 * Shows the program's settings and applies each one as it is changed; there is no common OK or
 * Cancel. rebuild() reads the start-up switch, the warning days and the log path afresh from their
 * owners, so it runs after a change and after a switch of language. The map key has a path of its
 * own: it is read in the background, checked while it is typed and stored only by saveMapKey().
 * Writes to the store run as coroutines that do not touch the dialog, so it may close before they
 * end. A smaller dialog offers the choice of language.
 */
#include "ui/settings_dialog.h"

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QFontDatabase>
#include <QFrame>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>

#include "core/base/async.h"
#include "core/base/i18n.h"
#include "core/base/log_service.h"
#include "core/lifecycle/ombrisca.h"
#include "core/platform/log_files.h"
#include "core/platform/platform.h"
#include "core/volumes/stale_volumes.h"

namespace ombrisca::ui {

namespace {

// Width of the scrolled content. The scroll area is given 24 pixels more, which leaves room for
// the vertical bar, since the horizontal one is switched off.
constexpr int kContentWidth = 400;

QLabel *titleLabel(QWidget *parent)
{
    auto *label = new QLabel(parent);
    QFont font = label->font();
    font.setBold(true);
    label->setFont(font);
    label->setWordWrap(true);
    return label;
}

QLabel *subtitleLabel(QWidget *parent)
{
    auto *label = new QLabel(parent);
    label->setWordWrap(true);
    label->setStyleSheet(QStringLiteral("color: #9aa3ad;"));
    return label;
}

// The left side of a settings row: its bold title over its grey subtitle.
QVBoxLayout *titledColumn(QWidget *parent, QLabel *&title, QLabel *&subtitle)
{
    auto *column = new QVBoxLayout;
    title = titleLabel(parent);
    subtitle = subtitleLabel(parent);
    column->addWidget(title);
    column->addWidget(subtitle);
    return column;
}

} // namespace

// The core is kept by reference and is used by every later click, so it must outlive the dialog.
SettingsDialog::SettingsDialog(Ombrisca &core, QWidget *parent) : QDialog(parent), m_core(core)
{
    setWindowTitle(QStringLiteral("Impostazioni"));
    auto *outer = new QVBoxLayout(this);

    m_header = new QLabel(this);
    QFont headerFont = m_header->font();
    headerFont.setPointSizeF(headerFont.pointSizeF() * 1.3);
    headerFont.setBold(true);
    m_header->setFont(headerFont);
    m_header->setText(QStringLiteral("\u2699  Impostazioni")); // Italian only
    outer->addWidget(m_header);

    auto *scroll = new QScrollArea(this);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto *content = new QWidget(scroll);
    content->setFixedWidth(kContentWidth);
    auto *layout = new QVBoxLayout(content);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(10);

    // Start at log-on: the title on the left, the switch on the right.
    auto *startupRow = new QHBoxLayout;
    startupRow->addLayout(titledColumn(content, m_startupTitle, m_startupSubtitle), 1);
    m_startup = new QCheckBox(content);
    m_startup->setObjectName(QStringLiteral("startup"));
    m_startup->setCursor(Qt::PointingHandCursor);
    m_startup->setStyleSheet(QStringLiteral(
        "QCheckBox::indicator { width: 38px; height: 20px; border-radius: 10px; }"
        "QCheckBox::indicator:unchecked { background: #3a4350; border: 1px solid #56606d; }"
        "QCheckBox::indicator:checked { background: #4fc3f7; border: 1px solid #4fc3f7; }"));
    startupRow->addWidget(m_startup, 0, Qt::AlignVCenter);
    layout->addLayout(startupRow);
    // clicked() comes only from the user. With toggled(), the setChecked() in rebuild() would call
    // back into the platform.
    connect(m_startup, &QCheckBox::clicked, this, [this](bool on) {
        platform::current().setStartupEnabled(on);
        // Reads the setting back, so the switch shows what the platform now reports and not merely
        // what was asked for.
        rebuild();
    });

    // Backup warning days.
    auto *warnRow = new QHBoxLayout;
    warnRow->addLayout(titledColumn(content, m_warnTitle, m_warnSubtitle), 1);
    m_minus = new QPushButton(QStringLiteral("\u2212"), content);
    m_minus->setObjectName(QStringLiteral("minus"));
    m_minus->setToolTip(QStringLiteral("\u22121 giorno"));
    m_minus->setFixedWidth(32);
    m_days = new QLabel(content);
    m_days->setObjectName(QStringLiteral("days"));
    QFont bold = m_days->font();
    bold.setBold(true);
    m_days->setFont(bold);
    m_days->setAlignment(Qt::AlignCenter);
    m_days->setMinimumWidth(28);
    m_plus = new QPushButton(QStringLiteral("+"), content);
    m_plus->setObjectName(QStringLiteral("plus"));
    m_plus->setToolTip(QStringLiteral("+1 giorno"));
    m_plus->setFixedWidth(32);
    warnRow->addWidget(m_minus);
    warnRow->addWidget(m_days);
    warnRow->addWidget(m_plus);
    layout->addLayout(warnRow);
    connect(m_minus, &QPushButton::clicked, this, [this]() { stepWarnDays(-1); });
    connect(m_plus, &QPushButton::clicked, this, [this]() { stepWarnDays(+1); });

    // The map service key: nothing else asks for it.
    m_mapKeyTitle = titleLabel(content);
    m_mapKeySubtitle = subtitleLabel(content);
    layout->addWidget(m_mapKeyTitle);
    layout->addWidget(m_mapKeySubtitle);
    auto *keyRow = new QHBoxLayout;
    m_mapKey = new QLineEdit(content);
    m_mapKey->setObjectName(QStringLiteral("mapKey"));
    m_mapKey->setEchoMode(QLineEdit::Password); // a credential: not shown in the clear
    // Longer than the 32 characters of a valid key on purpose: cut at 32, a pasted key of 33 could
    // pass as valid, while here it is kept whole and reported as having 33.
    m_mapKey->setMaxLength(64);
    m_mapKeySave = new QPushButton(content);
    keyRow->addWidget(m_mapKey, 1);
    keyRow->addWidget(m_mapKeySave);
    layout->addLayout(keyRow);
    m_mapKeyMessage = subtitleLabel(content);
    m_mapKeyMessage->hide();
    layout->addWidget(m_mapKeyMessage);
    connect(m_mapKeySave, &QPushButton::clicked, this, [this]() { saveMapKey(m_mapKey->text()); });
    connect(m_mapKey, &QLineEdit::returnPressed, this, [this]() { saveMapKey(m_mapKey->text()); });
    // textEdited() is for the user's typing only; a setText() from the code leaves the message
    // below the field alone.
    connect(m_mapKey, &QLineEdit::textEdited, this, &SettingsDialog::showMapKeyState);
    if (DbPrefs *prefs = m_core.prefs()) {
        // Store and dialog are passed as parameters because those live in the coroutine's own
        // frame. Captures would belong to the lambda, which is gone when this block ends.
        auto load = [](DbPrefs *store, QPointer<SettingsDialog> dialog) -> QCoro::Task<> {
            // The dialog may be closed while this waits. The QPointer is then null, and it has to
            // be tested before any member is touched.
            const auto key = co_await store->getString(QStringLiteral("map_service_key"));
            // A key saved meanwhile is newer than the one read.
            if (!dialog || !key || dialog->m_mapKeySavedHere)
                co_return;
            // Set before the field is looked at, because showMapKeyState() compares against it. If
            // the user has already typed something, that text is kept and only its message is
            // worked out again.
            dialog->m_savedKey = *key;
            if (dialog->m_mapKey->text().isEmpty())
                dialog->m_mapKey->setText(*key);
            else
                dialog->showMapKeyState(dialog->m_mapKey->text());
        };
        async::launch(load(prefs, QPointer<SettingsDialog>(this)),
                      QStringLiteral("[Impostazioni] Errore lettura chiave mappa"));
    }

    auto *divider = new QFrame(content);
    divider->setFrameShape(QFrame::HLine);
    divider->setStyleSheet(QStringLiteral("color: #2c3440;"));
    layout->addWidget(divider);

    // Diagnostic log.
    m_logTitle = titleLabel(content);
    layout->addWidget(m_logTitle);
    m_logPath = new QLabel(content);
    m_logPath->setObjectName(QStringLiteral("logPath"));
    m_logPath->setWordWrap(true);
    m_logPath->setTextInteractionFlags(Qt::TextSelectableByMouse);
    QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    // 85% of the label's size but at least 7 points: 10 becomes 8.5, while 8 would become 6.8 and
    // is held at 7.
    mono.setPointSizeF(std::max(7.0, m_logPath->font().pointSizeF() * 0.85));
    m_logPath->setFont(mono);
    layout->addWidget(m_logPath);
    m_openLogFolder = new QPushButton(content);
    m_showLogTail = new QPushButton(content);
    layout->addWidget(m_openLogFolder);
    layout->addWidget(m_showLogTail);
    connect(m_openLogFolder, &QPushButton::clicked, this, []() { platform::openLogFolder(); });
    connect(m_showLogTail, &QPushButton::clicked, this, &SettingsDialog::showLogTail);
    layout->addStretch(1);

    scroll->setWidget(content);
    scroll->setMinimumWidth(kContentWidth + 24);
    outer->addWidget(scroll, 1);

    auto *buttons = new QHBoxLayout;
    buttons->addStretch(1);
    m_close = new QPushButton(this);
    buttons->addWidget(m_close);
    outer->addLayout(buttons);
    connect(m_close, &QPushButton::clicked, this, &QDialog::accept);
    // A dialog makes its first button the default one when none is, and
    // Enter in a field would press it: none of ours may be.
    for (QPushButton *button : findChildren<QPushButton *>()) {
        // The search covers all descendants, but only those that exist by now, so a button added
        // to this dialog has to be created above this loop.
        button->setAutoDefault(false);
        button->setDefault(false);
    }

    connect(&Localization::instance(), &Localization::changed, this, &SettingsDialog::rebuild);
    rebuild();
    resize(kContentWidth + 60, 520);
}

// Safe to repeat: it only reads state and sets widgets. The key field is left out, so a half-typed
// key survives a change of language.
void SettingsDialog::rebuild()
{
    retranslate();
    m_startup->setChecked(platform::current().isStartupEnabled());
    const int days = m_core.volumeAlerts().state().backupWarnDays;
    m_days->setText(QString::number(days));
    m_warnSubtitle->setText(tr2("%1 giorni senza connessione (default: 7)", "%1 days without connection (default: 7)")
                                .arg(days));
    // Minus works from 2 up and plus up to 59, so the buttons keep the value between 1 and 60.
    // stepWarnDays() has its limits in kMinWarnDays and kMaxWarnDays; a change to those has to be
    // made here too.
    m_minus->setEnabled(days >= 2);
    m_plus->setEnabled(days <= 59);
    const auto path = LogService::logPath();
    // The path is optional: without one the label says so instead of staying blank.
    m_logPath->setText(path ? *path : tr2("non disponibile", "unavailable"));
}

// Covers the texts that depend on the language alone. The days line also needs a number, so
// rebuild() sets it; the window title and the header are the same in both languages.
void SettingsDialog::retranslate()
{
    m_startupTitle->setText(tr2("Avvia automaticamente all'accensione del PC", "Launch automatically at PC startup"));
    m_startup->setAccessibleName(m_startupTitle->text());
    m_startupSubtitle->setText(tr2("Si avvia minimizzato nella system tray", "Starts minimized in the system tray"));
    m_warnTitle->setText(tr2("Disco backup — avvisa dopo", "Backup disk — alert after"));
    m_mapKeyTitle->setText(tr2("Chiave del servizio mappe", "Map service key"));
    m_mapKeySubtitle->setText(tr2("La chiave Geoapify per la mappa e la ricerca dei luoghi: 32 caratteri esadecimali "
                                  "minuscoli. Lascia vuoto per toglierla.",
                                  "The Geoapify key for the map and the place search: 32 lowercase hexadecimal "
                                  "characters. Leave empty to remove it."));
    m_mapKeySave->setText(tr2("Salva", "Save"));
    m_logTitle->setText(tr2("Log diagnostici", "Diagnostic log"));
    m_openLogFolder->setText(tr2("Apri cartella log nel gestore file", "Open log folder in the file manager"));
    m_showLogTail->setText(tr2("Mostra ultime righe del log", "Show last lines of log"));
    m_close->setText(tr2("Chiudi", "Close"));
}

void SettingsDialog::stepWarnDays(int delta)
{
    const int current = m_core.volumeAlerts().state().backupWarnDays;
    // Steps from the value the core holds, not from the label. At a limit the clamp gives the
    // current value back, and the test below then skips both the redraw and the write.
    const int days = std::clamp(current + delta, kMinWarnDays, kMaxWarnDays);
    if (days == current)
        return;
    // The value in memory changes first, because rebuild() reads it from there: the new number
    // shows at once, without waiting for the store.
    m_core.volumeAlerts().setWarnDays(days);
    rebuild();
    // Takes the core and not the dialog, so the write and the check go on if the dialog is closed
    // meanwhile. Without a store the check still runs.
    auto store = [](Ombrisca *core, int value) -> QCoro::Task<> {
        if (DbPrefs *prefs = core->prefs())
            co_await prefs->setInt(QStringLiteral("backup_warn_days"), value);
        // The warnings read the stored value: recomputed once it is there.
        co_await core->volumeAlerts().check();
    };
    async::launch(store(&m_core, days), QStringLiteral("[Impostazioni] Errore giorni avviso backup"));
}

// An empty result means the key is good. An empty key counts as a problem here, so both callers
// deal with that case first, and both pass trimmed text.
QString SettingsDialog::mapKeyProblem(const QString &key)
{
    static const QRegularExpression kValid(QStringLiteral("^[0-9a-f]{32}$"));
    if (kValid.match(key).hasMatch())
        return QString();
    return tr2("La chiave deve avere esattamente 32 caratteri esadecimali minuscoli (0-9, a-f); "
               "quella inserita ne ha %1.",
               "The key must be exactly 32 lowercase hexadecimal characters (0-9, a-f); "
               "the one entered has %1.")
        .arg(key.size());
}

void SettingsDialog::keyPressEvent(QKeyEvent *event)
{
    // The field Enter was pressed in has had it (the key field saves on it);
    // whatever has the focus, it does not close the dialog.
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
        event->accept();
        return;
    }
    // Other keys keep their usual meaning, so Escape still closes the dialog.
    QDialog::keyPressEvent(event);
}

void SettingsDialog::showMapKeyMessage(const QString &text, bool problem)
{
    m_mapKeyMessage->setText(text);
    m_mapKeyMessage->setStyleSheet(problem ? QStringLiteral("color: #ef5350;") : QStringLiteral("color: #9aa3ad;"));
    // An empty text hides the line, which is how callers clear it.
    m_mapKeyMessage->setVisible(!text.isEmpty());
}

// Shared by typing and saving, so that the same bad key gets the same words both times.
QString SettingsDialog::invalidKeyMessage(const QString &problem)
{
    return tr2("Chiave non valida: non salvata. ", "Invalid key: not saved. ") + problem;
}

void SettingsDialog::showMapKeyState(const QString &text)
{
    const QString key = text.trimmed();
    // Comes first so that an empty field with no key stored shows nothing, rather than the offer
    // to remove one. With a key stored, the same empty field falls to the next case.
    if (key == m_savedKey)
        showMapKeyMessage(QString(), false);
    else if (key.isEmpty())
        showMapKeyMessage(tr2("Non salvato: premi Invio o Salva per togliere la chiave.",
                              "Not saved: press Enter or Save to remove the key."),
                          false);
    else if (const QString problem = mapKeyProblem(key); !problem.isEmpty())
        showMapKeyMessage(invalidKeyMessage(problem), true);
    else
        showMapKeyMessage(tr2("Chiave valida, non ancora salvata: premi Invio o Salva.",
                              "Valid key, not saved yet: press Enter or Save."),
                          false);
}

// Three outcomes: an empty text removes the key, a bad one changes nothing, a good one is stored.
// The message shown is also returned.
QString SettingsDialog::saveMapKey(const QString &text)
{
    // Spaces or a line end picked up when copying a key do not make it invalid.
    const QString key = text.trimmed();
    QString message;
    if (key.isEmpty()) {
        message = tr2("Chiave rimossa: la mappa resta vuota finché non ne inserisci una.",
                      "Key removed: the map stays empty until you enter one.");
    } else if (const QString problem = mapKeyProblem(key); !problem.isEmpty()) {
        // The stored key stays; the entry stays too, to be corrected.
        message = invalidKeyMessage(problem);
        // Returns before m_savedKey and the store are reached, so later typing is still compared
        // with the key that was there.
        showMapKeyMessage(message, true);
        return message;
    } else {
        message = tr2("Chiave salvata.", "Key saved.");
    }
    showMapKeyMessage(message, false);
    m_savedKey = key;
    // Tells the read begun in the constructor, if it is still under way, to drop its result: that
    // would put the old key back as the saved one.
    m_mapKeySavedHere = true;
    // Puts the trimmed key in the field. Since setText() does not emit textEdited(), the message
    // just shown is not replaced.
    m_mapKey->setText(key);
    if (DbPrefs *prefs = m_core.prefs()) {
        // The key is passed by value, so the coroutine has its own copy when the local one here is
        // gone.
        auto store = [](DbPrefs *store, QString value) -> QCoro::Task<> {
            if (value.isEmpty())
                co_await store->remove(QStringLiteral("map_service_key"));
            else
                co_await store->setString(QStringLiteral("map_service_key"), value);
        };
        async::launch(store(prefs, key), QStringLiteral("[Impostazioni] Errore salvataggio chiave mappa"));
    }
    return message;
}

void SettingsDialog::showLogTail()
{
    auto *dialog = new QDialog(this);
    // Each press makes a new dialog, which deletes itself when closed; without this they would
    // pile up until the settings dialog goes.
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setObjectName(QStringLiteral("logTail"));
    dialog->setWindowTitle(tr2("Log diagnostici (ultime 150 righe)", "Diagnostic log (last 150 lines)"));
    auto *layout = new QVBoxLayout(dialog);
    auto *text = new QPlainTextEdit(dialog);
    text->setReadOnly(true);
    text->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    text->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    text->setLineWrapMode(QPlainTextEdit::NoWrap);
    text->setFixedSize(700, 400);
    // Taken once: lines logged while the dialog is open do not appear in it.
    const QString tail = LogService::tail();
    text->setPlainText(tail.isEmpty() ? tr2("(log vuoto)", "(log empty)") : tail);
    text->verticalScrollBar()->setValue(text->verticalScrollBar()->maximum());
    layout->addWidget(text);
    auto *close = new QPushButton(tr2("Chiudi", "Close"), dialog);
    auto *row = new QHBoxLayout;
    row->addStretch(1);
    row->addWidget(close);
    layout->addLayout(row);
    connect(close, &QPushButton::clicked, dialog, &QDialog::accept);
    // open() returns at once, so the line after it runs with the dialog already shown and brings
    // the newest lines into view.
    dialog->open();
    text->moveCursor(QTextCursor::End);
}

LanguageDialog::LanguageDialog(const std::optional<QString> &stored, QWidget *parent) : QDialog(parent)
{
    setWindowTitle(tr2("Lingua", "Language"));
    auto *layout = new QVBoxLayout(this);
    auto *title = titleLabel(this);
    title->setText(tr2("Lingua", "Language"));
    layout->addWidget(title);
    // Nothing stored becomes the empty code, which is that of "Follow the system", so that row
    // gets the check mark.
    const QString current = stored.value_or(QString());
    const struct
    {
        QString code;
        QString label;
    } choices[] = {
        {QString(), tr2("Segui il sistema", "Follow the system")},
        {QStringLiteral("it"), QStringLiteral("Italiano")},
        {QStringLiteral("en"), QStringLiteral("English")},
    };
    for (const auto &choice : choices) {
        auto *button = new QPushButton(this);
        button->setFlat(true);
        button->setCursor(Qt::PointingHandCursor);
        button->setStyleSheet(QStringLiteral("QPushButton { text-align: left; padding: 6px 12px; }"
                                             "QPushButton:hover { background: rgba(255, 255, 255, 20); }"));
        // The row is laid out inside the button, which has no text of its own; the two labels
        // supply the mark and the name.
        auto *row = new QHBoxLayout(button);
        row->setContentsMargins(12, 4, 12, 4);
        // The check mark and the indent of the other rows share one width.
        auto *mark = new QLabel(choice.code == current ? QStringLiteral("\u2713") : QString(), button);
        mark->setFixedWidth(22);
        mark->setStyleSheet(QStringLiteral("color: #7B8CDE; font-weight: bold;"));
        // The labels cover the button and would take the clicks meant for it; this lets them
        // through, as it does for the name below.
        mark->setAttribute(Qt::WA_TransparentForMouseEvents);
        auto *label = new QLabel(choice.label, button);
        label->setAttribute(Qt::WA_TransparentForMouseEvents);
        row->addWidget(mark);
        row->addWidget(label, 1);
        // A push button works out its size from its own text, which is empty here, so the room for
        // the label is set by hand: a label 17 pixels high gives a row of at least 33.
        button->setMinimumHeight(label->sizeHint().height() + 16);
        button->setMinimumWidth(260);
        // With no text on the button, a screen reader would have nothing to say for it.
        button->setAccessibleName(choice.label);
        const QString code = choice.code;
        // The code is captured by value, since the array of choices is gone by the time of a
        // click. It is stored before accept(), so it can be read as soon as the dialog finishes.
        connect(button, &QPushButton::clicked, this, [this, code]() {
            m_choice = code;
            accept();
        });
        layout->addWidget(button);
        // Kept in the order of the rows: system, Italian, English.
        m_options << button;
    }
}

} // namespace ombrisca::ui
