#pragma once

#include <QDialog>
#include <QTimer>

#include <functional>
#include <optional>

#include "core/lifecycle/ombrisca.h"

class QLabel;
class QPushButton;

namespace ombrisca::ui {

// The QR code a phone scans to pair, with the six-digit code under it and the
// time the code has left. It closes by itself when a phone has presented the
// code (the signal file appears), checked every 300 ms. An expired code can
// be replaced in place, and a code issued elsewhere (a paired phone asked for
// one) replaces the one shown. Without a network a phone could reach, it
// says so instead of showing a code.
class PairingDialog : public QDialog
{
    Q_OBJECT
public:
    using Offer = Ombrisca::PairingOffer;
    using IssueOffer = std::function<std::optional<Offer>()>;

    // `issue` makes the next offer ("New code"); `codes` is where the codes
    // live: it times the countdown and announces codes issued elsewhere.
    PairingDialog(Offer offer, IssueOffer issue, phonelink::PairingCodes &codes, QWidget *parent = nullptr);

    QLabel *codeLabel() const { return m_code; }
    const Offer &offer() const { return m_offer; }
    bool isPolling() const { return m_poll.isActive(); }

private:
    void tick();
    bool checkSignal();
    void showOffer(Offer offer);
    void renew();
    void render();
    void retranslate();

    Offer m_offer;
    IssueOffer m_issue;
    phonelink::PairingCodes &m_codes;
    QLabel *m_prompt = nullptr;
    QLabel *m_qr = nullptr;
    QLabel *m_code = nullptr;
    QLabel *m_validity = nullptr;
    QPushButton *m_renew = nullptr;
    QPushButton *m_close = nullptr;
    QByteArray m_qrPayload;          // what the QR picture shows now
    std::optional<bool> m_shownLive; // the code's look (live or expired) as drawn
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
