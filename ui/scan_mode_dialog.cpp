/*
 * Asks how wide a scan should be and settles the question itself when nobody answers. The first
 * paint starts a one-second timer that counts m_secondsLeft down. Both buttons and the timer end
 * in choose(), which stores the answer and accepts; closing the dialog any other way leaves the
 * answer empty.
 */
#include "ui/scan_mode_dialog.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "core/base/i18n.h"

namespace ombrisca::ui {

ScanModeDialog::ScanModeDialog(QWidget *parent) : QDialog(parent)
{
    setWindowTitle(tr2("Scansiona volumi", "Scan volumes"));
    auto *layout = new QVBoxLayout(this);
    m_countdown = new QLabel(this);
    m_countdown->setObjectName(QStringLiteral("countdown"));
    layout->addWidget(m_countdown);
    auto *hint = new QLabel(tr2("Scegli \"Tutti i file\" se hai spostato cartelle o inserito file risalenti a prima "
                                "dell'ultima scansione — altrimenti il database non se ne accorge.",
                                "Choose \"All files\" if you moved folders or added files older than your last "
                                "scan — otherwise the database won't notice."),
                            this);
    hint->setWordWrap(true);
    hint->setStyleSheet(QStringLiteral("color: #9aa0b4;"));
    layout->addWidget(hint);
    auto *buttons = new QHBoxLayout();
    buttons->addStretch(1);
    auto *all = new QPushButton(tr2("Tutti i file", "All files"), this);
    all->setObjectName(QStringLiteral("all"));
    auto *newOnly = new QPushButton(tr2("Trova nuovi file", "Find new files"), this);
    newOnly->setObjectName(QStringLiteral("new"));
    // Enter gives the same answer as waiting does.
    newOnly->setDefault(true);
    buttons->addWidget(all);
    buttons->addWidget(newOnly);
    layout->addLayout(buttons);
    connect(all, &QPushButton::clicked, this, [this]() { choose(true); });
    connect(newOnly, &QPushButton::clicked, this, [this]() { choose(false); });
    // Also covers Escape and the window's close button, which do not pass through choose(): a late
    // tick would otherwise store an answer the user never gave.
    connect(this, &QDialog::finished, &m_timer, &QTimer::stop);

    m_timer.setInterval(1000);
    connect(&m_timer, &QTimer::timeout, this, [this]() {
        // From 3, the first tick shows 2, the second shows 1 and the third answers, so 0 is never
        // shown.
        if (m_secondsLeft <= 1) {
            choose(false);
            return;
        }
        --m_secondsLeft;
        showCountdown();
    });
    showCountdown();
}

void ScanModeDialog::paintEvent(QPaintEvent *event)
{
    // The three seconds are the user's to read the question: they count
    // from when it is on screen, not from when it was made.
    if (!m_counting && !m_answer) {
        // Set once and not cleared: starting a running timer begins its second afresh, so repeated
        // repaints would hold the countdown back.
        m_counting = true;
        m_timer.start();
    }
    QDialog::paintEvent(event);
}

void ScanModeDialog::showCountdown()
{
    const int n = m_secondsLeft;
    m_countdown->setText(n == 1 ? tr2("Avvio automatico tra %1 secondo...", "Auto-start in %1 second...").arg(n)
                                : tr2("Avvio automatico tra %1 secondi...", "Auto-start in %1 seconds...").arg(n));
}

void ScanModeDialog::choose(bool all)
{
    m_timer.stop();
    // Stored before accept(), so whoever is told that the dialog has finished finds the answer in
    // place.
    m_answer = all;
    accept();
}

} // namespace ombrisca::ui
