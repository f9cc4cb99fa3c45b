#include "core/phonelink/identity/pairing.h"

#include <QSet>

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

    // Valid for 300 seconds, refused after.
    const QString late = codes.generate();
    now += 299'999;
    const QString stillOk = late;
    now += 2'000; // 301 s after it was made
    EXPECT_EQ(codes.present(stillOk), Presentation::Refused);
    const QString fresh = codes.generate();
    now += 299'000;
    EXPECT_EQ(codes.present(fresh), Presentation::Accepted);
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

    const struct
    {
        const char *name;
        QList<InterfaceAddresses> interfaces;
        const char *expected;
    } cases[] = {
        {"10 and 172: highest second octet", {{"eth0", {"10.0.0.5"}}, {"eth1", {"172.20.1.7"}}}, "172.20.1.7"},
        {"a later 192.168 wins at once", {{"eth0", {"10.1.1.1"}}, {"wlan0", {"192.168.1.9"}}}, "192.168.1.9"},
        {"ties keep their order", {{"a", {"10.5.0.1", "172.5.0.1"}}}, "10.5.0.1"},
        {"loopback and others skipped", {{"lo", {"127.0.0.1"}}, {"eth0", {"100.64.0.1"}}}, "127.0.0.1"},
        {"nothing", {}, "127.0.0.1"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(chooseLocalIp(c.interfaces), QString::fromLatin1(c.expected));
    }
    EXPECT_EQ(chooseTailscaleIp({{"eth0", {"192.168.1.2"}}, {"Tailscale0", {"100.101.1.2", "100.101.1.3"}}}),
              std::optional<QString>(QStringLiteral("100.101.1.2")));
    EXPECT_FALSE(chooseTailscaleIp({{"eth0", {"192.168.1.2"}}}).has_value());
}

} // namespace
