// The helper client against the real helpers built beside the program.

#include "core/base/log_service.h"
#include "core/thumbs/shell_thumbnail.h"
#include "support/test_support.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace ombrisca;
using ombrisca::test::await;
using ombrisca::thumbs::ShellThumbnail;

namespace {

QString appDir()
{
    // The path comes from the test executable's own place, not the working folder: a test binary
    // in /b/tests gives /b/app. absolutePath also removes the ".." step.
    return QDir(QCoreApplication::applicationDirPath() + QStringLiteral("/../app")).absolutePath();
}

// Blocks for up to 60 seconds and is true only when the program ended with exit code 0. A program
// that cannot be started also gives false, because waitForFinished fails. The output is filled in
// only on success.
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

// Asks ImageMagick's identify for the size as "width height", for example "200 400". A missing or
// unreadable picture gives an empty string, so a comparison fails with a plain mismatch.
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
        // Skipping from SetUp keeps the test body from running, so a build without the helpers
        // reports skipped tests and not failures.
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
    // The name ends in .jpg but the content is text, so the request goes to the picture helper and
    // fails on what the file holds.
    const QString text = dir.filePath(QStringLiteral("note.jpg"));
    QFile note(text);
    ASSERT_TRUE(note.open(QIODevice::WriteOnly));
    note.write("not a picture\n");
    // Closing flushes the text to disk before another process opens the file.
    note.close();

    ShellThumbnail shell(options);
    const QString bad = dir.filePath(QStringLiteral("bad.jpg"));
    EXPECT_FALSE(await(shell.generate(text, bad, 200)));
    EXPECT_FALSE(QFileInfo::exists(bad));
    EXPECT_TRUE(shell.helperRunning()) << "a file it cannot read does not end the helper";

    const QString thumb = folder + QStringLiteral("/miniatura è.jpg");
    // The source is 1000 × 2000 and 200 is the wanted width, so the height becomes 400. A limit on
    // the longer side would give 100 × 200.
    ASSERT_TRUE(await(shell.generate(portrait, thumb, 200)));
    EXPECT_EQ(dimensions(thumb), QStringLiteral("200 400"));

    const auto bytes = await(shell.generateBytes(portrait, 100));
    ASSERT_TRUE(bytes.has_value());
    // FF D8 is the marker that opens a JPEG stream.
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
    // A fresh client has no helper running yet, so the check at the end can tell whether the PDF
    // request started one.
    ShellThumbnail shell(options);
    const QString thumb = dir.filePath(QStringLiteral("doc.jpg"));
    ASSERT_TRUE(await(shell.generate(pdf, thumb, 200)));
    // 200 / 600 × 800 is 266.67, rounded up to 267.
    EXPECT_EQ(dimensions(thumb), QStringLiteral("200 267"));
    EXPECT_FALSE(shell.helperRunning()) << "PDFs never reach the picture helper";
}

} // namespace
