/*
 * Shows a scrolling page of fixed help sections followed by one card for each file issue on
 * record. The page is built at once, while the issues are loaded by a coroutine that fills in the
 * cards when the answer arrives. A card's buttons start further coroutines that change the stored
 * issues and then load the list again, so the cards are rebuilt from what is stored rather than
 * edited in place. The dialog can be destroyed during such a wait, so each coroutine holds a
 * shared flag and looks at it before touching the dialog again.
 */
#include "ui/help_dialog.h"

#include <QDateTime>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include "core/base/async.h"
#include "core/base/format.h"
#include "core/base/i18n.h"
#include "core/phonelink/verify/copy_verify.h"
#include "ui/icons.h"

namespace ombrisca::ui {

namespace {

// One section: an icon, a bold title and a body text.
struct HelpSection
{
    // Name handed to appIcon(), drawn at 22 x 22 beside the text.
    QString icon;
    QString title;
    QString body;
};

// Builds the row for one section, with the icon at the top left and the title above the body. The
// row belongs to the parent, so the caller only has to place it in a layout.
QWidget *sectionWidget(const HelpSection &s, QWidget *parent)
{
    auto *w = new QWidget(parent);
    auto *row = new QHBoxLayout(w);
    row->setContentsMargins(0, 6, 0, 6);
    auto *icon = new QLabel(w);
    icon->setPixmap(appIcon(s.icon).pixmap(22, 22));
    row->addWidget(icon, 0, Qt::AlignTop);
    auto *col = new QVBoxLayout;
    auto *title = new QLabel(s.title, w);
    title->setStyleSheet(QStringLiteral("font-weight: 700;"));
    auto *body = new QLabel(s.body, w);
    // Without wrapping, the longest line of the body would set the width of the whole page.
    body->setWordWrap(true);
    col->addWidget(title);
    col->addWidget(body);
    row->addLayout(col, 1);
    return w;
}

// Builds the list anew on each call, in the order in which the dialog shows it, so the texts come
// from tr2() each time a dialog is made.
QList<HelpSection> sections()
{
    return {
        {QStringLiteral("phone"), tr2("Accoppiare un dispositivo mobile", "Pairing a mobile device"),
         tr2("1. Installa l'app Ombrisca sul telefono.\n2. Sul PC: Strumenti → Accoppia un dispositivo.\n"
             "3. Nell'app inquadra il codice QR. Telefono e PC devono essere sulla stessa rete Wi-Fi.",
             "1. Install the Ombrisca app on the phone.\n2. On the PC: Tools → Pair a device.\n"
             "3. In the app, scan the QR code. Phone and PC must be on the same Wi-Fi network.")},
        {QStringLiteral("usb"), tr2("Copia via cavo USB (prima di accoppiare)", "Copy via USB cable (before pairing)"),
         tr2("Collega il telefono con il cavo, scegli \"Trasferimento file\" e copia le cartelle DCIM/Camera e "
             "Movies nella cartella Immagini del PC; poi Strumenti → Scansiona volumi.",
             "Connect the phone with the cable, choose \"File transfer\" and copy the DCIM/Camera and Movies "
             "folders into the PC's Pictures folder; then Tools → Scan volumes.")},
        {QStringLiteral("folder"), tr2("Backup su disco esterno", "Backup to external drive"),
         tr2("Collega il disco, apri Strumenti → Gestione volumi, segnalo come backup e scansionalo. Da allora "
             "ogni volta che lo colleghi Ombrisca vi copia i file che mancano.",
             "Connect the disk, open Tools → Volume manager, mark it as backup and scan it. From then on, every "
             "time you connect it Ombrisca copies the missing files there.")},
        {QStringLiteral("globe_search"), tr2("Colori dei pin", "Pin colors"),
         tr2("Rosso: il file è su un solo dispositivo, a rischio.\nAzzurro: è sul telefono e sul PC, ma non su un "
             "disco backup.\nVerde: al sicuro su un disco backup.",
             "Red: the file is on one device only, at risk.\nBlue: it is on the phone and the PC, but not on a "
             "backup disk.\nGreen: safe on a backup disk.")},
        {QStringLiteral("scan"), tr2("Cosa indicizza Ombrisca", "What Ombrisca indexes"),
         tr2("Sul disco di sistema le cartelle Immagini, Video, Musica, Documenti e Scrivania; sui dischi esterni "
             "tutte le cartelle del volume registrato, tranne quelle di sistema.",
             "On the system disk the Pictures, Videos, Music, Documents and Desktop folders; on external disks "
             "every folder of the registered volume, except system folders.")},
    };
}

} // namespace

// Builds the page from top to bottom and starts the first load at the end. Both services are kept
// as references, so they must outlive the dialog and any request still running after it has
// closed.
HelpDialog::HelpDialog(thumbs::FileIssues &issues, phonelink::CopyVerifier &verifier, QWidget *parent)
    : QDialog(parent), m_issues(issues), m_verifier(verifier)
{
    setObjectName(QStringLiteral("helpDialog"));
    setModal(true);
    setWindowTitle(tr2("Guida rapida", "Quick guide"));
    resize(620, 720);
    auto *outer = new QVBoxLayout(this);
    auto *scroll = new QScrollArea(this);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    auto *content = new QWidget(scroll);
    auto *layout = new QVBoxLayout(content);

    auto *banner = new QPushButton(QStringLiteral("▶  Rivedi la presentazione di Ombrisca"), content);
    banner->setObjectName(QStringLiteral("replayPresentation"));
    banner->setStyleSheet(QStringLiteral("QPushButton { background: #1f3a5c; color: #e6e8f0; padding: 12px; "
                                         "border-radius: 8px; font-weight: 700; text-align: left; }"));
    // Closes the dialog with the result 2, which differs from QDialog's own 0 (rejected) and 1
    // (accepted), so the caller can tell this choice from a plain close.
    connect(banner, &QPushButton::clicked, this, [this]() { done(ReplayPresentation); });
    layout->addWidget(banner);
    for (const HelpSection &s : sections())
        layout->addWidget(sectionWidget(s, content));

    auto *warnings = new QLabel(tr2("Avvisi", "Warnings"), content);
    warnings->setStyleSheet(QStringLiteral("font-size: 15px; font-weight: 700; margin-top: 8px;"));
    layout->addWidget(warnings);
    // Stands until the first load ends; showIssues() then replaces it with either the all clear or
    // the number of issues.
    m_warningsHead = new QLabel(QStringLiteral("Caricamento…"), content);
    m_warningsHead->setObjectName(QStringLiteral("warningsHead"));
    layout->addWidget(m_warningsHead);
    // A layout of its own for the cards, so that showIssues() can empty it without disturbing the
    // help sections above or the stretch below.
    m_cards = new QVBoxLayout;
    layout->addLayout(m_cards);
    layout->addStretch(1);
    scroll->setWidget(content);
    outer->addWidget(scroll, 1);

    auto *buttons = new QHBoxLayout;
    auto *clear = new QPushButton(tr2("Cancella Miniature", "Clear thumbnail cache"), this);
    clear->setObjectName(QStringLiteral("clearThumbnails"));
    connect(clear, &QPushButton::clicked, this, [this]() { done(ClearThumbnails); });
    auto *close = new QPushButton(tr2("Chiudi", "Close"), this);
    // Gives the result 0, which asks nothing of the caller, unlike the 2 and 3 of the other two
    // buttons.
    connect(close, &QPushButton::clicked, this, &QDialog::reject);
    buttons->addWidget(clear);
    buttons->addStretch(1);
    buttons->addWidget(close);
    outer->addLayout(buttons);

    // Has to come after the heading and the card layout exist: a QCoro task runs at once up to its
    // first real wait, so showIssues() may already be called from here.
    async::launch(reloadIssues(), QStringLiteral("[Guida] errore"));
}

// Tells the coroutines still waiting that the dialog is gone. They hold their own copies of the
// pointer, so the flag itself outlives the dialog for as long as one of them needs it.
HelpDialog::~HelpDialog() { *m_alive = false; }

// Fetches the issues and hands them to showIssues(), unless the dialog was destroyed during the
// wait.
QCoro::Task<> HelpDialog::reloadIssues()
{
    // Copied before the wait, because reading m_alive afterwards would itself go through a dialog
    // that may no longer exist.
    const std::shared_ptr<bool> alive = m_alive;
    const QList<thumbs::FileIssue> issues = co_await m_issues.getFileIssues();
    if (*alive)
        showIssues(issues);
}

// Asks for the file again, then drops its issue and reloads the cards. The hash is taken by value
// so that the coroutine owns it across the waits; a reference could outlive the string it points
// to.
QCoro::Task<> HelpDialog::requestAgain(QString hash)
{
    const std::shared_ptr<bool> alive = m_alive;
    // The program's own objects, kept before the wait: the dialog may be
    // closed while the file's copies are looked at.
    thumbs::FileIssues &issues = m_issues;
    // The issue is removed only once this call has finished; an exception thrown here would skip
    // the removal and leave the card in place.
    co_await m_verifier.reRequestFileFromAndroid(hash);
    co_await issues.removeFileIssue(hash);
    // Closing the dialog skips only the reload; the request and the removal above are carried
    // through regardless.
    if (*alive)
        co_await reloadIssues();
}

// Drops the issue without asking for the file again. m_issues is read before the only wait that
// precedes the check, so no local reference is needed here.
QCoro::Task<> HelpDialog::dismiss(QString hash)
{
    const std::shared_ptr<bool> alive = m_alive;
    co_await m_issues.removeFileIssue(hash);
    if (*alive)
        co_await reloadIssues();
}

// Replaces all cards with the given issues. It can be called repeatedly, since the old cards are
// removed first, and an empty list leaves just the all clear heading.
void HelpDialog::showIssues(const QList<thumbs::FileIssue> &issues)
{
    m_shown = issues;
    // Taking an item out of a layout deletes neither the item nor its widget, so both are deleted
    // here; otherwise the old cards would stay on the page. Taking index 0 each time ends with
    // null once the layout is empty.
    while (QLayoutItem *item = m_cards->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    if (issues.isEmpty()) {
        m_warningsHead->setText(QStringLiteral("<span style='color:#3ccf5a'>✔</span>  Nessun problema rilevato"));
        return;
    }
    m_warningsHead->setText(QStringLiteral("<span style='color:#ffab40'>⚠</span>  ") + argText(issues.size())
                            + tr2(" file con problemi", " files with issues"));
    for (const thumbs::FileIssue &issue : issues) {
        // Made without a parent: adding it to m_cards below gives it to the page's content widget.
        auto *card = new QWidget;
        card->setObjectName(QStringLiteral("issueCard"));
        card->setAttribute(Qt::WA_StyledBackground);
        // The selector names the card, so the background is not repeated on the labels and buttons
        // inside it.
        card->setStyleSheet(QStringLiteral("#issueCard { background: rgba(255,255,255,0.05); border-radius: 8px; }"));
        auto *row = new QHBoxLayout(card);
        // Just two kinds are told apart: a hash mismatch gets the red shield, and any other reason
        // is shown as a thumbnail that could not be made.
        const bool mismatch = issue.reason == thumbs::FileIssues::kHashMismatch;
        auto *icon = new QLabel(mismatch ? QStringLiteral("🛡") : QStringLiteral("🖼"), card);
        icon->setStyleSheet(QStringLiteral("font-size: 20px; color: %1;")
                                .arg(mismatch ? QStringLiteral("#ff5c5c") : QStringLiteral("#ffab40")));
        row->addWidget(icon);
        auto *col = new QVBoxLayout;
        auto *name = new QLabel(issue.name.isEmpty() ? QStringLiteral("???") : issue.name, card);
        name->setStyleSheet(QStringLiteral("font-weight: 700;"));
        QString line = mismatch ? QStringLiteral("Hash non valido") : QStringLiteral("Miniatura non generabile");
        const QDateTime when = QDateTime::fromString(issue.ts, Qt::ISODate);
        // The date is added only when the stored text parses as ISO, so 2024-03-05T10:00:00 gives
        // 05/03/2024, and an empty or unreadable one leaves the reason alone.
        if (!issue.ts.isEmpty() && when.isValid())
            line += QStringLiteral("  ·  ") + when.toString(QStringLiteral("dd/MM/yyyy"));
        auto *reason = new QLabel(line, card);
        reason->setObjectName(QStringLiteral("issueReason"));
        reason->setStyleSheet(QStringLiteral("color: #9a9cab;"));
        col->addWidget(name);
        col->addWidget(reason);
        row->addLayout(col, 1);
        auto *request = new QPushButton(tr2("Richiedi", "Request"), card);
        request->setObjectName(QStringLiteral("issueRequest"));
        auto *ignore = new QPushButton(QStringLiteral("Ignora"), card);
        ignore->setObjectName(QStringLiteral("issueIgnore"));
        // The buttons are pressed long after this loop, when the list behind the reference is
        // gone, so the lambdas capture their own copy of the hash.
        const QString hash = issue.hash;
        connect(request, &QPushButton::clicked, this,
                [this, hash]() { async::launch(requestAgain(hash), QStringLiteral("[reRequest] errore")); });
        connect(ignore, &QPushButton::clicked, this,
                [this, hash]() { async::launch(dismiss(hash), QStringLiteral("[Guida] errore")); });
        row->addWidget(request);
        row->addWidget(ignore);
        m_cards->addWidget(card);
    }
}

} // namespace ombrisca::ui
