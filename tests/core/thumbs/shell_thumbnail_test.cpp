#include "core/platform/app_paths.h"
#include "core/base/log_service.h"
#include "core/thumbs/shell_thumbnail.h"
#include "support/test_support.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

using namespace ombrisca;
using ombrisca::test::await;
using ombrisca::thumbs::ShellThumbnail;

namespace {

// A stand-in helper speaking the line protocol, scripted by the source name:
// "fail…" gets FAIL, "hang…" gets no answer, "die…" ends the helper, "late…"
// is answered only after the next request; anything else gets OK. Every
// start is counted in a file beside the script.
const char *const kFakeHelper = R"sh(#!/bin/bash
echo start >> "$(dirname "$0")/starts"
held=""
while IFS=$'\t' read -r src dst size; do
  [ "$src" = EXIT ] && exit 0
  case "$(basename "$src")" in
    fail*) printf 'FAIL\t%s\tcannot\tread\n' "$dst" ;;
    hang*) ;;
    die*) exit 3 ;;
    late*) held="$dst" ;;
    *) printf 'OK\t%s\n' "$dst"
       if [ -n "$held" ]; then printf 'OK\t%s\n' "$held"; held=""; fi ;;
  esac
done
)sh";

class ShellThumbnailTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        LogService::resetForTesting();
        LogService::init(ensureAppDataDir);
        helper = writeScript(QStringLiteral("helper.sh"), kFakeHelper);
        // A PDF helper that writes its destination: proof the PDF went there.
        pdfHelper = writeScript(QStringLiteral("pdf.sh"), "#!/bin/bash\nprintf 'pdf' > \"$2\"\n");
    }
    void TearDown() override { LogService::resetForTesting(); }

    QString writeScript(const QString &name, const QByteArray &text)
    {
        return test::writeExecutable(dir.filePath(name), text);
    }
    int starts() const
    {
        QFile file(dir.filePath(QStringLiteral("starts")));
        return file.open(QIODevice::ReadOnly) ? int(file.readAll().count('\n')) : 0;
    }
    QString dest(const QString &name) const { return dir.filePath(name + QStringLiteral(".jpg")); }

    test::TempProfile profile;
    QTemporaryDir dir;
    QString helper;
    QString pdfHelper;
};

TEST_F(ShellThumbnailTest, RepliesReachTheirCallersInAnyOrderFromOneHelper)
{
    ShellThumbnail shell({helper, pdfHelper, 5000});
    // "late" is answered after "b": each caller still gets its own reply.
    auto late = shell.generate(QStringLiteral("/p/late.jpg"), dest(QStringLiteral("late")), 200);
    auto failing = shell.generate(QStringLiteral("/p/fail.txt"), dest(QStringLiteral("fail")), 200);
    auto next = shell.generate(QStringLiteral("/p/b.jpg"), dest(QStringLiteral("b")), 200);
    EXPECT_FALSE(await(std::move(failing)));
    EXPECT_TRUE(await(std::move(next)));
    EXPECT_TRUE(await(std::move(late)));
    EXPECT_EQ(starts(), 1) << "a burst of first requests starts one helper";
    EXPECT_TRUE(shell.helperRunning());

    // PDFs, whatever the case of their extension, go to the PDF helper.
    EXPECT_TRUE(await(shell.generate(QStringLiteral("/p/doc.PDF"), dest(QStringLiteral("doc")), 200)));
    QFile written(dest(QStringLiteral("doc")));
    ASSERT_TRUE(written.open(QIODevice::ReadOnly));
    EXPECT_EQ(written.readAll(), QByteArray("pdf"));
    EXPECT_EQ(starts(), 1);
}

TEST_F(ShellThumbnailTest, AHelperThatEndsOrHangsIsReplacedByTheNextRequest)
{
    ShellThumbnail shell({helper, pdfHelper, 300});
    // Two requests wait when the helper ends: both are answered, false.
    auto waiting = shell.generate(QStringLiteral("/p/hang.jpg"), dest(QStringLiteral("h1")), 200);
    auto dying = shell.generate(QStringLiteral("/p/die.jpg"), dest(QStringLiteral("d1")), 200);
    EXPECT_FALSE(await(std::move(dying)));
    EXPECT_FALSE(await(std::move(waiting)));
    EXPECT_FALSE(shell.helperRunning());
    EXPECT_TRUE(await(shell.generate(QStringLiteral("/p/ok.jpg"), dest(QStringLiteral("ok")), 200)));
    EXPECT_EQ(starts(), 2);

    // No answer within the time limit: false, the helper is killed, and the
    // next request starts a new one.
    EXPECT_FALSE(await(shell.generate(QStringLiteral("/p/hang.jpg"), dest(QStringLiteral("h2")), 200)));
    EXPECT_FALSE(shell.helperRunning());
    EXPECT_TRUE(LogService::tail().contains(QStringLiteral("[ShellThumbnail] TIMEOUT h2.jpg — riavvio helper")))
        << LogService::tail().toStdString();
    EXPECT_TRUE(await(shell.generate(QStringLiteral("/p/ok2.jpg"), dest(QStringLiteral("ok2")), 200)));
    EXPECT_EQ(starts(), 3);
}

TEST_F(ShellThumbnailTest, MissingHelpersAnswerFalseAtOnce)
{
    ShellThumbnail shell({dir.filePath(QStringLiteral("nothing")), dir.filePath(QStringLiteral("nopdf")), 5000});
    EXPECT_FALSE(await(shell.generate(QStringLiteral("/p/a.jpg"), dest(QStringLiteral("a")), 200)));
    EXPECT_FALSE(await(shell.generate(QStringLiteral("/p/a.pdf"), dest(QStringLiteral("a")), 200)));
    EXPECT_FALSE(await(shell.generateBytes(QStringLiteral("/p/a.jpg"), 200)).has_value());
}

// The same scripted helper as the PDF helper in its serving mode: it refuses
// to run without --serve and counts its starts in a folder of its own.
class ShellThumbnailPdfServeTest : public ShellThumbnailTest
{
protected:
    void SetUp() override
    {
        ShellThumbnailTest::SetUp();
        ASSERT_TRUE(QDir(dir.path()).mkpath(QStringLiteral("pdf")));
        const QByteArray body = QByteArray(kFakeHelper).mid(QByteArray(kFakeHelper).indexOf('\n') + 1);
        servingPdf = writeScript(QStringLiteral("pdf/helper.sh"),
                                 "#!/bin/bash\n[ \"$1\" = --serve ] || exit 9\n" + body);
    }
    int pdfStarts() const
    {
        QFile file(dir.filePath(QStringLiteral("pdf/starts")));
        return file.open(QIODevice::ReadOnly) ? int(file.readAll().count('\n')) : 0;
    }
    ShellThumbnail::Options serving(int timeoutMs) const { return {helper, servingPdf, timeoutMs, true}; }

    QString servingPdf;
};

TEST_F(ShellThumbnailPdfServeTest, PdfsShareOneHelperOfTheirOwn)
{
    ShellThumbnail shell(serving(5000));
    auto late = shell.generate(QStringLiteral("/p/late.pdf"), dest(QStringLiteral("late")), 200);
    auto failing = shell.generate(QStringLiteral("/p/fail.Pdf"), dest(QStringLiteral("fail")), 200);
    auto next = shell.generate(QStringLiteral("/p/b.PDF"), dest(QStringLiteral("b")), 200);
    EXPECT_FALSE(await(std::move(failing)));
    EXPECT_TRUE(await(std::move(next)));
    EXPECT_TRUE(await(std::move(late)));
    EXPECT_TRUE(await(shell.generate(QStringLiteral("/p/c.pdf"), dest(QStringLiteral("c")), 200)));
    EXPECT_EQ(pdfStarts(), 1) << "every PDF through one helper process";
    EXPECT_TRUE(shell.pdfHelperRunning());
    EXPECT_FALSE(shell.helperRunning()) << "PDFs never reach the picture helper";
    EXPECT_EQ(starts(), 0);

    EXPECT_TRUE(await(shell.generate(QStringLiteral("/p/a.jpg"), dest(QStringLiteral("a")), 200)));
    EXPECT_EQ(starts(), 1);
    EXPECT_EQ(pdfStarts(), 1) << "pictures never reach the PDF helper";
}

TEST_F(ShellThumbnailPdfServeTest, APdfHelperThatEndsOrHangsIsReplacedAndThePictureHelperKept)
{
    ShellThumbnail shell(serving(300));
    EXPECT_TRUE(await(shell.generate(QStringLiteral("/p/ok.jpg"), dest(QStringLiteral("pic")), 200)));

    struct Case
    {
        const char *source;
        const char *log; // expected in the log, or nothing
    };
    const Case cases[] = {
        {"/p/die.pdf", nullptr},
        {"/p/hang.pdf", "[ShellThumbnail] PDF TIMEOUT hang.jpg — riavvio helper"},
    };
    int expectedStarts = 1;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.source);
        EXPECT_FALSE(await(shell.generate(QString::fromUtf8(c.source), dest(QStringLiteral("hang")), 200)));
        EXPECT_FALSE(shell.pdfHelperRunning());
        if (c.log)
            EXPECT_TRUE(LogService::tail().contains(QString::fromUtf8(c.log))) << LogService::tail().toStdString();
        EXPECT_TRUE(await(shell.generate(QStringLiteral("/p/ok.pdf"), dest(QStringLiteral("ok")), 200)));
        EXPECT_EQ(pdfStarts(), ++expectedStarts) << "the next PDF starts a new helper";
    }
    EXPECT_TRUE(shell.helperRunning());
    EXPECT_EQ(starts(), 1) << "the picture helper outlives the PDF helper's ends";
}

} // namespace

namespace {

// The owner of a thumbnail service may go away the moment a request fails,
// as a closing program does: the failure must not be told from inside the
// helper process's own signal, or its code runs on after it is gone.
TEST(ShellThumbnailLife, DeletedWhenAHelperThatCannotStartIsAnswered)
{
    QTemporaryDir dir;
    // There, but not a program: the start itself fails.
    const QString helper = dir.filePath(QStringLiteral("not-a-program"));
    ASSERT_TRUE(test::writeFile(helper, QByteArrayLiteral("plain text")));
    ShellThumbnail::Options options;
    options.helperPath = helper;
    options.pdfHelperPath = options.helperPath;
    auto *service = new ShellThumbnail(options);
    bool answered = false;
    bool ok = true;
    auto run = [](ShellThumbnail *service, QString destination, bool *answered, bool *ok) -> QCoro::Task<> {
        *ok = co_await service->generate(QStringLiteral("/nonexistent/a.jpg"), destination, 200);
        delete service;
        *answered = true;
    };
    async::launch(run(service, dir.filePath(QStringLiteral("a.jpg")), &answered, &ok), QStringLiteral("test"));
    ASSERT_TRUE(QTest::qWaitFor([&answered]() { return answered; }, 5000));
    EXPECT_FALSE(ok);
    QTest::qWait(50); // whatever the process still had queued
}

} // namespace
