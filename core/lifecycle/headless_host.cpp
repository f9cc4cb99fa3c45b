/*
 * Runs the core without a window: it lends the core its automatic prompts, starts the sequence
 * from the event loop and reacts once to its end. Failure ends the process with status 1; success
 * prints a pairing code if no phone is paired. The core is only borrowed, so the destructor has to
 * detach what the constructor attached.
 */
#include "core/lifecycle/headless_host.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QTimer>

#include <cstdio>

#include "core/base/log_service.h"
#include "core/phonelink/identity/qr_code.h"
#include "core/phonelink/identity/trusted_devices.h"

namespace ombrisca {

HeadlessHost::HeadlessHost(Ombrisca &core, QObject *parent) : QObject(parent), m_core(core)
{
    m_core.setPrompts(&m_prompts);
    connect(&m_core, &Ombrisca::shortMessage, this,
            [](const QString &text) { LogService::write(QStringLiteral("[Headless] %1").arg(text)); });
}

HeadlessHost::~HeadlessHost()
{
    if (m_started)
        m_core.onHostDestroyed();
    // The core holds a bare pointer to m_prompts, which dies with this host.
    m_core.setPrompts(nullptr);
}

void HeadlessHost::start()
{
    if (m_started)
        return;
    m_started = true;
    // Must precede the sequence: it sets startupComplete only while the core is alive, and the
    // handler below treats false as failure.
    m_core.onHostCreated();
    connect(&m_core, &Ombrisca::startupFinished, this, [this]() {
        // A daemon that could not start must not run on silently with no
        // listeners: it says why and ends with an error status.
        if (!m_core.startupComplete) {
            // A declined agreement also finishes incomplete but sets no startupFailure, hence the
            // fallback text.
            const QByteArray why = QStringLiteral("ombriscad: avvio non riuscito / start-up failed: %1\n")
                                       .arg(m_core.startupFailure.value_or(QStringLiteral("avvio interrotto")))
                                       .toUtf8();
            std::fwrite(why.constData(), 1, size_t(why.size()), stderr);
            std::fflush(stderr);
            QCoreApplication::exit(1);
            return;
        }
        if (m_core.phoneIdentity.trustedDevices && m_core.phoneIdentity.trustedDevices->isEmpty())
            printPairingCode();
    });
    // QCoreApplication::exit has no effect before the event loop runs, so the sequence waits for
    // its first turn.
    QTimer::singleShot(0, this, [this]() {
        async::launch(m_core.runStartupSequence(), QStringLiteral("[STARTUP] errore"));
    });
}

void HeadlessHost::printPairingCode()
{
    const auto offer = m_core.newPairingOffer();
    if (!offer)
        return;
    // Without an address no code was generated, so there is nothing to show.
    if (!offer->address) {
        const QByteArray bytes =
            QStringLiteral("\nQuesto PC non è collegato a nessuna rete raggiungibile dal telefono: nessun codice "
                           "(kill -USR1 %1 per riprovare)\n"
                           "This PC is not connected to any network the phone can reach: no code "
                           "(kill -USR1 %1 to try again)\n\n")
                .arg(QCoreApplication::applicationPid())
                .toUtf8();
        std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stdout);
        std::fflush(stdout);
        return;
    }
    const auto code = phonelink::encodeQr(offer->payload);
    // Seconds are dropped: five minutes from 10:58:40 prints 11:03.
    const QString expiry =
        QDateTime::currentDateTime().addMSecs(phonelink::PairingCodes::kValidityMs).toString(QStringLiteral("HH:mm"));
    QString text = QStringLiteral("\nPer accoppiare un telefono, inquadra il codice QR con l'app Ombrisca\n"
                                  "To pair a phone, scan the QR code with the Ombrisca app\n\n");
    // If encoding fails, the code and payload below are still printed.
    if (code)
        text += phonelink::qrTerminalText(*code);
    text += QStringLiteral("\nCodice / code: %1 — valido fino alle / valid until %2 (kill -USR1 %3: nuovo codice / new code)\n")
                .arg(offer->code, expiry)
                .arg(QCoreApplication::applicationPid());
    text += QStringLiteral("QR: %1\n\n").arg(QString::fromUtf8(offer->payload));
    const QByteArray bytes = text.toUtf8();
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stdout);
    // Piped stdout is block-buffered; unflushed, the code could appear after it expired.
    std::fflush(stdout);
}

} // namespace ombrisca
