#include "core/platform/linux/linux_platform.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVirtualObject>
#include <QElapsedTimer>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "support/test_support.h"

#include <memory>
#include <optional>

using namespace ombrisca::platform;
using ombrisca::test::ScopedEnv;

namespace {

// Starts a program and returns the first line it prints, or "" when it
// prints none within a few seconds.
QString firstLineOf(QProcess &process, const QString &program, const QStringList &arguments)
{
    process.start(program, arguments);
    if (!process.waitForStarted(5000))
        return {};
    QByteArray out;
    QElapsedTimer timer;
    timer.start();
    while (!out.contains('\n') && timer.elapsed() < 5000) {
        process.waitForReadyRead(500);
        out += process.readAllStandardOutput();
    }
    const qsizetype end = out.indexOf('\n');
    return end < 0 ? QString() : QString::fromUtf8(out.left(end)).trimmed();
}

void stop(QProcess &process)
{
    if (process.state() == QProcess::NotRunning)
        return;
    process.terminate();
    if (!process.waitForFinished(3000)) {
        process.kill();
        process.waitForFinished(3000);
    }
}

// One object answering one method with a fixed value, standing in for a
// desktop's idle service. Registered on a connection of the test's own, so
// the code under test must reach it through the bus like a real client.
class FakeIdleService : public QDBusVirtualObject
{
public:
    FakeIdleService(QString interface, QString method, QVariant answer)
        : m_interface(std::move(interface)), m_method(std::move(method)), m_answer(std::move(answer))
    {
    }

    QString introspect(const QString &) const override { return {}; }

    bool handleMessage(const QDBusMessage &message, const QDBusConnection &connection) override
    {
        if (message.interface() != m_interface || message.member() != m_method)
            return false;
        ++calls;
        connection.send(message.createReply(m_answer));
        return true;
    }

    int calls = 0;

private:
    QString m_interface;
    QString m_method;
    QVariant m_answer;
};

// A private session bus for the length of a test, reached through
// $DBUS_SESSION_BUS_ADDRESS; $DISPLAY is cleared so that an answer can only
// have come over the bus.
class PrivateBus : public ::testing::Test
{
protected:
    void SetUp() override
    {
        const QString daemon = QStandardPaths::findExecutable(QStringLiteral("dbus-daemon"));
        if (daemon.isEmpty())
            GTEST_SKIP() << "dbus-daemon is not installed";
        ASSERT_TRUE(m_socketDir.isValid());
        m_address = firstLineOf(m_daemon, daemon,
                                {QStringLiteral("--session"), QStringLiteral("--print-address"),
                                 QStringLiteral("--nofork"),
                                 QStringLiteral("--address=unix:dir=") + m_socketDir.path()});
        ASSERT_FALSE(m_address.isEmpty()) << "dbus-daemon printed no address";
        m_busEnv.emplace("DBUS_SESSION_BUS_ADDRESS", m_address);
        m_displayEnv.emplace("DISPLAY", std::nullopt);
    }

    void TearDown() override
    {
        if (m_serviceConnected)
            QDBusConnection::disconnectFromBus(QStringLiteral("idle-test-service"));
        stop(m_daemon);
    }

    // Puts service on the bus under busName at path.
    void publish(const QString &busName, const QString &path, FakeIdleService *service)
    {
        QDBusConnection connection =
            QDBusConnection::connectToBus(m_address, QStringLiteral("idle-test-service"));
        m_serviceConnected = true;
        ASSERT_TRUE(connection.isConnected()) << connection.lastError().message().toStdString();
        ASSERT_TRUE(connection.registerVirtualObject(path, service));
        ASSERT_TRUE(connection.registerService(busName));
    }

    QTemporaryDir m_socketDir;
    QProcess m_daemon;
    QString m_address;
    std::optional<ScopedEnv> m_busEnv;
    std::optional<ScopedEnv> m_displayEnv;
    bool m_serviceConnected = false;
};

} // namespace

TEST(IdleTime, NoBusAndNoDisplayGivesNoneQuickly)
{
    ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
    ScopedEnv runtime("XDG_RUNTIME_DIR", std::nullopt);
    ScopedEnv display("DISPLAY", std::nullopt);
    LinuxPlatform platform;
    QElapsedTimer timer;
    timer.start();
    EXPECT_EQ(ombrisca::test::await(platform.idleTimeMs()), std::nullopt);
    EXPECT_LT(timer.elapsed(), 500);
}

TEST_F(PrivateBus, FreedesktopScreenSaverAnswers)
{
    FakeIdleService service(QStringLiteral("org.freedesktop.ScreenSaver"),
                            QStringLiteral("GetSessionIdleTime"), QVariant::fromValue(uint(4242)));
    publish(QStringLiteral("org.freedesktop.ScreenSaver"), QStringLiteral("/org/freedesktop/ScreenSaver"),
            &service);

    LinuxPlatform platform;
    EXPECT_EQ(ombrisca::test::await(platform.idleTimeMs()), std::optional<qint64>(4242));
    EXPECT_EQ(service.calls, 1);
}

// Without the freedesktop service the GNOME monitor is asked; its 64-bit
// answer must survive whole.
TEST_F(PrivateBus, MutterAnswersWhenScreenSaverIsMissing)
{
    const qulonglong beyond32Bits = 5'000'000'123ULL;
    FakeIdleService service(QStringLiteral("org.gnome.Mutter.IdleMonitor"), QStringLiteral("GetIdletime"),
                            QVariant::fromValue(beyond32Bits));
    publish(QStringLiteral("org.gnome.Mutter.IdleMonitor"),
            QStringLiteral("/org/gnome/Mutter/IdleMonitor/Core"), &service);

    LinuxPlatform platform;
    QElapsedTimer timer;
    timer.start();
    EXPECT_EQ(ombrisca::test::await(platform.idleTimeMs()), std::optional<qint64>(5'000'000'123LL));
    EXPECT_EQ(service.calls, 1);
    // The missing service is reported by the bus at once, not by a timeout.
    EXPECT_LT(timer.elapsed(), 900);
}

TEST(IdleTime, X11ScreenSaverExtensionAnswersOnXvfb)
{
    const QString xvfb = QStandardPaths::findExecutable(QStringLiteral("Xvfb"));
    if (xvfb.isEmpty())
        GTEST_SKIP() << "Xvfb is not installed";
    QProcess server;
    // -displayfd 1: the server picks a free display and prints its number.
    const QString number = firstLineOf(server, xvfb,
                                       {QStringLiteral("-displayfd"), QStringLiteral("1"),
                                        QStringLiteral("-nolisten"), QStringLiteral("tcp")});
    if (number.isEmpty()) {
        stop(server);
        GTEST_SKIP() << "Xvfb did not start";
    }
    ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
    ScopedEnv runtime("XDG_RUNTIME_DIR", std::nullopt);
    ScopedEnv display("DISPLAY", QStringLiteral(":") + number);

    LinuxPlatform platform;
    const std::optional<qint64> idle = ombrisca::test::await(platform.idleTimeMs());
    stop(server);
    ASSERT_TRUE(idle.has_value());
    EXPECT_GE(*idle, 0);
}
