/*
 * Checks how a phone discovers this machine over UDP: a ping carrying a device id and token is
 * answered only when a caller-supplied check accepts the pair. The first test feeds raw datagrams
 * to the static `answer`, so parsing and refusal are covered with no socket. The second pairs a
 * device in a real store, starts a listener on loopback and counts the replies. The last binds
 * competing sockets to show that the port has one owner.
 */
#include "core/phonelink/discovery.h"
#include "core/phonelink/identity/trusted_devices.h"

#include <QNetworkDatagram>
#include <QSysInfo>
#include <QTemporaryDir>
#include <QTest>
#include <QUdpSocket>

#include <gtest/gtest.h>

using ombrisca::phonelink::DiscoveryListener;
using ombrisca::phonelink::TrustedDevicesStore;

namespace {

TEST(Discovery, OnlyAValidPingIsAnswered)
{
    // An empty optional never equals a string, so a missing id or token fails here without a test
    // of its own. The comparison is case-sensitive: "Secret" is refused where "secret" passes.
    const auto valid = [](const std::optional<QString> &id, const std::optional<QString> &token) {
        return id == QStringLiteral("phone") && token == QStringLiteral("secret");
    };
    const struct
    {
        const char *name;
        QByteArray datagram;
        bool answered;
    } cases[] = {
        {"valid", R"({"type":"ombrisca_ping","device_id":"phone","token":"secret"})", true},
        {"extra keys", R"({"token":"secret","x":[1,2],"device_id":"phone","type":"ombrisca_ping"})", true},
        {"wrong token", R"({"type":"ombrisca_ping","device_id":"phone","token":"Secret"})", false},
        {"type ping", R"({"type":"ping","device_id":"phone","token":"secret"})", false},
        {"no type", R"({"device_id":"phone","token":"secret"})", false},
        {"array", R"([{"type":"ombrisca_ping","device_id":"phone","token":"secret"}])", false},
        {"number id", R"({"type":"ombrisca_ping","device_id":7,"token":"secret"})", false},
        {"not json", "ombrisca_ping", false},
        {"not utf-8", "{\"type\":\"ombrisca_ping\xff\"}", false},
        {"empty", "", false},
        {"deep", QByteArray(100000, '['), false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const auto pong = DiscoveryListener::answer(c.datagram, valid, QStringLiteral("pc-di-casa"));
        // Asserting presence first ends the test on a mismatch, so the text below is compared only
        // for a pong that was expected.
        ASSERT_EQ(pong.has_value(), c.answered);
        if (pong)
            EXPECT_EQ(*pong, QByteArray(R"({"type":"ombrisca_pong","deviceName":"pc-di-casa"})"));
    }
}

TEST(Discovery, PongGoesBackToTheSenderOnce)
{
    QTemporaryDir dir;
    TrustedDevicesStore store = TrustedDevicesStore::load(dir.path());
    const QString token = store.pair(QStringLiteral("phone-1"), QStringLiteral("Pixel"));
    // The check holds `store` by reference, so the store is declared first and outlives the
    // listener.
    DiscoveryListener listener(
        [&store](const std::optional<QString> &id, const std::optional<QString> &t) { return store.isValid(id, t); });
    // Port 0 lets the system pick a free port; pings must then be addressed to `localPort()`, read
    // after the start.
    ASSERT_TRUE(listener.start(0));
    ASSERT_NE(listener.localPort(), 0);

    QUdpSocket phone;
    ASSERT_TRUE(phone.bind(QHostAddress::LocalHost, 0));
    auto ping = [&](const QString &presented) {
        const QByteArray datagram = QStringLiteral(R"({"type":"ombrisca_ping","device_id":"phone-1","token":"%1"})")
                                        .arg(presented)
                                        .toUtf8();
        phone.writeDatagram(datagram, QHostAddress::LocalHost, listener.localPort());
    };
    auto replies = [&](int waitMs) {
        QList<QByteArray> got;
        // Waits the full time while running the event loop, so a listener on this thread can still
        // receive and answer; a blocking sleep would hold it up.
        QTest::qWait(waitMs);
        while (phone.hasPendingDatagrams())
            got << phone.receiveDatagram().data();
        return got;
    };

    // This is a wrong token only if the real one contains a lowercase letter.
    ping(token.toUpper());
    EXPECT_TRUE(replies(300).isEmpty()) << "a wrong token gets silence";
    ping(token);
    EXPECT_TRUE(QTest::qWaitFor([&]() { return phone.hasPendingDatagrams(); }, 2000));
    // The first pong is already queued, so this further 300 ms is there to catch a duplicate.
    const QList<QByteArray> got = replies(300);
    ASSERT_EQ(got.size(), 1);
    EXPECT_EQ(got.first(), QStringLiteral(R"({"type":"ombrisca_pong","deviceName":"%1"})")
                               .arg(QSysInfo::machineHostName())
                               .toUtf8());
}

// The port is held alone: no other program can bind it beside the listener
// and read the phones' pings; and with the port taken, discovery does not
// start rather than share it.
TEST(Discovery, ThePortIsNotShared)
{
    DiscoveryListener listener([](const std::optional<QString> &, const std::optional<QString> &) { return false; });
    ASSERT_TRUE(listener.start(0));
    // The cast gives both entries one type, which the braced list needs for `auto`.
    for (const auto mode : {QAbstractSocket::ShareAddress | QAbstractSocket::ReuseAddressHint,
                            QAbstractSocket::BindMode(QAbstractSocket::DefaultForPlatform)}) {
        QUdpSocket eavesdropper;
        EXPECT_FALSE(eavesdropper.bind(QHostAddress::AnyIPv4, listener.localPort(), mode));
    }

    QUdpSocket holder;
    // The holder permits sharing, so a refusal below comes from the listener's own demand for
    // exclusive use.
    ASSERT_TRUE(holder.bind(QHostAddress::AnyIPv4, 0, QAbstractSocket::ShareAddress | QAbstractSocket::ReuseAddressHint));
    DiscoveryListener second([](const std::optional<QString> &, const std::optional<QString> &) { return false; });
    EXPECT_FALSE(second.start(holder.localPort()));
    EXPECT_EQ(second.localPort(), 0);
}

} // namespace
