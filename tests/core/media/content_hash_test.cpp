/*
 * Checks the content hash that identifies files by their head, tail and size. An independent
 * calculation supplies the expected value, and the in-memory, by-path, by-path-with-size and
 * combined EXIF entry points must all agree with it. Further tests pin down which bytes count on
 * either side of the whole-file limit and show that the size passed in decides what is read.
 * Sources that cannot be read in full must throw HashError rather than yield a hash.
 */
#include "core/media/content_hash.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <unistd.h>

#include "core/media/file_probe.h"
#include "media_fixtures.h"

using namespace ombrisca::media;
using ombrisca::test::media::runTool;
using ombrisca::test::media::randomBytes;
using ombrisca::test::media::writeFile;

namespace {

// The hash worked out independently of the code under test, from the bytes
// the phone protocol says are read.
QString expectedHash(const QByteArray &content)
{
    // Up to 131,072 bytes the whole content is used, above that only the first and last 65,536. A
    // file of 200,000 bytes thus gives 131,072 bytes of content plus the six digits of its size.
    const qsizetype n = content.size();
    QByteArray input = n > 131'072 ? content.first(65'536) + content.last(65'536) : content;
    input += QByteArray::number(n);
    // Twenty hex digits are the first 10 of the digest's 32 bytes.
    return QString::fromLatin1(QCryptographicHash::hash(input, QCryptographicHash::Sha256).toHex().left(20));
}

class ContentHash : public ::testing::Test
{
protected:
    // Writing to a name again replaces the earlier file, which the loops rely on. The check is
    // EXPECT and not ASSERT because a fatal assertion cannot be used in a function that returns a
    // value.
    QString put(const QString &name, const QByteArray &bytes)
    {
        const QString path = dir.filePath(name);
        EXPECT_TRUE(writeFile(path, bytes));
        return path;
    }
    QTemporaryDir dir;
};

} // namespace

TEST_F(ContentHash, KnownValuesAgreeAcrossEntryPoints)
{
    const struct
    {
        QByteArray content;
        const char *hash;
    } cases[] = {
        {QByteArray(), "5feceb66ffc86f38d952"}, // the single character "0"
        {QByteArrayLiteral("abc"), "851ca7a5e2d4bce908ce"}, // "abc3"
    };
    for (const auto &c : cases) {
        const QString path = put(QStringLiteral("known"), c.content);
        const QString expected = QString::fromLatin1(c.hash);
        SCOPED_TRACE(c.hash);
        EXPECT_EQ(quickHashBytes(c.content), expected);
        EXPECT_EQ(quickHashFilePath(path), expected);
        EXPECT_EQ(quickHash(path, c.content.size()), expected);
        EXPECT_EQ(hashAndExif(path, c.content.size(), true).hash, expected);
    }
}

TEST_F(ContentHash, EntryPointsAgreeAcrossSizes)
{
    // The sizes sit on and next to the block size of 65,536 and the whole-file limit of 131,072,
    // where a wrong comparison or an offset that is one out would show.
    const qsizetype sizes[] = {1, 65'535, 65'536, 131'071, 131'072, 131'073, 196'608, 1'000'003};
    for (const qsizetype size : sizes) {
        SCOPED_TRACE(size);
        const QByteArray content = randomBytes(size, quint32(size));
        const QString path = put(QStringLiteral("sized.bin"), content);
        const QString expected = expectedHash(content);
        // Guards the expectation itself, so that a faulty helper is noticed here.
        EXPECT_EQ(expected.size(), 20);
        EXPECT_EQ(quickHashBytes(content), expected);
        EXPECT_EQ(quickHashFilePath(path), expected);
        EXPECT_EQ(quickHash(path, size), expected);
        // Asking for EXIF as well must not change the hash, so both settings of the flag are
        // tried.
        EXPECT_EQ(hashAndExif(path, size, false).hash, expected);
        EXPECT_EQ(hashAndExif(path, size, true).hash, expected);
    }
}

// At 131,072 bytes every byte counts; one byte more and the byte at offset
// 65,536 falls between the head and the tail.
TEST_F(ContentHash, WholeFileLimitDecidesWhichBytesCount)
{
    const struct
    {
        qsizetype size;
        qsizetype changedOffset;
        bool hashChanges;
    } cases[] = {
        {131'072, 65'536, true},  {131'072, 0, true},      {131'072, 131'071, true},
        {131'073, 65'536, false}, {131'073, 65'535, true}, {131'073, 65'537, true},
        {131'073, 131'072, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(QStringLiteral("size %1, byte %2").arg(c.size).arg(c.changedOffset).toStdString());
        const QByteArray original = randomBytes(c.size, 7);
        QByteArray changed = original;
        // Inverting all the bits guarantees a different byte, whatever the random data held there.
        changed[c.changedOffset] = char(~changed[c.changedOffset]);
        const QString a = put(QStringLiteral("a.bin"), original);
        const QString b = put(QStringLiteral("b.bin"), changed);
        // Comparing the inequality with the flag covers both directions: hashes that must differ
        // and hashes that must stay equal.
        EXPECT_EQ(quickHashFilePath(a) != quickHashFilePath(b), c.hashChanges);
        EXPECT_EQ(quickHashBytes(original) != quickHashBytes(changed), c.hashChanges);
    }
}

TEST_F(ContentHash, LargeFilesAreKnownByHeadTailAndSize)
{
    const qsizetype tenMb = 10 * 1024 * 1024;
    const QByteArray original = randomBytes(tenMb, 10);
    QByteArray middleChanged = original;
    // Starts on the first byte after the head and stops before the tail, changing 2,528 bytes,
    // none of which is hashed.
    for (qsizetype i = 65'536; i < tenMb - 65'536; i += 4096)
        middleChanged[i] = char(~middleChanged[i]);
    QByteArray lastByteChanged = original;
    lastByteChanged[tenMb - 1] = char(~lastByteChanged[tenMb - 1]);

    const QString base = quickHashFilePath(put(QStringLiteral("original.mov"), original));
    // Equal on purpose: two large files that differ only in the middle count as the same, the
    // price of not reading them whole.
    EXPECT_EQ(quickHashFilePath(put(QStringLiteral("middle.mov"), middleChanged)), base);
    EXPECT_NE(quickHashFilePath(put(QStringLiteral("last.mov"), lastByteChanged)), base);

    // Same head and tail, one byte longer: only the size tells them apart.
    const QString zeros = quickHashFilePath(put(QStringLiteral("z1"), QByteArray(200'000, '\0')));
    EXPECT_NE(quickHashFilePath(put(QStringLiteral("z2"), QByteArray(200'001, '\0'))), zeros);
    EXPECT_NE(quickHashBytes(QByteArray(3, '\0')), quickHashBytes(QByteArray(4, '\0')));
}

// The size passed is the size hashed, and the file must still hold that many
// bytes: a file that shrank since it was listed fails rather than giving a
// partial hash.
TEST_F(ContentHash, SizeIsTheCallersAndAShrunkFileFails)
{
    const QByteArray content = randomBytes(300'000, 3);
    const QString path = put(QStringLiteral("clip.mp4"), content);
    // The tail is counted back from the size passed in, so it covers offsets 184,464 to 249,999
    // and not the real end of the file.
    EXPECT_EQ(quickHash(path, 250'000), expectedHash(content.first(250'000)));
    EXPECT_EQ(quickHash(path, 1'000), expectedHash(content.first(1'000)));

    // All are above the whole-file limit, so the head can still be read from the 100,000 bytes
    // left and it is the tail that fails. For 131,073 it would run from 65,537 to 131,072.
    const qint64 claimed[] = {300'001, 400'000, 131'073};
    QFile file(path);
    ASSERT_TRUE(file.resize(100'000));
    for (const qint64 size : claimed) {
        SCOPED_TRACE(size);
        EXPECT_THROW(quickHash(path, size), HashError);
        EXPECT_THROW(hashAndExif(path, size, true), HashError);
    }
    EXPECT_THROW(quickHash(path, 100'001), HashError); // whole-file read comes up short
    EXPECT_THROW(quickHash(path, -1), HashError);
    // This form takes the size from the file itself, so the shrunk file is simply a shorter file
    // with a hash of its own.
    EXPECT_EQ(quickHashFilePath(path), expectedHash(content.first(100'000)));
}

TEST_F(ContentHash, UnreadableSourcesFail)
{
    const QString missing = dir.filePath(QStringLiteral("missing.jpg"));
    const QString folder = dir.filePath(QStringLiteral("folder.jpg"));
    ASSERT_TRUE(QDir().mkpath(folder));
    // A FIFO would make a naive open wait for a writer forever.
    const QString fifo = dir.filePath(QStringLiteral("pipe.jpg"));
    ASSERT_TRUE(runTool(QStringLiteral("mkfifo"), {fifo}));

    for (const QString &path : {missing, folder, fifo}) {
        SCOPED_TRACE(path.toStdString());
        EXPECT_THROW(quickHashFilePath(path), HashError);
        EXPECT_THROW(quickHash(path, 10), HashError);
        EXPECT_THROW(hashAndExif(path, 10, true), HashError);
    }
#ifdef Q_OS_LINUX
    // Opens as a regular file, but reading its first page fails.
    EXPECT_THROW(quickHash(QStringLiteral("/proc/self/mem"), 100), HashError);
    // The first size is read whole and this one as head and tail, so a read error has to surface
    // on both routes.
    EXPECT_THROW(hashAndExif(QStringLiteral("/proc/self/mem"), 200'000, true), HashError);
#endif
}

TEST_F(ContentHash, FileWithoutReadPermissionFails)
{
    if (::geteuid() == 0)
        GTEST_SKIP() << "running as root, where permission bits do not stop reads; "
                        "the other unreadable sources are covered by UnreadableSourcesFail";
    // The later calls pass the true size of 3, so a wrong size cannot be what makes them throw.
    const QString path = put(QStringLiteral("locked.jpg"), QByteArrayLiteral("abc"));
    // An empty set of flags takes away every permission, the owner's included.
    ASSERT_TRUE(QFile::setPermissions(path, QFileDevice::Permissions()));
    EXPECT_THROW(quickHashFilePath(path), HashError);
    EXPECT_THROW(quickHash(path, 3), HashError);
    EXPECT_THROW(hashAndExif(path, 3, false), HashError);
    QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
}
