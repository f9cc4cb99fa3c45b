#include "core/phonelink/identity/pairing.h"
#include "paired_core.h"

#include <QSet>
#include <QSignalSpy>

#include <gtest/gtest.h>

using namespace ombrisca::phonelink;
using Presentation = PairingCodes::Presentation;

namespace {

TEST(Pairing, CodesAreSixDigitsSingleUseAndExpire)
{
    qint64 now = 1'000'000;
    PairingCodes codes([&now]() { return now; });
    EXPECT_EQ(codes.present(QStringLiteral("123456")), Presentation::Refused) << "nothing pending";

    QSet<QString> seen;
    for (int i = 0; i < 2000; ++i) {
        const QString code = codes.generate();
        ASSERT_EQ(code.size(), 6);
        const int value = code.toInt();
        ASSERT_GE(value, 100000);
        ASSERT_LE(value, 999999);
        seen << code;
    }
    EXPECT_GT(seen.size(), 1900) << "codes must not repeat much";

    // Single use.
    const QString code = codes.generate();
    EXPECT_EQ(codes.present(code), Presentation::Accepted);
    EXPECT_FALSE(codes.hasPending());
    EXPECT_EQ(codes.present(code), Presentation::Refused);

    // A new code replaces the old one.
    const QString first = codes.generate();
    const QString second = codes.generate();
    if (first != second)
        EXPECT_EQ(codes.present(first), Presentation::Refused);
    EXPECT_EQ(codes.present(second), Presentation::Accepted);

    // Valid for 300 seconds, refused after; the time left counts down to 0.
    const QString late = codes.generate();
    EXPECT_EQ(codes.msLeft(late), 300'000);
    now += 299'999;
    EXPECT_EQ(codes.msLeft(late), 1);
    const QString stillOk = late;
    now += 2'000; // 301 s after it was made
    EXPECT_EQ(codes.msLeft(late), 0);
    EXPECT_EQ(codes.present(stillOk), Presentation::Refused);
    const QString fresh = codes.generate();
    now += 299'000;
    EXPECT_EQ(codes.present(fresh), Presentation::Accepted);
}

TEST(Pairing, EveryNewCodeIsAnnouncedAndOnlyThePendingOneHasTimeLeft)
{
    qint64 now = 1'000'000;
    PairingCodes codes([&now]() { return now; });
    QSignalSpy issued(&codes, &PairingCodes::issued);
    const QString first = codes.generate();
    const QString second = codes.generate();
    ASSERT_EQ(issued.size(), 2);
    EXPECT_EQ(issued.at(0).at(0).toString(), first);
    EXPECT_EQ(issued.at(1).at(0).toString(), second);
    if (first != second)
        EXPECT_EQ(codes.msLeft(first), 0) << "replaced";
    now += 1'000;
    EXPECT_EQ(codes.msLeft(second), 299'000);
    EXPECT_EQ(codes.present(second), Presentation::Accepted);
    EXPECT_EQ(codes.msLeft(second), 0) << "spent";
    EXPECT_EQ(issued.size(), 2) << "presenting issues nothing";
}

TEST(Pairing, TenWrongCodesWithdrawThePendingOne)
{
    PairingCodes codes;
    const QString code = codes.generate();
    const QString wrong = code == QStringLiteral("100000") ? QStringLiteral("100001") : QStringLiteral("100000");
    for (int i = 0; i < 9; ++i)
        EXPECT_EQ(codes.present(wrong), Presentation::Refused);
    EXPECT_EQ(codes.present(std::nullopt), Presentation::Refused) << "asking without a code is not a guess";
    EXPECT_TRUE(codes.hasPending());
    EXPECT_EQ(codes.present(wrong), Presentation::Refused);
    EXPECT_FALSE(codes.hasPending());
    EXPECT_EQ(codes.present(code), Presentation::Refused);
}

TEST(Pairing, PayloadAndAddressChoice)
{
    EXPECT_EQ(pairingPayload(QStringLiteral("192.168.1.9"), 54323, QStringLiteral("654321"), QStringLiteral("ab12")),
              QByteArray(R"({"ip":"192.168.1.9","port":54323,"code":"654321","fp":"ab12"})"));

    // Interfaces as the system lists them: name, IPv4 addresses, then the
    // flags where they differ from an ordinary network card that is up.
    const auto down = [](const char *name, QStringList ipv4) { return InterfaceAddresses{name, ipv4, false}; };
    const auto loopback = [](const char *name, QStringList ipv4) { return InterfaceAddresses{name, ipv4, true, true}; };
    const auto tunnel = [](const char *name, QStringList ipv4) { return InterfaceAddresses{name, ipv4, true, false, true}; };
    const auto shownAs = [](const char *name, QStringList ipv4, const char *humanName) {
        return InterfaceAddresses{name, ipv4, true, false, false, humanName};
    };
    const struct
    {
        const char *name;
        QList<InterfaceAddresses> interfaces;
        std::optional<QString> expected;
    } cases[] = {
        {"10 and 172: highest second octet", {{"eth0", {"10.0.0.5"}}, {"eth1", {"172.20.1.7"}}}, "172.20.1.7"},
        {"a later 192.168 wins at once", {{"eth0", {"10.1.1.1"}}, {"wlan0", {"192.168.1.9"}}}, "192.168.1.9"},
        {"ties keep their order", {{"a", {"10.5.0.1", "172.5.0.1"}}}, "10.5.0.1"},
        {"a public address only", {loopback("lo", {"127.0.0.1"}), {"eth0", {"203.0.113.7"}}}, "203.0.113.7"},
        {"the first of several public addresses", {{"eth0", {"203.0.113.7"}}, {"eth1", {"198.51.100.2"}}}, "203.0.113.7"},
        {"a private prefix still beats a public address", {{"eth0", {"203.0.113.7"}}, {"eth1", {"10.0.0.2"}}}, "10.0.0.2"},
        {"container and VM bridges only",
         {{"docker0", {"172.17.0.1"}}, {"br-3f2a", {"172.18.0.1"}}, {"virbr0", {"192.168.122.1"}}, {"veth9c1d", {"169.254.1.1"}}},
         std::nullopt},
        {"bridges do not outrank the network card",
         {{"virbr0", {"192.168.122.1"}}, {"docker0", {"172.17.0.1"}}, {"enp3s0", {"10.0.0.5"}}}, "10.0.0.5"},
        {"a virtual switch known by its shown name",
         {shownAs("ethernet_32777", {"172.29.0.1"}, "vEthernet (WSL)"), {"wireless_0", {"10.0.0.9"}}}, "10.0.0.9"},
        {"loopback only", {loopback("lo", {"127.0.0.1"})}, std::nullopt},
        {"a loopback interface whatever its address", {loopback("lo", {"10.9.9.9"}), {"eth0", {"10.0.0.2"}}}, "10.0.0.2"},
        {"a down interface is skipped", {down("eth0", {"192.168.1.5"}), {"wlan0", {"10.0.0.8"}}}, "10.0.0.8"},
        {"down only", {down("eth0", {"192.168.1.5"})}, std::nullopt},
        {"self-assigned link-local only", {{"eth0", {"169.254.3.4"}}}, std::nullopt},
        {"a tunnel gives way to a network card", {tunnel("tun0", {"10.8.0.2"}), {"eth0", {"203.0.113.7"}}}, "203.0.113.7"},
        {"a tunnel when nothing else", {tunnel("tailscale0", {"100.101.1.2"})}, "100.101.1.2"},
        {"nothing", {}, std::nullopt},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(chooseLocalIp(c.interfaces), c.expected);
    }
    EXPECT_EQ(chooseTailscaleIp({{"eth0", {"192.168.1.2"}}, {"Tailscale0", {"100.101.1.2", "100.101.1.3"}}}),
              std::optional<QString>(QStringLiteral("100.101.1.2")));
    EXPECT_FALSE(chooseTailscaleIp({{"eth0", {"192.168.1.2"}}}).has_value());
}

class PairingOfferTest : public ombrisca::test::PairedCoreTest
{
};

TEST_F(PairingOfferTest, CarriesTheChosenAddressOrIssuesNoCodeWithoutOne)
{
    const auto offer = core.newPairingOffer({{"docker0", {"172.17.0.1"}}, {"wlan0", {"192.168.1.9"}}});
    ASSERT_TRUE(offer.has_value());
    EXPECT_EQ(offer->address, std::optional<QString>(QStringLiteral("192.168.1.9")));
    EXPECT_EQ(offer->payload,
              pairingPayload(QStringLiteral("192.168.1.9"), offer->port, offer->code, core.phoneIdentity.tlsIdentity->fingerprint));
    // Fresh: its whole time left, less the moments this test took since.
    const qint64 left = core.phoneIdentity.pairingCodes.msLeft(offer->code);
    EXPECT_LE(left, PairingCodes::kValidityMs);
    EXPECT_GT(left, PairingCodes::kValidityMs - 5'000);
    // The same offer for a code a phone asked for.
    const auto next = offer->withCode(QStringLiteral("123456"));
    EXPECT_EQ(next.payload, pairingPayload(QStringLiteral("192.168.1.9"), offer->port, QStringLiteral("123456"),
                                           core.phoneIdentity.tlsIdentity->fingerprint));

    QSignalSpy issued(&core.phoneIdentity.pairingCodes, &PairingCodes::issued);
    const auto unreachable = core.newPairingOffer({{"lo", {"127.0.0.1"}, true, true}, {"docker0", {"172.17.0.1"}}});
    ASSERT_TRUE(unreachable.has_value());
    EXPECT_FALSE(unreachable->address.has_value());
    EXPECT_TRUE(unreachable->code.isEmpty());
    EXPECT_TRUE(unreachable->payload.isEmpty());
    EXPECT_EQ(issued.size(), 0) << "no code no phone could reach";
}

} // namespace
