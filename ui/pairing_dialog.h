#pragma once

#include <QDialog>
#include <QTimer>

class QLabel;
class QPushButton;

namespace ombrisca::ui {

// The QR code a phone scans to pair, with the six-digit code beside it. It
// closes by itself when a phone has presented the code (the signal file in
// the temporary folder appears), checked every 300 ms.
class PairingDialog : public QDialog
{
    Q_OBJECT
public:
    PairingDialog(const QString &code, const QByteArray &payload, QWidget *parent = nullptr);

    QLabel *codeLabel() const { return m_code; }

private:
    void checkSignal();
    void retranslate();

    QLabel *m_prompt = nullptr;
    QLabel *m_code = nullptr;
    QLabel *m_validity = nullptr;
    QPushButton *m_close = nullptr;
    QTimer m_poll;
};

// Read once before the first pairing: what Ombrisca catalogues and what to
// do first. Accepted = "Ho capito, procedi".
class OnboardingDialog : public QDialog
{
    Q_OBJECT
public:
    explicit OnboardingDialog(QWidget *parent = nullptr);
    QPushButton *proceedButton() const { return m_proceed; }

private:
    QPushButton *m_proceed = nullptr;
};

} // namespace ombrisca::ui
