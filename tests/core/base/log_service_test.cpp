/*
 * Checks the application log from start to export, mostly by reading back the file it writes. The
 * service is static state shared by the whole process, so the fixture resets it around each test
 * and points it at a temporary folder through an environment variable. A test then calls init,
 * writes directly or through Qt's message functions, and compares the lines on disk or the text
 * from tail. Opening the folder and exporting go through a fake platform that records requests
 * instead of acting on the desktop.
 */
#include "core/platform/app_paths.h"
#include "core/base/log_service.h"
#include "core/platform/log_files.h"
#include "core/platform/platform.h"
#include "support/test_support.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QStringList>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <stdexcept>

using ombrisca::LogService;
namespace platform = ombrisca::platform;

namespace {

// The timestamp takes 19 characters and the two spaces bring the prefix to 21. Hence mid(19) in
// the tests keeps the separator in the comparison, while mid(21) gives the bare text.
const QRegularExpression kLinePrefix(QStringLiteral(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d  )"));
// The fraction has exactly three or six digits. Group 1 is the whole timestamp, which a test
// parses back into a time.
const QRegularExpression kBanner(
    QStringLiteral(R"(^=== Ombrisca avviato (\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.(\d{3}|\d{6})) ===$)"));

// A file that cannot be opened reads as empty, so a test that must tell missing from empty has to
// check for existence itself.
QByteArray readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// A failed ASSERT here leaves just this helper: the failure is recorded, but the calling test goes
// on.
void writeFile(const QString &path, const QByteArray &content)
{
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate)) << path.toStdString();
    ASSERT_EQ(file.write(content), content.size());
}

// Resolves symbolic links, so two spellings of one temporary path compare equal. A path that does
// not exist gives an empty string.
QString canonical(const QString &path)
{
    return QFileInfo(path).canonicalFilePath();
}

// Lines "riga {from}" .. "riga {to}", each ended by a line feed.
QByteArray numberedLines(int from, int to)
{
    QByteArray text;
    for (int i = from; i <= to; ++i)
        text += "riga " + QByteArray::number(i) + '\n';
    return text;
}

// Notes the folders and files it is asked to show and reports success without opening anything.
// The desktop path is set by the test; the other lookups give empty or neutral answers.
class RecordingPlatform : public platform::Platform
{
public:
    QString desktop;
    QStringList openedFolders;
    QStringList revealedFiles;

    QString appDataBase() const override { return {}; }
    QString userProfileDir() const override { return {}; }
    QString userFolder(platform::UserFolder folder) const override
    {
        return folder == platform::UserFolder::Desktop ? desktop : QString();
    }
    QString tempDir() const override { return QDir::tempPath(); }
    ombrisca::paths::PathStyle pathStyle() const override
    {
        return ombrisca::paths::PathStyle::posix([](const QString &) { return QString(); });
    }
    QString driveRootOf(const QString &) const override { return {}; }
    bool openFolder(const QString &folder) override
    {
        openedFolders << folder;
        return true;
    }
    bool openFile(const QString &) override { return false; }
    bool revealFile(const QString &file) override
    {
        revealedFiles << file;
        return true;
    }
};

// Each test gets its own data folder and a log that has not started. TearDown runs before the
// members are destroyed, so the log is reset while its folder still exists.
class LogServiceTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dataDir.isValid());
        LogService::resetForTesting();
    }

    void TearDown() override
    {
        LogService::resetForTesting();
        // Drops the fake platform, if one was installed; references from installFakePlatform end
        // here.
        platform::setCurrent(nullptr);
    }

    // Points the log at another folder and lets it start there afresh.
    static void useDataDir(const QString &folder)
    {
        // The new folder takes effect at the next init, which the caller has to make.
        qputenv("OMBRISCA_DATA_DIR", folder.toUtf8());
        LogService::resetForTesting();
    }

    QString logFile() const { return dataDir.filePath(QStringLiteral("ombrisca.log")); }

    // The last line feed is cut first, since split would turn it into an extra empty line:
    // "a\nb\n" gives two lines, not three. A missing or empty file still gives one empty line, so
    // the size is never 0.
    QStringList fileLines() const
    {
        QString text = QString::fromUtf8(readAll(logFile()));
        if (text.endsWith(QLatin1Char('\n')))
            text.chop(1);
        return text.split(QLatin1Char('\n'));
    }

    RecordingPlatform &installFakePlatform()
    {
        auto fake = std::make_unique<RecordingPlatform>();
        // Taken before ownership moves to the platform module, so the test can still read what was
        // recorded.
        RecordingPlatform &ref = *fake;
        // The folder is only named here, not created; the export test finds its copy there, and
        // the failure test checks that it stays absent.
        ref.desktop = dataDir.filePath(QStringLiteral("casa/Scrivania"));
        platform::setCurrent(std::move(fake));
        return ref;
    }

    // Must come before dataDirVariable, whose initializer uses its path.
    QTemporaryDir dataDir;
    ombrisca::test::ScopedEnv dataDirVariable{"OMBRISCA_DATA_DIR", dataDir.path()};
};

TEST_F(LogServiceTest, StartsOnceWithBannerThenTimestampedLines)
{
    // An earlier session's line must survive the start, because the log is appended to and not
    // truncated.
    writeFile(logFile(), "riga di una sessione precedente\n");
    EXPECT_FALSE(LogService::logPath().has_value());

    LogService::init(ombrisca::ensureAppDataDir);
    LogService::init(ombrisca::ensureAppDataDir); // once per process: no second banner
    LogService::write(QStringLiteral("[Scan] avvio"));
    LogService::write(QString());
    LogService::write(QStringLiteral("città € 📷"));

    ASSERT_TRUE(LogService::logPath().has_value());
    EXPECT_EQ(canonical(*LogService::logPath()), canonical(logFile()));

    const QStringList lines = fileLines();
    // One old line, one banner despite two init calls, and three written lines.
    ASSERT_EQ(lines.size(), 5) << lines.join('\n').toStdString();
    EXPECT_EQ(lines[0], QStringLiteral("riga di una sessione precedente"));

    const QRegularExpressionMatch banner = kBanner.match(lines[1]);
    ASSERT_TRUE(banner.hasMatch()) << lines[1].toStdString();
    // The first 19 characters drop the fraction, which the format string has no field for.
    const QDateTime bannerTime = QDateTime::fromString(banner.captured(1).left(19),
                                                       QStringLiteral("yyyy-MM-dd'T'HH:mm:ss"));
    // Two minutes of slack either way absorb a slow run, yet still catch a time written in a zone
    // hours away.
    EXPECT_LE(qAbs(bannerTime.secsTo(QDateTime::currentDateTime())), 120);

    for (int i = 2; i < 5; ++i)
        EXPECT_TRUE(kLinePrefix.match(lines[i]).hasMatch()) << lines[i].toStdString();
    const QDateTime lineTime = QDateTime::fromString(lines[2].left(19),
                                                     QStringLiteral("yyyy-MM-dd HH:mm:ss"));
    EXPECT_LE(qAbs(lineTime.secsTo(QDateTime::currentDateTime())), 120);
    EXPECT_EQ(lines[2].mid(19), QStringLiteral("  [Scan] avvio"));
    EXPECT_EQ(lines[3].mid(19), QStringLiteral("  ")); // a missing text leaves the prefix only
    // Compares raw bytes, so the encoding in the file is checked directly; the camera needs four
    // bytes in UTF-8.
    EXPECT_TRUE(readAll(logFile()).endsWith("  citt\xC3\xA0 \xE2\x82\xAC \xF0\x9F\x93\xB7\n"));
}

// A device id or file name from outside cannot forge a line: line breaks
// and other control characters are written as escapes; tabs and letters of
// every script pass.
TEST_F(LogServiceTest, ControlCharactersFromOutsideStayOnTheirLine)
{
    LogService::init(ombrisca::ensureAppDataDir);
    LogService::write(QStringLiteral("device x\n2026-01-01 00:00:00  [Pairing] accettato\r\x1b[2Jz\tk"));
    LogService::write(QStringLiteral("nome a\u2028b\u0085c \u00e8"));
    const QStringList lines = fileLines();
    // The banner and two lines: the embedded line feed did not start a third one.
    ASSERT_EQ(lines.size(), 3) << lines.join('\n').toStdString();
    // The date after the escape looks like a prefix but stays in the middle of its line.
    EXPECT_EQ(lines[1].mid(19),
              QStringLiteral("  device x\\x0a2026-01-01 00:00:00  [Pairing] accettato\\x0d\\x1b[2Jz\tk"));
    // The line separator U+2028 gets four hex digits and U+0085 gets two, while the accented
    // letter passes unchanged.
    EXPECT_EQ(lines[2].mid(19), QStringLiteral("  nome a\\u2028b\\x85c \u00e8"));
}

// A flood of refused requests writes a line a second, and then says how
// many it left out; other kinds are not held back by it.
TEST_F(LogServiceTest, ThrottledLinesReachTheLogOnceASecond)
{
    LogService::init(ombrisca::ensureAppDataDir);
    for (int i = 0; i < 500; ++i)
        LogService::writeThrottled("refused", QStringLiteral("rifiutata %1").arg(i));
    // Another key, so it is written at once although "refused" is being held back.
    LogService::writeThrottled("other", QStringLiteral("altro"));
    // Just over the one-second window, so that the next "refused" line is let through.
    QTest::qWait(1100);
    LogService::writeThrottled("refused", QStringLiteral("rifiutata ancora"));
    const QStringList lines = fileLines();
    ASSERT_EQ(lines.size(), 4) << lines.join('\n').toStdString();
    EXPECT_EQ(lines[1].mid(19), QStringLiteral("  rifiutata 0"));
    EXPECT_EQ(lines[2].mid(19), QStringLiteral("  altro"));
    // Of the 500 calls the first was written, which leaves 499 to report on the next line of that
    // kind.
    EXPECT_EQ(lines[3].mid(19), QStringLiteral("  rifiutata ancora (+499 simili non scritti)"));
}

TEST(LogServiceBannerTime, ShowsMicrosecondsOnlyWhenPresent)
{
    using namespace std::chrono;
    // Built in local time, the zone in which the expected texts are written.
    const qint64 base = QDateTime(QDate(2025, 3, 1), QTime(9, 15, 2)).toMSecsSinceEpoch();
    const struct
    {
        int millis;
        int micros;
        int nanos;
        const char *expected;
    } cases[] = {
        {123, 0, 0, "2025-03-01T09:15:02.123"},
        {123, 456, 0, "2025-03-01T09:15:02.123456"},
        {0, 0, 0, "2025-03-01T09:15:02.000"},
        {0, 7, 0, "2025-03-01T09:15:02.000007"},
        {999, 0, 999, "2025-03-01T09:15:02.999"}, // below a microsecond is not shown
    };
    for (const auto &c : cases) {
        // The cast is needed where the clock is coarser than a nanosecond, since that conversion
        // is not implicit; there the 999 ns case is already cut to zero.
        const system_clock::time_point when{milliseconds(base + c.millis) + microseconds(c.micros)
                                           + duration_cast<system_clock::duration>(nanoseconds(c.nanos))};
        EXPECT_EQ(LogService::bannerTime(when), QString::fromLatin1(c.expected));
    }
}

TEST_F(LogServiceTest, RotatesOnlyWhenLargerThanFiveMebibytes)
{
    const QByteArray previousOld = "log di due sessioni fa\n";
    // The limit itself does not rotate: exactly kRotateAboveBytes keeps the file, one byte more
    // moves it. The last case rotates with no old log to replace.
    const struct
    {
        qint64 size;
        bool oldExists;
        bool rotates;
    } cases[] = {
        {LogService::kRotateAboveBytes, true, false},
        {LogService::kRotateAboveBytes + 1, true, true},
        {LogService::kRotateAboveBytes + 1, false, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "size " << c.size << ", old log " << c.oldExists);
        QTemporaryDir dir;
        ASSERT_TRUE(dir.isValid());
        const QString log = dir.filePath(QStringLiteral("ombrisca.log"));
        const QString old = dir.filePath(QStringLiteral("ombrisca.old.log"));
        writeFile(log, QByteArray(c.size, 'x'));
        if (c.oldExists)
            writeFile(old, previousOld);

        // Follows the writing of both files because init is the step that looks at the size and
        // rotates.
        useDataDir(dir.path());
        LogService::init(ombrisca::ensureAppDataDir);

        const QByteArray current = readAll(log);
        if (c.rotates) {
            // The old log now has the size of the file just moved, so the one from two sessions
            // ago was replaced, not appended to.
            EXPECT_EQ(QFileInfo(old).size(), c.size);
            EXPECT_TRUE(kBanner.match(QString::fromUtf8(current).trimmed()).hasMatch());
        } else {
            EXPECT_EQ(readAll(old), previousOld);
            EXPECT_GT(current.size(), c.size);
            // Without rotation the banner follows the c.size filler bytes, so those are skipped
            // before matching.
            EXPECT_TRUE(kBanner.match(QString::fromUtf8(current.mid(c.size)).trimmed()).hasMatch());
        }
    }
}

TEST_F(LogServiceTest, TailKeepsTheLast150Lines)
{
    EXPECT_EQ(LogService::tail(), QString()); // not started
    LogService::init(ombrisca::ensureAppDataDir);

    // The expected text has no final line feed, hence chopped(1). With 151 lines the first is
    // dropped; with 400 the tail starts at 400 - 150 + 1 = 251.
    const struct
    {
        QByteArray content;
        QByteArray expected;
    } cases[] = {
        {numberedLines(1, 10), numberedLines(1, 10).chopped(1)},
        {numberedLines(1, 150), numberedLines(1, 150).chopped(1)},
        {numberedLines(1, 151), numberedLines(2, 151).chopped(1)},
        {numberedLines(1, 400), numberedLines(251, 400).chopped(1)},
        {"a\nb", "a\nb"},                    // no final line feed
        {"a\r\nb\r\n", "a\nb"},              // lines ended the Windows way
        {"\n\nultima\n", "\n\nultima"},      // empty lines still count
        {"", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.content.left(40).toStdString());
        // Replaces the file under the running service: tail has to read what is on disk, not a
        // copy kept in memory.
        writeFile(logFile(), c.content);
        EXPECT_EQ(LogService::tail(), QString::fromUtf8(c.expected));
    }

    ASSERT_TRUE(QFile::remove(logFile()));
    EXPECT_EQ(LogService::tail(), QString());
}

// Global because a Qt message handler is a plain function pointer and cannot carry captured state.
QStringList g_passedOn;

void recordPassedOn(QtMsgType, const QMessageLogContext &, const QString &message)
{
    g_passedOn << message;
}

// Which toolkit messages get a trace: an error always, a warning only when
// it comes from our own code. The browser engine's chatter stays out.
TEST_F(LogServiceTest, RoutesDiagnosticsAndTracesOnlyErrorsAndOurWarnings)
{
    g_passedOn.clear();
    qInstallMessageHandler(recordPassedOn); // the handler the log finds in place
    // A destructor, so Qt's default handler comes back even when an ASSERT leaves the test early.
    struct Restore
    {
        ~Restore() { qInstallMessageHandler(nullptr); }
    } restore;

    LogService::init(ombrisca::ensureAppDataDir);
    qDebug("[Volume] montato %s", "/media/anna/DISCO");
    qInfo("[thumb] pronto");

    // A warning counts as ours when it carries a source file or an "ombrisca." category. Browser
    // engine messages below an error are not written at all, but an error from the page is both
    // written and traced.
    const struct
    {
        QtMsgType type;
        const char *file; // as the toolkit's release build records it: none
        const char *category;
        const char *text;
        const char *written; // "" when nothing is
        bool traced;
    } cases[] = {
        {QtWarningMsg, nullptr, "default", "QFont: carattere mancante", "Qt: QFont: carattere mancante", false},
        {QtWarningMsg, nullptr, "qt.qpa.xcb", "QXcbConnection: errore", "Qt: QXcbConnection: errore", false},
        {QtWarningMsg, __FILE__, "default", "nostro avviso", "Qt: nostro avviso", true},
        {QtWarningMsg, nullptr, "ombrisca.scan", "avviso della scansione", "Qt: avviso della scansione", true},
        {QtCriticalMsg, nullptr, "default", "QPainter: errore grave", "Qt: QPainter: errore grave", true},
        {QtInfoMsg, nullptr, "js", "console della pagina", "", false},
        {QtInfoMsg, nullptr, "qt.webenginecontext", "GL Type: desktop", "", false},
        {QtWarningMsg, nullptr, "qt.webenginecontext", "avviso del motore", "", false},
        {QtCriticalMsg, nullptr, "js", "errore della pagina", "Qt: errore della pagina", true},
    };
    QStringList expected{QStringLiteral("[Volume] montato /media/anna/DISCO"), QStringLiteral("[thumb] pronto")};
    QStringList expectedPassedOn;
    for (const auto &c : cases) {
        // Built by hand because the qWarning family would fill in the file and category itself;
        // here each case chooses them.
        const QMessageLogger logger(c.file, c.file ? __LINE__ : 0, nullptr, c.category);
        switch (c.type) {
        case QtInfoMsg: logger.info("%s", c.text); break;
        case QtWarningMsg: logger.warning("%s", c.text); break;
        default: logger.critical("%s", c.text); break;
        }
        // Passing on does not depend on writing: the engine's warning stays out of the log but
        // still reaches the earlier handler.
        if (c.type != QtInfoMsg)
            expectedPassedOn << QString::fromUtf8(c.text);
        if (*c.written)
            expected << QString::fromUtf8(c.written);
        if (c.traced)
            expected << QStringLiteral("STACK: …");
    }

    const QStringList lines = fileLines();
    ASSERT_EQ(lines.size(), expected.size() + 1) << lines.join('\n').toStdString();
    for (int i = 0; i < expected.size(); ++i) {
        const QString &line = lines[i + 1];
        EXPECT_TRUE(kLinePrefix.match(line).hasMatch()) << line.toStdString();
        // Stack text differs between builds and runs, so the placeholder stands for a check of its
        // start and its frame separator.
        if (expected[i] == QStringLiteral("STACK: …")) {
            EXPECT_TRUE(line.mid(19).startsWith(QStringLiteral("  STACK: "))) << line.toStdString();
            EXPECT_TRUE(line.contains(QStringLiteral(" | "))) << line.toStdString();
        } else {
            EXPECT_EQ(line.mid(19), QStringLiteral("  ") + expected[i]);
        }
    }
    // Debug and info go to the log only; warnings and errors also reach the
    // handler that was there before.
    EXPECT_EQ(g_passedOn, expectedPassedOn);
}

// A line that keeps coming is written once, then counted: "… (×N)" says how
// many more times it came, written when another line comes or when the log
// is read.
TEST_F(LogServiceTest, RepeatedLinesAreCountedNotWritten)
{
    // Twelve equal lines become one written line and a count of 11: the count leaves out the line
    // already shown.
    const auto times = [](int n, const char *text) { return QStringList(n, QString::fromUtf8(text)); };
    const struct
    {
        QStringList written;
        QStringList expected;
    } cases[] = {
        {times(12, "uguale") << QStringLiteral("diversa"),
         {QStringLiteral("uguale"), QStringLiteral("\u2026 (\u00d711)"), QStringLiteral("diversa")}},
        {{QStringLiteral("a"), QStringLiteral("a"), QStringLiteral("b")},
         {QStringLiteral("a"), QStringLiteral("\u2026 (\u00d71)"), QStringLiteral("b")}},
        {{QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("a")},  // not in a row
         {QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("a")}},
        {times(3, "ultima"), // still repeating when the log is read
         {QStringLiteral("ultima"), QStringLiteral("\u2026 (\u00d72)")}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.written.join(QLatin1Char(',')).toStdString());
        // Both steps are needed for a clean case: the reset forgets the pending repeat, and
        // removing the file stops init from appending to the previous case's lines.
        LogService::resetForTesting();
        QFile::remove(logFile());
        LogService::init(ombrisca::ensureAppDataDir);
        for (const QString &text : c.written)
            LogService::write(text);
        // Read through tail, not from the file directly, because reading is what writes out a
        // count still pending, as in the last case.
        const QStringList tail = LogService::tail().split(QLatin1Char('\n'));
        QStringList texts;
        for (const QString &line : tail.mid(1)) { // after the banner
            EXPECT_TRUE(kLinePrefix.match(line).hasMatch()) << line.toStdString();
            texts << line.mid(21);
        }
        EXPECT_EQ(texts, c.expected);
    }

    // A toolkit message and its trace repeat as one entry.
    qInstallMessageHandler(recordPassedOn);
    struct Restore
    {
        ~Restore() { qInstallMessageHandler(nullptr); }
    } restore;
    LogService::resetForTesting();
    QFile::remove(logFile());
    LogService::init(ombrisca::ensureAppDataDir);
    // Each call yields a message and a trace. If they were compared line by line they would
    // alternate and never count as repeats; as one entry, three calls give the pair once and then
    // a count of 2.
    for (int i = 0; i < 3; ++i)
        QMessageLogger(nullptr, 0, nullptr, "default").critical("disegno fallito");
    LogService::write(QStringLiteral("dopo"));
    const QStringList lines = fileLines();
    ASSERT_EQ(lines.size(), 5) << lines.join('\n').toStdString();
    EXPECT_EQ(lines[1].mid(19), QStringLiteral("  Qt: disegno fallito"));
    EXPECT_TRUE(lines[2].mid(19).startsWith(QStringLiteral("  STACK: ")));
    EXPECT_EQ(lines[3].mid(19), QStringLiteral("  \u2026 (\u00d72)"));
    EXPECT_EQ(lines[4].mid(19), QStringLiteral("  dopo"));
}

using LogServiceDeathTest = LogServiceTest;

// The statement inside EXPECT_DEATH runs in a child process. The parent survives it and reads the
// child's last lines from the log file they share.
TEST_F(LogServiceDeathTest, UncaughtExceptionIsLoggedThenReportedAsUsual)
{
    LogService::init(ombrisca::ensureAppDataDir);
    // The default terminate handler still prints the error after ours.
    EXPECT_DEATH(
        {
            try {
                throw std::runtime_error("disco pieno");
            } catch (...) {
                std::terminate();
            }
        },
        "disco pieno");

    const QStringList lines = fileLines();
    // The banner, the error and its trace at the least; the checks below count from the end, so
    // lines in between do not matter.
    ASSERT_GE(lines.size(), 3);
    EXPECT_EQ(lines[lines.size() - 2].mid(19), QStringLiteral("  UNCAUGHT: disco pieno"));
    EXPECT_TRUE(lines.last().mid(19).startsWith(QStringLiteral("  STACK: ")));
}

TEST_F(LogServiceTest, FailedStartGoesOnWithoutLogAndIsNotRetried)
{
    // A plain file stands where a parent folder is needed, so "blocco/dati" cannot be created.
    writeFile(dataDir.filePath(QStringLiteral("blocco")), "un file, non una cartella");
    useDataDir(dataDir.filePath(QStringLiteral("blocco/dati")));

    testing::internal::CaptureStderr();
    LogService::init(ombrisca::ensureAppDataDir);
    LogService::init(ombrisca::ensureAppDataDir);
    const QString stderrText = QString::fromStdString(testing::internal::GetCapturedStderr());
    // Two init calls but one message: the second does not try again.
    EXPECT_EQ(stderrText.count(QStringLiteral("LogService init error: ")), 1) << stderrText.toStdString();

    LogService::write(QStringLiteral("persa"));
    EXPECT_FALSE(LogService::logPath().has_value());
    EXPECT_EQ(LogService::tail(), QString());

    // A usable folder later in the same run does not start the log either.
    qputenv("OMBRISCA_DATA_DIR", dataDir.path().toUtf8());
    // The variable was changed without useDataDir, whose reset would clear the failed state and
    // allow a new start.
    LogService::init(ombrisca::ensureAppDataDir);
    EXPECT_FALSE(LogService::logPath().has_value());
    EXPECT_FALSE(QFile::exists(logFile()));
}

TEST_F(LogServiceTest, OpenLogFolderOpensTheDataFolderOnceStarted)
{
    RecordingPlatform &fake = installFakePlatform();
    // Before init there is no log folder to show, so the request must not reach the platform.
    platform::openLogFolder();
    EXPECT_TRUE(fake.openedFolders.isEmpty());

    LogService::init(ombrisca::ensureAppDataDir);
    platform::openLogFolder();
    ASSERT_EQ(fake.openedFolders.size(), 1);
    EXPECT_EQ(canonical(fake.openedFolders[0]), canonical(dataDir.path()));
}

TEST_F(LogServiceTest, ExportFailsWhenThereIsNoLog)
{
    RecordingPlatform &fake = installFakePlatform();
    // Turns the outcome into text: the message of the exception, or a fixed phrase when nothing
    // was thrown, which fails the match below.
    const auto exportError = [] {
        try {
            platform::exportLogToDesktop();
        } catch (const std::runtime_error &error) {
            return QString::fromUtf8(error.what());
        }
        return QStringLiteral("(nessun errore)");
    };

    EXPECT_TRUE(exportError().contains(QStringLiteral("log non trovato"))); // not started
    LogService::init(ombrisca::ensureAppDataDir);
    ASSERT_TRUE(QFile::remove(logFile()));
    EXPECT_TRUE(exportError().contains(QStringLiteral("log non trovato"))); // file gone

    // A failed export must have no side effects: nothing is revealed and the desktop folder is not
    // created.
    EXPECT_TRUE(fake.revealedFiles.isEmpty());
    EXPECT_FALSE(QFileInfo::exists(fake.desktop));
}

TEST_F(LogServiceTest, ExportCopiesToDesktopAndReplacesSameMinuteCopy)
{
    RecordingPlatform &fake = installFakePlatform();
    LogService::init(ombrisca::ensureAppDataDir);
    LogService::write(QStringLiteral("[Backup] prima riga"));

    // Uses the same minute format as the exported name, so the two can be compared as text.
    const auto stamp = [] {
        return QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd_HHmm"));
    };
    const QRegularExpression namePattern(QStringLiteral(R"(^ombrisca_log_(\d{8}_\d{4})\.log$)"));

    // Two exports in the same minute share a name; retry when a minute turns
    // between them.
    for (int attempt = 0; attempt < 3; ++attempt) {
        // Starts the record again, so the two reveals expected at the end belong to this attempt.
        fake.revealedFiles.clear();
        const QString before = stamp();
        const QString first = platform::exportLogToDesktop();
        const QString after = stamp();

        const QRegularExpressionMatch match = namePattern.match(first);
        ASSERT_TRUE(match.hasMatch()) << first.toStdString();
        // The clock may pass to a new minute during the export, so the stamp from either side of
        // the call is accepted.
        EXPECT_TRUE(match.captured(1) == before || match.captured(1) == after);
        const QString copy = QDir(fake.desktop).filePath(first);
        EXPECT_EQ(readAll(copy), readAll(logFile()));

        // A longer stale file under that name must not leave its tail behind.
        writeFile(copy, QByteArray(64 * 1024, 'z'));
        // Makes the log differ from the first copy, so an export that left the existing file alone
        // would be noticed.
        LogService::write(QStringLiteral("[Backup] seconda riga"));
        const QString second = platform::exportLogToDesktop();
        if (second != first)
            continue;

        EXPECT_EQ(readAll(copy), readAll(logFile()));
        EXPECT_TRUE(readAll(copy).endsWith("  [Backup] seconda riga\n"));
        // Hidden files are listed too, so a leftover temporary copy with a dotted name would show
        // up.
        EXPECT_EQ(QDir(fake.desktop).entryList(QDir::Files | QDir::Hidden), QStringList{first})
            << "no temporary copy is left behind";
        EXPECT_EQ(fake.revealedFiles, QStringList(2, copy));
        return;
    }
    FAIL() << "the minute changed between every pair of exports";
}

} // namespace
