/*
 * Checks how the thumbnail cache turns a hash into a path, which files it accepts as thumbnails,
 * and how its version number rises after delayed raises and after clearing. The path and version
 * tests make a temporary profile first and then an Ombrisca core, because the cache folder lies in
 * that profile's data folder. The file test needs only static functions and a temporary folder.
 */
#include "core/lifecycle/ombrisca.h"
#include "core/thumbs/thumb_cache.h"
#include "support/test_support.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

using namespace ombrisca;
using ombrisca::thumbs::ThumbCache;

namespace {

// Makes the parent folders first, since cachePath does not make them. A failed ASSERT_TRUE leaves
// only this function; the calling test goes on with the failure recorded.
void writeBytes(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(bytes);
}

TEST(ThumbCache, PathsUseTheHashPrefixAndMakeNoFolder)
{
    test::TempProfile profile;
    Ombrisca core;
    ThumbCache &cache = core.thumbCache();
    const QString folder = QDir(profile.dataDir()).filePath(QStringLiteral("thumbnails"));
    EXPECT_EQ(cache.folder(), folder);

    // The first two characters of the hash name the subfolder. A hash too short for that, such as
    // "a", goes under "xx".
    EXPECT_EQ(cache.cachePath(QStringLiteral("0a1b2c")), folder + QStringLiteral("/0a/0a1b2c.jpg"));
    EXPECT_EQ(cache.cachePath(QStringLiteral("a")), folder + QStringLiteral("/xx/a.jpg"));
    // Only a path: asking makes no folder (the writer of a thumbnail does).
    EXPECT_FALSE(QFileInfo::exists(folder + QStringLiteral("/0a")));
    EXPECT_FALSE(QFileInfo::exists(folder + QStringLiteral("/xx")));

    // An empty hash, a slash or backslash and a double dot are refused by exception, so a hash
    // cannot lead to a path outside the cache folder.
    for (const char *bad : {"", "../x", "ab/cd", "ab\\cd", "a..b"})
        EXPECT_THROW(cache.cachePath(QString::fromLatin1(bad)), std::invalid_argument) << bad;
    EXPECT_EQ(ThumbCache::brokenMarkerPath(QStringLiteral("/t/ab/abc.jpg")), QStringLiteral("/t/ab/abc.jpg.broken"));
}

TEST(ThumbCache, UsableAndPresentFiles)
{
    QTemporaryDir dir;
    const QByteArray jpeg("\xFF\xD8", 2);
    // Usable means at least 500 bytes and a JPEG start: 2 + 497 = 499 bytes just misses, 2 + 498 =
    // 500 just passes, and 500 bytes opening with FF D9 fail. Present asks only for a file that is
    // not empty.
    const struct
    {
        const char *name;
        QByteArray bytes;
        bool usable;
        bool present;
    } cases[] = {
        {"499", jpeg + QByteArray(497, 'x'), false, true},
        {"500", jpeg + QByteArray(498, 'x'), true, true},
        {"500 not jpeg", QByteArray("\xFF\xD9", 2) + QByteArray(498, 'x'), false, true},
        {"empty", QByteArray(), false, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const QString path = dir.filePath(QString::fromLatin1(c.name));
        writeBytes(path, c.bytes);
        EXPECT_EQ(ThumbCache::isUsable(path), c.usable);
        EXPECT_EQ(ThumbCache::isPresent(path), c.present);
    }
    EXPECT_FALSE(ThumbCache::isUsable(dir.filePath(QStringLiteral("missing"))));
    EXPECT_FALSE(ThumbCache::isPresent(dir.filePath(QStringLiteral("missing"))));
}

TEST(ThumbCache, DelayedRaiseHappensOnceAndClearingRaisesAtOnce)
{
    test::TempProfile profile;
    Ombrisca core;
    core.onHostCreated();
    ThumbCache &cache = core.thumbCache();
    cache.setBumpDelayMs(100);

    for (int i = 0; i < 3; ++i)
        cache.bumpVersionDebounced();
    // The raise waits for the event loop, which has not run since the calls, so the version is
    // still 0.
    EXPECT_EQ(core.thumbCache().progress().cacheVersion(), 0);
    EXPECT_TRUE(QTest::qWaitFor([&]() { return core.thumbCache().progress().cacheVersion() == 1; }, 2000));
    // 250 ms is well past the 100 ms delay, so a second raise left over from the three calls would
    // show by now.
    QTest::qWait(250);
    EXPECT_EQ(core.thumbCache().progress().cacheVersion(), 1) << "three calls within the delay raise once";
    cache.bumpVersionDebounced();
    EXPECT_TRUE(QTest::qWaitFor([&]() { return core.thumbCache().progress().cacheVersion() == 2; }, 2000));

    writeBytes(cache.cachePath(QStringLiteral("abcdef")), "thumb");
    // Read before clearing, because the check below compares against this value and not a fixed
    // number.
    const int run = core.thumbCache().progress().visiblePinsRun();
    cache.clear();
    EXPECT_TRUE(QFileInfo(cache.folder()).isDir());
    EXPECT_TRUE(QDir(cache.folder()).isEmpty(QDir::AllEntries | QDir::NoDotAndDotDot));
    // Checked without running the event loop: clearing raises the version from 2 to 3 before it
    // returns.
    EXPECT_EQ(core.thumbCache().progress().cacheVersion(), 3);
    EXPECT_EQ(core.thumbCache().progress().visiblePinsRun(), run + 1);
    EXPECT_EQ(core.thumbCache().progress().statusText(), QStringLiteral("✓ Miniature cancellate — clicca Avvia per rigenerarle"));
    // Only a written thumbnail makes its subfolder again.
    EXPECT_FALSE(QFileInfo(QFileInfo(cache.cachePath(QStringLiteral("abcdef"))).path()).exists());
    // Ends what onHostCreated began while the core still exists; the core is destroyed when the
    // test's scope closes.
    core.onHostDestroyed();
}

} // namespace
