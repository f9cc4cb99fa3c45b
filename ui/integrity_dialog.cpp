/*
 * Lets the user check the files on disk, read a summary and start the repairs. Each show method
 * sets the state and redraws the labels and the bar; the start and the summary also put in their
 * buttons, while runCheck and runFixes empty the button row before they wait, so no second run can
 * be started from it. The verifier's callbacks store the counters and redraw, and the list it
 * returns in the end feeds the summary, the fix count and the repairs. Both runs may outlast the
 * dialog, so they share its m_alive flag.
 */
#include "ui/integrity_dialog.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

#include "core/base/async.h"
#include "core/base/format.h"
#include "core/base/i18n.h"
#include "ui/icons.h"

namespace ombrisca::ui {

namespace {

// Lost files beyond this number are counted in the summary, not named.
constexpr int kLostShown = 10;

// ", (x mancanti, y impronta errata)" when the group has both kinds.
QString kinds(const QList<phonelink::FileRepairItem> &group)
{
    int missing = 0;
    for (const auto &item : group)
        missing += item.missing ? 1 : 0;
    // An item is either missing or damaged: 5 items with 2 missing give "(2 mancanti, 3 impronta
    // errata)". A group of one kind gets no brackets, and so does an empty one, where both counts
    // are 0.
    const int damaged = int(group.size()) - missing;
    if (missing == 0 || damaged == 0)
        return QString();
    return QStringLiteral(" (%1 mancanti, %2 impronta errata)").arg(argText(missing), argText(damaged));
}

} // namespace

IntegrityDialog::IntegrityDialog(phonelink::CopyVerifier &verifier, QWidget *parent)
    : QDialog(parent), m_verifier(verifier)
{
    setObjectName(QStringLiteral("integrityDialog"));
    setModal(true);
    setMinimumWidth(520);
    auto *layout = new QVBoxLayout(this);
    auto *head = new QHBoxLayout;
    m_icon = new QLabel(this);
    m_icon->setPixmap(appIcon(QStringLiteral("fingerprint")).pixmap(32, 32));
    m_title = new QLabel(this);
    m_title->setObjectName(QStringLiteral("integrityTitle"));
    m_title->setStyleSheet(QStringLiteral("font-size: 16px; font-weight: 600;"));
    head->addWidget(m_icon);
    head->addWidget(m_title, 1);
    layout->addLayout(head);
    m_text = new QLabel(this);
    m_text->setObjectName(QStringLiteral("integrityText"));
    m_text->setWordWrap(true);
    m_text->setTextInteractionFlags(Qt::TextSelectableByMouse);
    layout->addWidget(m_text);
    m_bar = new QProgressBar(this);
    m_bar->setTextVisible(false);
    layout->addWidget(m_bar);
    m_errors = new QLabel(this);
    m_errors->setObjectName(QStringLiteral("integrityErrors"));
    m_errors->setStyleSheet(QStringLiteral("color: #ffab40;"));
    layout->addWidget(m_errors);
    layout->addStretch(1);
    m_buttons = new QHBoxLayout;
    m_buttons->addStretch(1);
    layout->addLayout(m_buttons);
    showStart();
}

// The suspended runs and their callbacks own this flag together with the dialog, so they can still
// read it after the dialog's memory is gone.
IntegrityDialog::~IntegrityDialog() { *m_alive = false; }

void IntegrityDialog::setButtons(const QList<std::pair<QString, std::function<void()>>> &buttons)
{
    // Item 0 is the stretch that the constructor adds to push the buttons to the right, so
    // clearing stops at one item and new buttons follow it.
    while (m_buttons->count() > 1) {
        // takeAt only detaches the item; the button and its layout item have to be deleted
        // separately.
        QLayoutItem *item = m_buttons->takeAt(1);
        delete item->widget();
        delete item;
    }
    for (const auto &[text, action] : buttons) {
        auto *button = new QPushButton(text, this);
        // Push buttons in a QDialog are auto-default, which would let Enter press one of them.
        button->setAutoDefault(false);
        connect(button, &QPushButton::clicked, this, action);
        m_buttons->addWidget(button);
    }
}

void IntegrityDialog::showStart()
{
    m_state = State::Start;
    m_icon->show();
    setWindowTitle(QStringLiteral("Verifica integrità"));
    m_title->setText(QStringLiteral("Verifica integrità"));
    m_text->setText(QStringLiteral("Controlla che ogni file esista su disco e abbia l'impronta corretta.\n\n"
                                   "💡 Collega il disco backup prima di avviare per un controllo completo."));
    m_bar->hide();
    m_errors->hide();
    setButtons({{tr2("Chiudi", "Close"), [this]() { reject(); }},
                {QStringLiteral("Avvia"), [this]() { async::launch(runCheck(), QStringLiteral("[retroVerify] errore")); }}});
}

void IntegrityDialog::showChecking()
{
    m_state = State::Checking;
    const QString title = tr2("Verifica integrità in corso", "Integrity check in progress");
    setWindowTitle(title);
    m_title->setText(title);
    m_bar->show();
    // A negative total means that the verifier has not reported one yet. The range 0 to 0 turns
    // the bar into a busy indicator.
    if (m_total < 0) {
        m_text->setText(tr2("Controllo file su disco…", "Checking files on disk…"));
        m_bar->setRange(0, 0);
    } else {
        m_text->setText(QStringLiteral("%1 / %2 file controllati").arg(argText(m_checked), argText(m_total)));
        // A total of 0 would bring the busy indicator back, so the upper end is at least 1.
        m_bar->setRange(0, int(std::max<qint64>(m_total, 1)));
        m_bar->setValue(int(m_checked));
    }
    m_errors->setVisible(m_found > 0);
    m_errors->setText(tr2("Errori trovati: ", "Errors found: ") + argText(m_found));
}

void IntegrityDialog::showSummary()
{
    m_state = State::Summary;
    const QString title = QStringLiteral("Impronta e integrità — Riepilogo");
    setWindowTitle(title);
    m_title->setText(title);
    m_text->setText(summaryText(m_items));
    m_bar->hide();
    m_errors->hide();
    // With nothing to fix, because the list is empty or holds only lost files, the second button
    // closes the dialog instead of starting repairs.
    const int fixable = fixableCount(m_items);
    QList<std::pair<QString, std::function<void()>>> buttons{{QStringLiteral("Indietro"), [this]() { showStart(); }}};
    if (fixable > 0)
        buttons.append({QStringLiteral("Procedo — correggo %1 file").arg(fixable),
                        [this]() { async::launch(runFixes(), QStringLiteral("[retroApply] errore")); }});
    else
        buttons.append({tr2("Chiudi", "Close"), [this]() { accept(); }});
    setButtons(buttons);
}

void IntegrityDialog::showFixing(int handled, int total)
{
    m_state = State::Fixing;
    const QString title = QStringLiteral("Correzione in corso…");
    setWindowTitle(title);
    m_title->setText(title);
    m_text->setText(QStringLiteral("%1 / %2").arg(argText(handled), argText(total)));
    m_bar->show();
    // At least 1, as in showChecking, so that 0 files do not show as a busy bar.
    m_bar->setRange(0, std::max(total, 1));
    m_bar->setValue(handled);
    m_errors->hide();
}

QString IntegrityDialog::summaryText(const QList<phonelink::FileRepairItem> &items)
{
    if (items.isEmpty())
        return QStringLiteral("✓ Tutti i file sono integri e le impronte corrette.");
    QList<phonelink::FileRepairItem> repair, reRequest, lost;
    for (const auto &item : items) {
        switch (item.action()) {
        case phonelink::RepairAction::Repair:
            repair << item;
            break;
        case phonelink::RepairAction::ReRequest:
            reRequest << item;
            break;
        case phonelink::RepairAction::Lost:
            lost << item;
            break;
        }
    }
    QStringList lines;
    if (!repair.isEmpty())
        lines << argText(repair.size()) + QStringLiteral(" copie riparabili da copia buona su disco") + kinds(repair);
    if (!reRequest.isEmpty())
        lines << argText(reRequest.size()) + QStringLiteral(" file da richiedere al dispositivo") + kinds(reRequest);
    if (!lost.isEmpty()) {
        lines << argText(lost.size()) + QStringLiteral(" file senza copia buona") + kinds(lost) + QStringLiteral(":");
        // With 13 lost files the loop names the first 10 and the line after it counts the other 3.
        // With 10 or fewer that line is left out.
        for (qsizetype i = 0; i < std::min<qsizetype>(lost.size(), kLostShown); ++i)
            lines << QStringLiteral("• ") + lost[i].name + (lost[i].missing ? QString() : QStringLiteral(" (impronta)"));
        if (lost.size() > kLostShown)
            lines << QStringLiteral("\n… e altri ") + argText(lost.size() - kLostShown);
    }
    return lines.join(QLatin1Char('\n'));
}

int IntegrityDialog::fixableCount(const QList<phonelink::FileRepairItem> &items)
{
    int n = 0;
    // Repairs and new requests to the device both count; only lost files are left out. 4 repairs,
    // 2 requests and 3 lost files give 6.
    for (const auto &item : items)
        n += item.action() != phonelink::RepairAction::Lost ? 1 : 0;
    return n;
}

QCoro::Task<> IntegrityDialog::runCheck()
{
    // Both locals live in the coroutine's frame, so they can still be used after the dialog is
    // destroyed, when reading a member no longer could.
    const std::shared_ptr<bool> alive = m_alive;
    phonelink::CopyVerifier &verifier = m_verifier;
    m_found = 0;
    m_checked = 0;
    // Back to "not known", so a second check begun from the start page shows the busy bar again
    // rather than the last run's total.
    m_total = -1;
    m_items.clear();
    showChecking();
    setButtons({});
    // The callbacks capture the flag by value and test it first, since they can run after the
    // dialog is gone. The first brings the number of errors, the second the progress.
    QList<phonelink::FileRepairItem> items = co_await verifier.retroVerifyAndroidFiles(
        [this, alive](int found) {
            if (!*alive)
                return;
            m_found = found;
            showChecking();
        },
        [this, alive](qint64 checked, qint64 total) {
            if (!*alive)
                return;
            m_checked = checked;
            m_total = total;
            showChecking();
        });
    // The check can take minutes: the dialog may be gone by now, the
    // verifier (the program's) is not.
    if (items.isEmpty())
        co_await verifier.removeStaleIssues();
    // From here on members are used again, so this test has to follow the last wait.
    if (!*alive)
        co_return;
    m_items = std::move(items);
    showSummary();
}

QCoro::Task<> IntegrityDialog::runFixes()
{
    const std::shared_ptr<bool> alive = m_alive;
    setButtons({});
    showFixing(0, fixableCount(m_items));
    co_await m_verifier.retroApplyFixes(m_items, [this, alive](int handled, int total) {
        if (*alive)
            showFixing(handled, total);
    });
    if (*alive)
        showSummary();
}

} // namespace ombrisca::ui
