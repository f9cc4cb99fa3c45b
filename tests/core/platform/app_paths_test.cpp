/*
 * Checks how the data folder and the port are worked out from environment variables. Tables set
 * the variables through ScopedEnv objects, call the function and compare the result, with the
 * inputs printed on a mismatch. A further test creates the folder for real below a temporary
 * directory, looks at its permissions, and then provokes a failure. The functions take their input
 * from the process environment, so each setting has to be in place before the call and its object
 * alive until after it.
 */
#include "core/platform/app_paths.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "support/test_support.h"

#include <optional>
#include <stdexcept>

using ombrisca::ensureAppDataDir;
using ombrisca::getAppDataDir;
using ombrisca::portWithOffset;
using ombrisca::webEngineDataDir;
using ombrisca::test::ScopedEnv;

namespace {

const std::optional<QString> unset;

// Keeps an unset variable apart from an empty one in failure messages: (unset) against a pair of
// quotes.
QString describe(const std::optional<QString> &value)
{
    return value ? QStringLiteral("\"%1\"").arg(*value) : QStringLiteral("(unset)");
}

} // namespace

// OMBRISCA_DATA_DIR wins and is used as it stands, less a trailing slash. Next comes XDG_DATA_HOME
// with /Ombrisca added, then .local/share/Ombrisca under HOME, and last the relative path
// Ombrisca. An empty value counts as unset at every step, and a relative XDG_DATA_HOME is passed
// over too.
TEST(AppDataDir, EnvironmentPrecedence)
{
    const struct
    {
        std::optional<QString> dataDir, xdgDataHome, home;
        const char *expected;
    } cases[] = {
        {QStringLiteral("/srv/ombrisca-data/"), QStringLiteral("/x/data"), QStringLiteral("/home/anna"),
         "/srv/ombrisca-data"},
        {QStringLiteral(""), QStringLiteral("/x/data"), QStringLiteral("/home/anna"), "/x/data/Ombrisca"},
        {unset, QStringLiteral("/x/data"), unset, "/x/data/Ombrisca"},
        {unset, QStringLiteral(""), QStringLiteral("/home/anna"), "/home/anna/.local/share/Ombrisca"},
        {unset, QStringLiteral("relative/data"), QStringLiteral("/home/anna"),
         "/home/anna/.local/share/Ombrisca"},
        {unset, unset, QStringLiteral("/home/anna"), "/home/anna/.local/share/Ombrisca"},
        {unset, unset, QStringLiteral(""), "Ombrisca"},
        {unset, unset, unset, "Ombrisca"},
    };

    for (const auto &c : cases) {
        // All three variables are set in each round, even to unset, so that the real environment
        // of whoever runs the tests cannot decide a case.
        const ScopedEnv dataDir("OMBRISCA_DATA_DIR", c.dataDir);
        const ScopedEnv dataHome("XDG_DATA_HOME", c.xdgDataHome);
        const ScopedEnv home("HOME", c.home);
        const QString expected = QString::fromUtf8(c.expected);
        const QString why = describe(c.dataDir) + ' ' + describe(c.xdgDataHome) + ' '
                            + describe(c.home);
        EXPECT_EQ(getAppDataDir(), expected) << why.toStdString();
        EXPECT_EQ(webEngineDataDir(), expected + "/WebEngine") << why.toStdString();
    }
}

TEST(AppDataDir, EnsureCreatesParentsAndReportsFailure)
{
    QTemporaryDir tmp;
    ASSERT_TRUE(tmp.isValid());
    const QString nested = tmp.filePath(QStringLiteral("a/b/Ombrisca"));
    {
        // Lives in its own block so that this setting ends before the failing path is set further
        // down.
        const ScopedEnv dataDir("OMBRISCA_DATA_DIR", nested);
        EXPECT_EQ(ensureAppDataDir(), nested);
        EXPECT_TRUE(QFileInfo(nested).isDir());
        EXPECT_EQ(ensureAppDataDir(), nested); // already there is fine
        // The mask keeps the read, write and execute bits of owner, user, group and other. Qt
        // reports the owner's rights a second time as the current user's, so both sets are
        // expected, and any group or other bit breaks the equality.
        EXPECT_EQ(QFileInfo(nested).permissions() & 0x7777, QFileDevice::ReadOwner | QFileDevice::WriteOwner
                                                               | QFileDevice::ExeOwner | QFileDevice::ReadUser
                                                               | QFileDevice::WriteUser | QFileDevice::ExeUser)
            << "the owner's alone";
        // A folder an older version left open to all is closed again.
        ASSERT_TRUE(QFile::setPermissions(nested, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner
                                                      | QFileDevice::ReadOther | QFileDevice::ExeOther));
        // The folder exists by now, so this shows that permissions are corrected on every call and
        // not just at creation.
        ensureAppDataDir();
        EXPECT_FALSE(QFileInfo(nested).permissions() & QFileDevice::ReadOther);
    }

    // A regular file where a parent folder should be.
    const QString blocker = tmp.filePath(QStringLiteral("blocker"));
    // An ordinary file as parent makes creation fail for root as well, which a folder without
    // write permission would not.
    QFile file(blocker);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.close();
    const QString impossible = blocker + "/Ombrisca";
    const ScopedEnv dataDir("OMBRISCA_DATA_DIR", impossible);
    try {
        ensureAppDataDir();
        // Reached when nothing was thrown; without it a silent success would pass the test.
        ADD_FAILURE() << "expected std::runtime_error";
    } catch (const std::runtime_error &error) {
        // The message has to name the folder that could not be made.
        EXPECT_NE(QString::fromUtf8(error.what()).indexOf(impossible), -1) << error.what();
    }
}

// An offset that is no whole decimal number, or that leads outside 1 to 65535, leaves the base
// port unchanged; it is not clamped. From 8080, 57455 gives 65535 but 57456 would give 65536, so
// 8080 stays. Likewise -8079 gives 1, while -8080 would give 0 and is ignored.
TEST(PortOffset, ParsesWholeNumbersAndKeepsThePortInRange)
{
    const struct
    {
        quint16 base;
        std::optional<QString> offset;
        quint16 expected;
    } cases[] = {
        {8080, unset, 8080},
        {8080, QStringLiteral(""), 8080},
        {8080, QStringLiteral("10"), 8090},
        {8080, QStringLiteral("+5"), 8085},
        {8080, QStringLiteral("-80"), 8000},
        {8080, QStringLiteral("0"), 8080},
        {8080, QStringLiteral("abc"), 8080},
        {8080, QStringLiteral("1.5"), 8080},
        {8080, QStringLiteral("0x10"), 8080},
        {8080, QStringLiteral("10abc"), 8080},
        {8080, QStringLiteral("99999999999999999999999"), 8080},
        {8080, QStringLiteral("57455"), 65535},
        {8080, QStringLiteral("57456"), 8080},
        {8080, QStringLiteral("-8079"), 1},
        {8080, QStringLiteral("-8080"), 8080},
        {65535, QStringLiteral("1"), 65535},
    };

    for (const auto &c : cases) {
        const ScopedEnv offset("OMBRISCA_PORT_OFFSET", c.offset);
        EXPECT_EQ(portWithOffset(c.base), c.expected)
            << c.base << " + " << describe(c.offset).toStdString();
    }
}
