/*
 * Drives the pairing dialog over a started core whose clock and list of network interfaces belong
 * to the test. open() makes a first offer from that list and gives the dialog a callback for
 * further ones, so a test changes `now` or `network` and then watches the labels, the QR and the
 * button follow. The dialog and the tests share the code store in core.phoneIdentity, which lets a
 * test replace or spend a code behind the dialog's back. Checks that depend on the dialog's
 * polling wait with QTRY macros, while the others expect the change at once.
 */
#include "core/base/i18n.h"
#include "core/lifecycle/ombrisca.h"
#include "core/phonelink/identity/pairing.h"
#include "core/phonelink/paired_core.h"
#include "ui/pairing_dialog.h"

#include <QFile>
#include <QLabel>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

#include <memory>

using namespace ombrisca;
using phonelink::InterfaceAddresses;

namespace {

// The dialog over a started program whose clock and network the test sets.
class PairingDialogTest : public test::PairedCoreTest
{
protected:
    void SetUp() override
    {
        PairedCoreTest::SetUp();
        // The lambda reads `now` at every call, so adding to `now` moves the codes' time forward
        // without any real waiting.
        core.phoneIdentity.pairingCodes.setClock([this]() { return now; });
        setCurrentLanguage(QStringLiteral("en"));
    }

    std::unique_ptr<ui::PairingDialog> open()
    {
        const auto offer = core.newPairingOffer(network);
        EXPECT_TRUE(offer.has_value());
        // The callback reads `network` when it is called, so interfaces changed after opening
        // count at the next click on the button.
        auto dialog = std::make_unique<ui::PairingDialog>(
            *offer, [this]() { return core.newPairingOffer(network); }, core.phoneIdentity.pairingCodes);
        dialog->show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(dialog.get()));
        return dialog;
    }

    static QLabel *label(const QWidget &dialog, const char *name)
    {
        // Matches on the object name, so renaming a widget in the dialog makes this return null.
        return dialog.findChild<QLabel *>(QString::fromLatin1(name));
    }
    static QPushButton *newCodeButton(const QWidget &dialog)
    {
        return dialog.findChild<QPushButton *>(QStringLiteral("newCode"));
    }
    static bool showsQr(const QWidget &dialog)
    {
        const QLabel *qr = label(dialog, "qr");
        // isVisible() also needs the dialog itself to be on screen, which open() waits for.
        return qr->isVisible() && !qr->pixmap().isNull();
    }
    // What the QR must carry for `code` on the test's network.
    QByteArray payloadFor(const ui::PairingDialog &dialog, const QString &code) const
    {
        // The address is wlan0's. docker0 comes first in `network`, so a match also shows that its
        // address was passed over.
        return phonelink::pairingPayload(QStringLiteral("192.168.1.9"), dialog.offer().port, code,
                                         core.phoneIdentity.tlsIdentity->fingerprint);
    }

    qint64 now = 1'700'000'000'000;
    QList<InterfaceAddresses> network{{"docker0", {"172.17.0.1"}}, {"wlan0", {"192.168.1.9"}}};
};

TEST_F(PairingDialogTest, CountsDownThenOffersANewCodeInPlace)
{
    const auto dialog = open();
    QLabel *code = dialog->codeLabel();
    QLabel *validity = label(*dialog, "validity");
    const QString first = code->text();
    EXPECT_EQ(dialog->offer().payload, payloadFor(*dialog, first));
    EXPECT_TRUE(showsQr(*dialog));
    EXPECT_EQ(validity->text(), QStringLiteral("Valid for 5:00 more"));
    EXPECT_FALSE(newCodeButton(*dialog)->isVisible());
    // Room for the title beside the frame's icon and buttons.
    EXPECT_GE(dialog->width(), dialog->fontMetrics().horizontalAdvance(dialog->windowTitle()) + 150);

    // Codes last 300 s, and 300 - 48 = 252 s, which is 4:12. The label follows at the dialog's
    // next poll, hence the wait.
    now += 48'000;
    QTRY_COMPARE_WITH_TIMEOUT(validity->text(), QStringLiteral("Valid for 4:12 more"), 2000);
    setCurrentLanguage(QStringLiteral("it"));
    // No wait here: a language change must rewrite the label at once, not at the next poll.
    EXPECT_EQ(validity->text(), QStringLiteral("Valido ancora 4:12"));
    setCurrentLanguage(QStringLiteral("en"));

    // Expired: said so, the stale QR gone, a new code one click away.
    now += 252'000;
    QTRY_COMPARE_WITH_TIMEOUT(validity->text(), QStringLiteral("Code expired"), 2000);
    EXPECT_FALSE(showsQr(*dialog));
    ASSERT_TRUE(newCodeButton(*dialog)->isVisible());
    EXPECT_EQ(newCodeButton(*dialog)->text(), QStringLiteral("New code"));
    EXPECT_TRUE(dialog->isVisible()) << "an expired code does not close the dialog";

    QTest::mouseClick(newCodeButton(*dialog), Qt::LeftButton);
    const QString second = code->text();
    EXPECT_NE(second, first);
    // `now` has not moved since the click, so the full validity must still be left.
    EXPECT_EQ(core.phoneIdentity.pairingCodes.msLeft(second), phonelink::PairingCodes::kValidityMs) << "the pending code";
    EXPECT_EQ(dialog->offer().payload, payloadFor(*dialog, second));
    EXPECT_TRUE(showsQr(*dialog));
    EXPECT_EQ(validity->text(), QStringLiteral("Valid for 5:00 more"));
    EXPECT_FALSE(newCodeButton(*dialog)->isVisible());

    dialog->reject();
    EXPECT_FALSE(dialog->isPolling());
}

TEST_F(PairingDialogTest, ShowsACodeAPhoneAskedForAndClosesWhenItIsPresented)
{
    const auto dialog = open();
    // Without a new code the label would count down to 3:20, so the 5:00 below can come only from
    // the fresh one.
    now += 100'000;
    // A paired phone asked the API for a new code.
    const QString fresh = core.phoneIdentity.pairingCodes.generate();
    // Checked without a wait: the dialog must have switched by the time generate() returns.
    EXPECT_EQ(dialog->codeLabel()->text(), fresh);
    EXPECT_EQ(dialog->offer().payload, payloadFor(*dialog, fresh));
    EXPECT_EQ(label(*dialog, "validity")->text(), QStringLiteral("Valid for 5:00 more"));
    EXPECT_TRUE(showsQr(*dialog));

    // The phone presents it: the route spends it and leaves the signal.
    ASSERT_EQ(core.phoneIdentity.pairingCodes.present(fresh), phonelink::PairingCodes::Presentation::Accepted);
    // The test plays the route's part and writes the signal file itself. The dialog finds it by
    // polling, closes as accepted and removes the file.
    QFile signal(phonelink::pairedSignalPath());
    ASSERT_TRUE(signal.open(QIODevice::WriteOnly));
    signal.write("ok");
    signal.close();
    QTRY_VERIFY_WITH_TIMEOUT(!dialog->isVisible(), 1000);
    EXPECT_EQ(dialog->result(), QDialog::Accepted);
    EXPECT_FALSE(QFile::exists(phonelink::pairedSignalPath()));
    EXPECT_FALSE(dialog->isPolling());
}

TEST_F(PairingDialogTest, WithoutANetworkThePhoneCanReachItSaysSoInsteadOfACode)
{
    // Loopback, a container bridge and an interface without addresses: none of them gives the
    // phone an address to reach.
    network = {{"lo", {"127.0.0.1"}, true, true}, {"docker0", {"172.17.0.1"}}, {"veth1a2b", {}}};
    const auto dialog = open();
    EXPECT_EQ(label(*dialog, "prompt")->text(),
              QStringLiteral("This PC is not connected to any network the phone can reach."));
    EXPECT_FALSE(label(*dialog, "qr")->isVisible());
    EXPECT_FALSE(dialog->codeLabel()->isVisible());
    // A failed offer must not leave a code waiting that nobody can see.
    EXPECT_FALSE(core.phoneIdentity.pairingCodes.hasPending());
    setCurrentLanguage(QStringLiteral("it"));
    EXPECT_EQ(label(*dialog, "prompt")->text(),
              QStringLiteral("Questo PC non è collegato a nessuna rete raggiungibile dal telefono."));
    setCurrentLanguage(QStringLiteral("en"));

    // Connected meanwhile: trying again shows a code.
    network << InterfaceAddresses{"wlan0", {"192.168.1.9"}};
    ASSERT_TRUE(newCodeButton(*dialog)->isVisible());
    // The same button serves as the retry: it calls the callback from open(), which now finds
    // wlan0.
    QTest::mouseClick(newCodeButton(*dialog), Qt::LeftButton);
    EXPECT_TRUE(showsQr(*dialog));
    EXPECT_TRUE(core.phoneIdentity.pairingCodes.hasPending());
    EXPECT_EQ(dialog->offer().payload, payloadFor(*dialog, dialog->codeLabel()->text()));
}

} // namespace
