/*
 * Shows the licence text in a modal dialog that is answered through its two buttons, wired to
 * QDialog's reject and accept. The constructor builds the widgets without text and leaves the
 * words to retranslate, which runs again on each language change and loads the page for the
 * current language. The key and close handlers hold back the two ways in which QDialog would
 * otherwise reject by itself.
 */
#include "ui/agreement_dialog.h"

#include <QCloseEvent>
#include <QFile>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QPushButton>
#include <QTextBrowser>
#include <QVBoxLayout>

#include "core/base/i18n.h"

namespace ombrisca::ui {

AgreementDialog::AgreementDialog(QWidget *parent) : QDialog(parent)
{
    setModal(true);
    setWindowFlag(Qt::WindowCloseButtonHint, false);
    setWindowFlag(Qt::WindowContextHelpButtonHint, false);

    auto *layout = new QVBoxLayout(this);
    m_text = new QTextBrowser(this);
    m_text->setOpenExternalLinks(false);
    m_text->setFixedSize(560, 420);
    QFont font = m_text->font();
    font.setPointSize(12);
    m_text->setFont(font);
    layout->addWidget(m_text);

    auto *buttons = new QHBoxLayout;
    buttons->addStretch(1);
    m_decline = new QPushButton(this);
    m_decline->setObjectName(QStringLiteral("decline"));
    m_decline->setStyleSheet(QStringLiteral("QPushButton { color: white; background: #c62828; padding: 6px 16px; }"));
    m_accept = new QPushButton(this);
    m_accept->setObjectName(QStringLiteral("accept"));
    // Enter presses this button as long as no other push button has the focus.
    m_accept->setDefault(true);
    m_accept->setStyleSheet(QStringLiteral("QPushButton { padding: 6px 16px; }"));
    buttons->addWidget(m_decline);
    buttons->addWidget(m_accept);
    layout->addLayout(buttons);

    connect(m_decline, &QPushButton::clicked, this, &QDialog::reject);
    connect(m_accept, &QPushButton::clicked, this, &QDialog::accept);
    connect(&Localization::instance(), &Localization::changed, this, &AgreementDialog::retranslate);
    retranslate();
}

QString AgreementDialog::agreementHtml()
{
    QFile file(AppLocalizations::current().isItalian() ? QStringLiteral(":/agreement/agreement_it.html")
                                                       : QStringLiteral(":/agreement/agreement_en.html"));
    // A page that can't be opened gives an empty string, not an error.
    if (!file.open(QIODevice::ReadOnly))
        return QString();
    return QString::fromUtf8(file.readAll());
}

void AgreementDialog::retranslate()
{
    setWindowTitle(tr2("Contratto di licenza", "License agreement"));
    // Line height 1.5 for a text read once, slowly.
    m_text->document()->setDefaultStyleSheet(QStringLiteral("p, h3 { line-height: 150%; }"));
    // A default style sheet affects only HTML set after it, so this call has to follow the one
    // above.
    m_text->setHtml(agreementHtml());
    m_decline->setText(tr2("Rifiuto", "I decline"));
    m_accept->setText(tr2("Accetto", "I accept"));
}

void AgreementDialog::keyPressEvent(QKeyEvent *event)
{
    // Escape would reject without a choice.
    if (event->key() == Qt::Key_Escape) {
        event->ignore();
        return;
    }
    QDialog::keyPressEvent(event);
}

void AgreementDialog::closeEvent(QCloseEvent *event)
{
    // The base handler would turn a close request into a rejection; ignoring the event keeps the
    // dialog open and the question unanswered.
    event->ignore();
}

} // namespace ombrisca::ui
