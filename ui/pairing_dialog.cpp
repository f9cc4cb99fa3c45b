/*
 * Draws the pairing window and the guide read before pairing. What the pairing window shows
 * follows from one offer and the time its code has left: a new offer, from the renew button or
 * from a code issued elsewhere, goes through showOffer(), and render() then brings the labels, the
 * QR picture and the renew button into line. One timer drives both the countdown and the look for
 * the signal file that ends the dialog. The store of codes is held by reference, so it must
 * outlive the dialog. The guide is built once and ends accepted or rejected.
 */
#include "ui/pairing_dialog.h"

#include <QFile>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPixmap>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include <algorithm>

#include "core/base/i18n.h"
#include "core/phonelink/identity/pairing.h"
#include "core/phonelink/identity/qr_code.h"

namespace ombrisca::ui {

namespace {
// One period serves two jobs: it is short enough for the seconds to count down evenly, and it
// bounds how long the dialog stays up after the signal file appears.
constexpr int kPollMs = 300;
constexpr int kQrPixels = 200;
const QString kCodeColour = QStringLiteral("#7B8CDE");
const QString kSpentColour = QStringLiteral("#b8bec6");

// "4:05": whole seconds rounded up, so 0:00 never shows while the code is
// still good.
QString minutesSeconds(qint64 ms)
{
    // 244001 ms gives 245000 / 1000 = 245 s, shown as 4:05; a last single millisecond still gives
    // 1 s, shown as 0:01.
    const qint64 seconds = (ms + 999) / 1000;
    // The seconds are padded to two digits with a zero, the minutes are not: 245 s is 4 and 5, so
    // "4:05".
    return QStringLiteral("%1:%2").arg(seconds / 60).arg(seconds % 60, 2, 10, QLatin1Char('0'));
}
} // namespace

PairingDialog::PairingDialog(Offer offer, IssueOffer issue, phonelink::PairingCodes &codes, QWidget *parent)
    : QDialog(parent), m_offer(std::move(offer)), m_issue(std::move(issue)), m_codes(codes)
{
    setModal(true);
    auto *layout = new QVBoxLayout(this);
    layout->setSpacing(12);
    layout->setContentsMargins(24, 20, 24, 16);
    // As large as its content and no larger; the width also leaves the
    // title room (see retranslate).
    layout->setSizeConstraint(QLayout::SetFixedSize);
    m_prompt = new QLabel(this);
    m_prompt->setObjectName(QStringLiteral("prompt"));
    m_prompt->setAlignment(Qt::AlignCenter);
    m_prompt->setWordWrap(true);
    layout->addWidget(m_prompt);

    m_qr = new QLabel(this);
    m_qr->setObjectName(QStringLiteral("qr"));
    m_qr->setAlignment(Qt::AlignCenter);
    // Leaves 8 white pixels on each side of a 200-pixel picture. The size is fixed, so the window
    // keeps its shape when an expired code's picture is taken away.
    m_qr->setFixedSize(kQrPixels + 16, kQrPixels + 16);
    m_qr->setStyleSheet(QStringLiteral("background: white;"));
    layout->addWidget(m_qr, 0, Qt::AlignHCenter);

    m_code = new QLabel(this);
    m_code->setObjectName(QStringLiteral("code"));
    m_code->setAlignment(Qt::AlignCenter);
    m_code->setTextInteractionFlags(Qt::TextSelectableByMouse);
    QFont big = m_code->font();
    big.setPointSize(32);
    big.setBold(true);
    big.setLetterSpacing(QFont::AbsoluteSpacing, 8);
    m_code->setFont(big);
    layout->addWidget(m_code);

    m_validity = new QLabel(this);
    m_validity->setObjectName(QStringLiteral("validity"));
    m_validity->setAlignment(Qt::AlignCenter);
    layout->addWidget(m_validity);

    m_renew = new QPushButton(this);
    m_renew->setObjectName(QStringLiteral("newCode"));
    layout->addWidget(m_renew, 0, Qt::AlignHCenter);
    connect(m_renew, &QPushButton::clicked, this, &PairingDialog::renew);

    auto *buttons = new QHBoxLayout;
    buttons->addStretch(1);
    m_close = new QPushButton(this);
    buttons->addWidget(m_close);
    layout->addLayout(buttons);
    connect(m_close, &QPushButton::clicked, this, &QDialog::reject);

    // A paired phone asked for a new code: the one shown no longer works.
    connect(&m_codes, &phonelink::PairingCodes::issued, this, [this](const QString &code) {
        // An offer without an address shows no code, so there is nothing to replace. Being told of
        // the code already on show changes nothing either.
        if (m_offer.address && code != m_offer.code)
            showOffer(m_offer.withCode(code));
    });

    connect(&m_poll, &QTimer::timeout, this, &PairingDialog::tick);
    // finished() comes after accept and reject alike, so a dialog that is closed but not yet
    // destroyed no longer looks for the signal file or removes it.
    connect(this, &QDialog::finished, &m_poll, &QTimer::stop);
    m_poll.start(kPollMs);
    connect(&Localization::instance(), &Localization::changed, this, &PairingDialog::retranslate);
    // The labels have no text until here: this first call sets the wording and, through render(),
    // draws the offer.
    retranslate();
}

void PairingDialog::retranslate()
{
    setWindowTitle(tr2("Accoppia un dispositivo", "Pair a device"));
    m_close->setText(tr2("Chiudi", "Close"));
    // The window frame draws the title in a font of its own, beside an icon
    // and three buttons: leave it half as much again plus their room.
    const int titleRoom = fontMetrics().horizontalAdvance(windowTitle()) * 3 / 2 + 150;
    // The layout holds the window at its content's size, so this minimum is what widens it. A
    // title 180 pixels wide asks for 180 * 3 / 2 + 150 = 420, which beats the floor of 320; one
    // 100 pixels wide asks for 300, and 320 stands.
    m_prompt->setMinimumWidth(std::max(kQrPixels + 120, titleRoom));
    render();
}

void PairingDialog::showOffer(Offer offer)
{
    m_offer = std::move(offer);
    render();
}

void PairingDialog::renew()
{
    // No offer means none could be made: the one on show stays, and the button stays with it for
    // another try.
    if (auto next = m_issue())
        showOffer(std::move(*next));
}

// Sets everything from m_offer and the time left, so it can be called at any moment. It runs on
// every tick, which is why the costly parts below are done only when their input has changed.
void PairingDialog::render()
{
    const bool reachable = m_offer.address.has_value();
    // Without an address the time left counts as 0, so the offer is never live and the renew
    // button is shown.
    const qint64 left = reachable ? m_codes.msLeft(m_offer.code) : 0;
    const bool live = left > 0;

    m_prompt->setText(reachable ? tr2("Scansiona con il dispositivo mobile:", "Scan with your mobile device:")
                                : tr2("Questo PC non è collegato a nessuna rete raggiungibile dal telefono.",
                                      "This PC is not connected to any network the phone can reach."));
    m_qr->setVisible(reachable);
    m_code->setVisible(reachable);
    m_validity->setVisible(reachable);

    // A spent or expired code must not be scanned: its QR goes.
    const QByteArray payload = live ? m_offer.payload : QByteArray();
    // Encoding is done once per payload, not on every tick. The payload is remembered even when it
    // cannot be encoded: the picture is then empty and is not tried again until another payload
    // comes.
    if (payload != m_qrPayload) {
        m_qrPayload = payload;
        const auto encoded = payload.isEmpty() ? std::nullopt : phonelink::encodeQr(payload);
        m_qr->setPixmap(encoded ? QPixmap::fromImage(phonelink::qrImage(*encoded, kQrPixels)) : QPixmap());
    }
    m_code->setText(m_offer.code);
    // m_shownLive starts empty, and an empty optional differs from both true and false, so the
    // first call always sets the colours. After that a style sheet is set only when the code
    // expires or a live one replaces it.
    if (m_shownLive != live) {
        m_shownLive = live;
        m_code->setStyleSheet(QStringLiteral("color: %1;").arg(live ? kCodeColour : kSpentColour));
        // The time left is a by-the-way; an expired code is what to act on.
        m_validity->setStyleSheet(live ? QStringLiteral("color: #9aa3ad; font-size: small;")
                                       : QStringLiteral("color: #d9534f; font-weight: bold;"));
    }
    m_validity->setText(live ? tr2("Valido ancora %1", "Valid for %1 more").arg(minutesSeconds(left))
                             : tr2("Codice scaduto", "Code expired"));

    // Shown in two cases: the code has expired, or there is no address. Both run renew(); only the
    // wording differs.
    m_renew->setVisible(!live);
    m_renew->setText(reachable ? tr2("Nuovo codice", "New code") : tr2("Riprova", "Try again"));
}

void PairingDialog::tick()
{
    // After checkSignal() has closed the dialog there is nothing left to redraw.
    if (!checkSignal())
        render();
}

bool PairingDialog::checkSignal()
{
    const QString signal = phonelink::pairedSignalPath();
    // While the dialog is not on screen the file is left where it is, so the signal is taken only
    // by a dialog the user can see closing.
    if (!isVisible() || !QFile::exists(signal))
        return false;
    // The timer stops first so that no further tick can come, and the file goes before accept() so
    // that the next pairing dialog does not close on this one's signal.
    m_poll.stop();
    QFile::remove(signal);
    accept();
    return true;
}

// The wording is chosen as the dialog is built and does not follow a later change of language,
// unlike that of the pairing dialog.
OnboardingDialog::OnboardingDialog(QWidget *parent) : QDialog(parent)
{
    setModal(true);
    setWindowTitle(tr2("Prima di accoppiare — leggi questo", "Before pairing — read this"));
    auto *layout = new QVBoxLayout(this);
    auto *scroll = new QScrollArea(this);
    // The content takes the width of the view, which the wrapped paragraphs need: they break at
    // that width and only the height scrolls.
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    auto *content = new QWidget(scroll);
    auto *column = new QVBoxLayout(content);
    // The first and last paragraphs are Italian in both languages.
    const QString paragraphs[] = {
        QStringLiteral("Ombrisca crea una mappa globale di tutti i tuoi file personali (foto, video, documenti, audio) "
                       "fruibile sia dal Desktop che dal telefono.\n\n"
                       "⚠️  Ombrisca indicizza solo le cartelle standard del tuo profilo:\n"
                       "Immagini, Video, Musica e Documenti (e le relative sottocartelle).\n"
                       "Se hai foto, video o documenti salvati altrove (es. sul Desktop, in ~/Varie, in sottocartelle "
                       "personalizzate esterne a quelle standard, ecc.) non verranno trovati. Se vuoi includerli, "
                       "spostali adesso nelle cartelle standard prima di procedere.\n\n"
                       "📱  Se hai molte immagini o video sul telefono, prima di accoppiare puoi copiarle manualmente via "
                       "cavo USB: collega il telefono, seleziona \"Trasferimento file\" e trascina le cartelle DCIM/Camera "
                       "e Movies nella cartella Immagini del PC. Ombrisca le indicizzerà automaticamente."),
        tr2("🖼️  Genera prima le miniature sul PC (pulsante \"Genera miniature\"), soprattutto se hai appena "
            "scansionato un disco di backup: se il telefono si accoppia o sincronizza prima che il PC abbia finito, il "
            "primo scaricamento miniature può restare a lungo fermo a 0, in attesa che il PC le prepari.",
            "🖼️  Generate the PC's thumbnails first (\"Generate thumbnails\" button), especially if you just scanned a "
            "backup disk: if the phone pairs or syncs before the PC has finished, the first thumbnail download can stay "
            "stuck at 0 for a while, waiting for the PC to get them ready."),
        QStringLiteral("Puoi rileggere questa guida in qualsiasi momento dal pulsante ❓ in alto a destra."),
    };
    for (const QString &text : paragraphs) {
        auto *label = new QLabel(text, content);
        label->setWordWrap(true);
        column->addWidget(label);
    }
    column->addStretch(1);
    scroll->setWidget(content);
    scroll->setMinimumSize(520, 360);
    layout->addWidget(scroll, 1);
    auto *buttons = new QHBoxLayout;
    buttons->addStretch(1);
    auto *close = new QPushButton(tr2("Chiudi", "Close"), this);
    m_proceed = new QPushButton(tr2("Ho capito, procedi", "Understood, proceed"), this);
    // Enter therefore means the guide was read and pairing goes on; Close and Escape both reject.
    m_proceed->setDefault(true);
    buttons->addWidget(close);
    buttons->addWidget(m_proceed);
    layout->addLayout(buttons);
    connect(close, &QPushButton::clicked, this, &QDialog::reject);
    connect(m_proceed, &QPushButton::clicked, this, &QDialog::accept);
}

} // namespace ombrisca::ui
