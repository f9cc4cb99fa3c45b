#include "core/platform/linux/linux_trash.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "support/test_support.h"

using namespace ombrisca::platform;
using ombrisca::test::writeFile;

namespace {

QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("(missing)");
}

QString infoPath(const QString &trash, const QString &name)
{
    const QList<QByteArray> lines = readFile(trash + QStringLiteral("/info/") + name + QStringLiteral(".trashinfo")).split('\n');
    return lines.size() > 1 ? QString::fromLatin1(lines[1]) : QString();
}

} // namespace

// On the home filesystem the file goes to the home trash with its absolute
// path; a second file of the same name gets a name of its own; the info file
// is what the desktop restores from.
TEST(Trash, HomeFilesystemUsesTheHomeTrash)
{
    QTemporaryDir dir;
    const QString trash = dir.filePath(QStringLiteral("home/.local/share/Trash"));
    const QString first = dir.filePath(QStringLiteral("Pictures/a b%.jpg"));
    const QString second = dir.filePath(QStringLiteral("Other/a b%.jpg"));
    ASSERT_TRUE(writeFile(first, "one"));
    ASSERT_TRUE(writeFile(second, "two"));

    EXPECT_EQ(moveFileToTrash(first, trash), QString());
    EXPECT_EQ(moveFileToTrash(second, trash), QString());
    EXPECT_FALSE(QFile::exists(first));
    EXPECT_FALSE(QFile::exists(second));
    EXPECT_EQ(readFile(trash + QStringLiteral("/files/a b%.jpg")), QByteArray("one"));
    EXPECT_EQ(readFile(trash + QStringLiteral("/files/a b% (1).jpg")), QByteArray("two"));
    EXPECT_EQ(infoPath(trash, QStringLiteral("a b%.jpg")),
              QStringLiteral("Path=") + QString::fromLatin1(QFile::encodeName(first).toPercentEncoding("/")));
    EXPECT_TRUE(infoPath(trash, QStringLiteral("a b% (1).jpg")).endsWith(QStringLiteral("/Other/a%20b%25.jpg")));
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(trash).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    EXPECT_FALSE(moveFileToTrash(dir.filePath(QStringLiteral("absent.jpg")), trash).isEmpty());
    EXPECT_FALSE(moveFileToTrash(dir.filePath(QStringLiteral("Pictures")), trash).isEmpty()) << "folders stay";
}

// On another disk the file stays on that disk, in its own trash with a path
// relative to the disk's top; nothing is copied across.
TEST(Trash, AnotherDiskUsesItsOwnTrash)
{
    ombrisca::test::LoopDisk disk;
    if (!disk.ok())
        GTEST_SKIP() << disk.why().toStdString();
    QTemporaryDir home;
    const QString homeTrash = home.filePath(QStringLiteral(".local/share/Trash"));
    const QString photo = disk.root() + QStringLiteral("/DCIM/p.jpg");
    ASSERT_TRUE(writeFile(photo, "photo"));

    EXPECT_EQ(moveFileToTrash(photo, homeTrash), QString());
    const QString diskTrash = disk.root() + QStringLiteral("/.Trash-") + QString::number(::getuid());
    EXPECT_EQ(readFile(diskTrash + QStringLiteral("/files/p.jpg")), QByteArray("photo"));
    EXPECT_EQ(infoPath(diskTrash, QStringLiteral("p.jpg")), QStringLiteral("Path=DCIM/p.jpg"));
    EXPECT_FALSE(QDir(homeTrash + QStringLiteral("/files")).exists());

    // A trash folder planted as a link to somewhere else is not used.
    QTemporaryDir elsewhere;
    const QString other = disk.root() + QStringLiteral("/q.jpg");
    ASSERT_TRUE(writeFile(other, "q"));
    ASSERT_TRUE(QDir().rename(diskTrash, disk.root() + QStringLiteral("/old-trash")));
    ASSERT_TRUE(QFile::link(elsewhere.path(), diskTrash));
    EXPECT_FALSE(moveFileToTrash(other, homeTrash).isEmpty());
    EXPECT_EQ(readFile(other), QByteArray("q"));
    EXPECT_TRUE(QDir(elsewhere.path()).isEmpty());
}
