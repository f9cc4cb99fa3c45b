/*
 * Runs the external-tool helpers against small scripts written to a temporary folder, so that the
 * right outcome of each run is known beforehand. The first test takes runTool() through a normal
 * exit, a non-zero exit, a time limit, an output limit and a program that does not exist, and
 * reads the outcome from the fields of ToolRun. The second points PATH at the temporary folder and
 * checks what findTool() keeps between searches.
 */
#include "core/media/external_tool.h"
#include "support/test_support.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace ombrisca;
using ombrisca::test::await;

namespace {

QString writeScript(const QTemporaryDir &dir, const QString &name, const QByteArray &text)
{
    return test::writeExecutable(dir.filePath(name), text);
}

TEST(ExternalTool, RunsWithArgumentsCapturesOutputAndBoundsTimeAndSize)
{
    QTemporaryDir dir;
    // Arguments reach the program as they are: no shell sees them.
    const QString echo = writeScript(dir, QStringLiteral("echo.sh"),
                                     "#!/bin/bash\nprintf '%s|' \"$@\"\necho oops >&2\nexit ${EXIT_CODE:-0}\n");
    // printf repeats its format for each argument, so the bars show where one ends: "a b" has to
    // come back whole, not as "a|b|".
    const media::ToolRun plain =
        await(media::runTool(echo, {QStringLiteral("a b"), QStringLiteral("$(rm -rf x)"), QStringLiteral("é")}, 5000));
    EXPECT_TRUE(plain.ok());
    EXPECT_EQ(plain.output, QByteArray("a b|$(rm -rf x)|é|"));
    EXPECT_EQ(plain.errorOutput, QByteArray("oops\n"));

    const QString failing = writeScript(dir, QStringLiteral("fail.sh"), "#!/bin/bash\nexit 4\n");
    const media::ToolRun failed = await(media::runTool(failing, {}, 5000));
    EXPECT_TRUE(failed.started);
    EXPECT_EQ(failed.exitCode, 4);
    EXPECT_FALSE(failed.ok());

    // exec puts sleep in the place of bash. As a child of bash it could outlive it and hold the
    // output pipes open for 30 seconds.
    const QString slow = writeScript(dir, QStringLiteral("slow.sh"), "#!/bin/bash\nexec sleep 30\n");
    const media::ToolRun late = await(media::runTool(slow, {}, 200));
    EXPECT_TRUE(late.timedOut);
    EXPECT_FALSE(late.ok());

    const QString chatty = writeScript(dir, QStringLiteral("chatty.sh"), "#!/bin/bash\nexec head -c 1000000 /dev/zero\n");
    // A million bytes against a limit of 1000: the output has to come back empty, not cut to its
    // first 1000 bytes.
    const media::ToolRun big = await(media::runTool(chatty, {}, 5000, 1000));
    EXPECT_TRUE(big.outputTooLarge);
    EXPECT_TRUE(big.output.isEmpty());
    EXPECT_FALSE(big.ok());

    const media::ToolRun missing = await(media::runTool(dir.filePath(QStringLiteral("none")), {}, 5000));
    EXPECT_FALSE(missing.started);
    EXPECT_FALSE(missing.error.isEmpty());
}

TEST(ExternalTool, AToolPlacedLaterIsFoundByTheNextSearch)
{
    QTemporaryDir dir;
    test::ScopedEnv path("PATH", dir.path());
    // Drops what earlier searches in this process may have found. The call at the end does the
    // same for the deleted script.
    media::forgetToolsForTesting();
    const QString name = QStringLiteral("ombrisca-test-tool");
    // A miss must not be remembered, or the search after the script is written would fail too.
    EXPECT_FALSE(media::findTool(name).has_value());
    const QString tool = writeScript(dir, name, "#!/bin/sh\n");
    EXPECT_EQ(media::findTool(name), std::optional<QString>(tool));
    // Remembered: found even once it is gone.
    QFile::remove(tool);
    EXPECT_EQ(media::findTool(name), std::optional<QString>(tool));
    media::forgetToolsForTesting();
}

} // namespace
