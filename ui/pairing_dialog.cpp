#include "ui/pairing_dialog.h"

#include <QFile>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPixmap>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include "core/base/i18n.h"
#include "core/phonelink/identity/pairing.h"
#include "core/phonelink/identity/qr_code.h"

namespace ombrisca::ui {

namespace {
constexpr int kPollMs = 300;
constexpr int kQrPixels = 200;
} // namespace

PairingDialog::PairingDialog(const QString &code, const QByteArray &payload, QWidget *parent) : QDialog(parent)
{
    setModal(true);
    auto *layout = new QVBoxLayout(this);
    layout->setSpacing(12);
    m_prompt = new QLabel(this);
    m_prompt->setAlignment(Qt::AlignCenter);
    layout->addWidget(m_prompt);

    auto *qr = new QLabel(this);
    qr->setObjectName(QStringLiteral("qr"));
    qr->setAlignment(Qt::AlignCenter);
    qr->setFixedSize(kQrPixels + 16, kQrPixels + 16);
    qr->setStyleSheet(QStringLiteral("background: white;"));
    if (const auto encoded = phonelink::encodeQr(payload))
        qr->setPixmap(QPixmap::fromImage(phonelink::qrImage(*encoded, kQrPixels)));
    layout->addWidget(qr, 0, Qt::AlignHCenter);

    m_code = new QLabel(code, this);
    m_code->setObjectName(QStringLiteral("code"));
    m_code->setAlignment(Qt::AlignCenter);
    QFont big = m_code->font();
    big.setPointSize(32);
    big.setBold(true);
    big.setLetterSpacing(QFont::AbsoluteSpacing, 8);
    m_code->setFont(big);
    m_code->setStyleSheet(QStringLiteral("color: #7B8CDE;"));
    layout->addWidget(m_code);

    m_validity = new QLabel(this);
    m_validity->setAlignment(Qt::AlignCenter);
    m_validity->setStyleSheet(QStringLiteral("color: #9aa3ad; font-size: small;"));
    layout->addWidget(m_validity);

    auto *buttons = new QHBoxLayout;
    buttons->addStretch(1);
    m_close = new QPushButton(this);
    buttons->addWidget(m_close);
    layout->addLayout(buttons);
    connect(m_close, &QPushButton::clicked, this, &QDialog::reject);

    connect(&m_poll, &QTimer::timeout, this, &PairingDialog::checkSignal);
    connect(this, &QDialog::finished, &m_poll, &QTimer::stop);
    m_poll.start(kPollMs);
    connect(&Localization::instance(), &Localization::changed, this, &PairingDialog::retranslate);
    retranslate();
}

void PairingDialog::retranslate()
{
    setWindowTitle(tr2("Accoppia un dispositivo", "Pair a device"));
    m_prompt->setText(tr2("Scansiona con il dispositivo mobile:", "Scan with your mobile device:"));
    m_validity->setText(tr2("Valido per 5 minuti", "Valid for 5 minutes"));
    m_close->setText(tr2("Chiudi", "Close"));
}

void PairingDialog::checkSignal()
{
    const QString signal = phonelink::pairedSignalPath();
    if (!isVisible() || !QFile::exists(signal))
        return;
    m_poll.stop();
    QFile::remove(signal);
    accept();
}

OnboardingDialog::OnboardingDialog(QWidget *parent) : QDialog(parent)
{
    setModal(true);
    setWindowTitle(tr2("Prima di accoppiare — leggi questo", "Before pairing — read this"));
    auto *layout = new QVBoxLayout(this);
    auto *scroll = new QScrollArea(this);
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
    m_proceed->setDefault(true);
    buttons->addWidget(close);
    buttons->addWidget(m_proceed);
    layout->addLayout(buttons);
    connect(close, &QPushButton::clicked, this, &QDialog::reject);
    connect(m_proceed, &QPushButton::clicked, this, &QDialog::accept);
}

} // namespace ombrisca::ui
