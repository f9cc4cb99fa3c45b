// The helper client against the real helpers built beside the program.

#include "core/base/log_service.h"
#include "core/thumbs/shell_thumbnail.h"
#include "support/test_support.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

#include <csignal>

#include <sys/types.h>
#include <unistd.h>

#include <gtest/gtest.h>

using namespace ombrisca;
using ombrisca::test::await;
using ombrisca::thumbs::ShellThumbnail;

namespace {

// The helpers are looked for in the app folder beside the folder this test program runs from.
QString appDir()
{
    return QDir(QCoreApplication::applicationDirPath() + QStringLiteral("/../app")).absolutePath();
}

// Runs a program to its end and returns false when it cannot start, takes longer than 60 seconds
// or exits with a code other than 0. `output` is filled only on success.
bool run(const QString &program, const QStringList &arguments, QByteArray *output = nullptr)
{
    QProcess process;
    process.start(program, arguments);
    if (!process.waitForFinished(60000) || process.exitCode() != 0)
        return false;
    if (output)
        *output = process.readAllStandardOutput();
    return true;
}

// Asks ImageMagick for "width height". A missing or unreadable picture gives an empty string, so
// comparing with "" also checks that no thumbnail was made.
QString dimensions(const QString &path)
{
    QByteArray out;
    return run(QStringLiteral("identify"), {QStringLiteral("-format"), QStringLiteral("%w %h"), path}, &out)
               ? QString::fromUtf8(out)
               : QString();
}

class HelpersTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        options = {appDir() + QStringLiteral("/ombrisca-thumb"), appDir() + QStringLiteral("/ombrisca-pdf"), 15000};
        // A skip in SetUp keeps the test body from running, so a build without the helpers reports
        // skipped tests instead of failures.
        if (!QFileInfo(options.helperPath).isExecutable())
            GTEST_SKIP() << "helpers not built beside the program";
    }
    QTemporaryDir dir;
    ShellThumbnail::Options options;
};

TEST_F(HelpersTest, PicturesAreMadeWidthFirstAndBadFilesCostOneRequest)
{
    // Accented letters and spaces travel both ways.
    const QString folder = dir.filePath(QStringLiteral("Fotò vacanze"));
    ASSERT_TRUE(QDir().mkpath(folder));
    const QString portrait = folder + QStringLiteral("/ritratto é.jpg");
    ASSERT_TRUE(run(QStringLiteral("convert"), {QStringLiteral("-size"), QStringLiteral("1000x2000"),
                                                 QStringLiteral("gradient:red-blue"), portrait}));
    const QString text = dir.filePath(QStringLiteral("note.jpg"));
    QFile note(text);
    ASSERT_TRUE(note.open(QIODevice::WriteOnly));
    note.write("not a picture\n");
    // Closed before the request, so the text has left QFile's buffer when the helper process opens
    // the file.
    note.close();

    ShellThumbnail shell(options);
    const QString bad = dir.filePath(QStringLiteral("bad.jpg"));
    EXPECT_FALSE(await(shell.generate(text, bad, 200)));
    EXPECT_FALSE(QFileInfo::exists(bad));
    EXPECT_TRUE(shell.helperRunning()) << "a file it cannot read does not end the helper";

    const QString thumb = folder + QStringLiteral("/miniatura è.jpg");
    ASSERT_TRUE(await(shell.generate(portrait, thumb, 200)));
    // The size asked for is the width: 1000 × 2000 at 200 gives 200 × 400, the height following
    // the proportions.
    EXPECT_EQ(dimensions(thumb), QStringLiteral("200 400"));

    const auto bytes = await(shell.generateBytes(portrait, 100));
    ASSERT_TRUE(bytes.has_value());
    // The two bytes a JPEG stream begins with.
    EXPECT_TRUE(bytes->startsWith("\xFF\xD8"));
}

TEST_F(HelpersTest, PdfFirstPageThroughThePdfHelper)
{
    // One 600 × 800 point page.
    const QString pdf = dir.filePath(QStringLiteral("Documento.PDF"));
    QFile file(pdf);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("%PDF-1.4\n1 0 obj << /Type /Catalog /Pages 2 0 R >> endobj\n"
               "2 0 obj << /Type /Pages /Kids [3 0 R] /Count 1 >> endobj\n"
               "3 0 obj << /Type /Page /Parent 2 0 R /MediaBox [0 0 600 800] >> endobj\n"
               "trailer << /Root 1 0 R >>\n%%EOF\n");
    file.close();
    ShellThumbnail shell(options);
    const QString thumb = dir.filePath(QStringLiteral("doc.jpg"));
    ASSERT_TRUE(await(shell.generate(pdf, thumb, 200)));
    // 800 × 200 / 600 is 266.7, rounded to 267.
    EXPECT_EQ(dimensions(thumb), QStringLiteral("200 267"));
    EXPECT_FALSE(shell.helperRunning()) << "PDFs never reach the picture helper";
}

// Process ids of this test's running children named `name`, from /proc.
QList<pid_t> childrenNamed(const QByteArray &name)
{
    QList<pid_t> found;
    for (const QString &entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        bool number = false;
        const pid_t pid = entry.toInt(&number);
        QFile stat(QStringLiteral("/proc/%1/stat").arg(entry));
        // Not a process folder, or the process ended since /proc was listed.
        if (!number || !stat.open(QIODevice::ReadOnly))
            continue;
        // "pid (comm) state ppid …", where comm may itself hold blanks.
        const QByteArray text = stat.readAll();
        // The first opening and the last closing bracket enclose the name even when it holds
        // brackets itself.
        const qsizetype open = text.indexOf('('), close = text.lastIndexOf(')');
        if (open < 0 || close < open)
            continue;
        // Skips the bracket and the blank after it. For "123 (a b) S 45" close is 8, so the rest
        // starts at 10 with the state S, then the parent's id 45.
        const QList<QByteArray> rest = text.mid(close + 2).split(' ');
        // State Z is a process that has ended but has not been waited for yet; it must not count
        // as running. The kernel cuts names to 15 characters, which leaves the 12 of
        // "ombrisca-pdf" whole.
        if (text.mid(open + 1, close - open - 1) == name && rest.size() > 1 && rest.at(0) != "Z"
            && rest.at(1).toInt() == ::getpid())
            found << pid;
    }
    return found;
}

// A one-page PDF of `width` × `height` points, or its first `cut` bytes.
QString writePdf(const QString &path, int width, int height, int cut = -1)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return {};
    const QByteArray text = "%PDF-1.4\n1 0 obj << /Type /Catalog /Pages 2 0 R >> endobj\n"
                            "2 0 obj << /Type /Pages /Kids [3 0 R] /Count 1 >> endobj\n"
                            "3 0 obj << /Type /Page /Parent 2 0 R /MediaBox [0 0 "
                            + QByteArray::number(width) + ' ' + QByteArray::number(height)
                            + "] >> endobj\ntrailer << /Root 1 0 R >>\n%%EOF\n";
    // The catalogue object ends at byte 58, so a cut of 60 keeps it but loses the pages, and a cut
    // of 0 makes an empty file. The file is closed, and so written out, when this function
    // returns.
    file.write(cut < 0 ? text : text.left(cut));
    return path;
}

TEST_F(HelpersTest, PdfsThroughOneServingPdfHelperThatOutlivesBrokenFilesAndComesBackWhenKilled)
{
    options.pdfHelperServes = true;
    ShellThumbnail shell(options);
    struct Case
    {
        const char *name;
        int width, height, cut; // cut >= 0: a broken file
        int size;
        const char *expected; // "" when it must fail
    };
    // Broken files stand between good ones, so that a good page has to come out of the same
    // process after a failure. Sizes are widths again: 800 × 400 at 120 gives 120 × 60, and 100 ×
    // 100 at 300 is enlarged.
    const Case cases[] = {
        {"tall.pdf", 600, 800, -1, 200, "200 267"},
        {"broken.pdf", 600, 800, 60, 200, ""},
        {"wide é.PDF", 800, 400, -1, 120, "120 60"},
        {"empty.pdf", 600, 800, 0, 100, ""},
        {"small.pdf", 100, 100, -1, 300, "300 300"},
    };
    pid_t helper = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const QString pdf = writePdf(dir.filePath(QString::fromUtf8(c.name)), c.width, c.height, c.cut);
        const QString thumb = dir.filePath(QString::fromUtf8(c.name) + QStringLiteral(".jpg"));
        const bool made = await(shell.generate(pdf, thumb, c.size));
        EXPECT_EQ(made, *c.expected != '\0');
        EXPECT_EQ(dimensions(thumb), QString::fromUtf8(c.expected));
        const QList<pid_t> running = childrenNamed("ombrisca-pdf");
        ASSERT_EQ(running.size(), 1) << "one PDF helper process";
        // The first case sets the process id that the later ones are compared with.
        if (helper == 0)
            helper = running.front();
        EXPECT_EQ(running.front(), helper) << "the same process, broken files or not";
    }
    EXPECT_FALSE(shell.helperRunning()) << "PDFs never reach the picture helper";

    // A helper that dies is replaced by the next request.
    ASSERT_EQ(::kill(helper, SIGKILL), 0);
    // The client learns of the death through Qt's event loop, so events are processed until it has
    // noticed, for about 5 seconds at most. A request sent sooner could still go to the dead
    // process.
    QElapsedTimer waited;
    waited.start();
    while (shell.pdfHelperRunning() && waited.elapsed() < 5000)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    EXPECT_FALSE(shell.pdfHelperRunning());
    const QString pdf = writePdf(dir.filePath(QStringLiteral("after.pdf")), 600, 800);
    const QString thumb = dir.filePath(QStringLiteral("after.jpg"));
    ASSERT_TRUE(await(shell.generate(pdf, thumb, 200)));
    EXPECT_EQ(dimensions(thumb), QStringLiteral("200 267"));
    const QList<pid_t> running = childrenNamed("ombrisca-pdf");
    ASSERT_EQ(running.size(), 1);
    EXPECT_NE(running.front(), helper);
}

} // namespace
