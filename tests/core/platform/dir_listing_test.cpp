/*
 * Lists real folders and checks what is reported for each kind of entry, in which order, and with
 * which error text when a folder cannot be read. The first test builds one folder holding every
 * kind it cares about and compares the listing with a table, position by position. The others
 * cover a missing and a locked folder, and which paths belong to kernel filesystems. Links, pipes
 * and permissions are made for real, so the tests depend on a Unix filesystem.
 */
#include "core/platform/dir_listing.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

using namespace ombrisca::platform;

TEST(DirListing, KindsSizesAndOrder)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QDir root(dir.path());
    ASSERT_TRUE(root.mkdir(QStringLiteral("b_folder")));
    QFile file(root.filePath(QStringLiteral("a.jpg")));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    ASSERT_EQ(file.write("12345"), 5);
    file.close();
    ASSERT_TRUE(QFile::link(root.filePath(QStringLiteral("b_folder")), root.filePath(QStringLiteral("c_link_dir"))));
    ASSERT_TRUE(QFile::link(root.filePath(QStringLiteral("a.jpg")), root.filePath(QStringLiteral("d_link_file"))));
    // The target does not exist; a dangling link must still be listed, as a link that leads to no
    // folder.
    ASSERT_TRUE(QFile::link(root.filePath(QStringLiteral("nowhere")), root.filePath(QStringLiteral("e_dangling"))));
    // The name ends in .jpg on purpose: the kind has to come from the file type and not from the
    // extension.
    ASSERT_EQ(::mkfifo(QFile::encodeName(root.filePath(QStringLiteral("f_pipe.jpg"))).constData(), 0600), 0);
    // Upper case sorts before lower case: plain code-unit order, the same on
    // every run whatever the locale.
    ASSERT_TRUE(root.mkdir(QStringLiteral("Z")));

    const DirListing listing = listDirectory(dir.path());
    ASSERT_TRUE(listing.ok) << listing.error.toStdString();
    using Kind = DirEntry::Kind;
    // Size is known for regular files alone and is -1 elsewhere. Even d_link_file, whose target
    // holds 5 bytes, shows -1, so links are described as themselves; linkToDir is the one field
    // that looks at the target.
    const struct
    {
        const char *name;
        Kind kind;
        bool linkToDir;
        qint64 size;
    } expected[] = {
        {"Z", Kind::Dir, false, -1},          {"a.jpg", Kind::File, false, 5},
        {"b_folder", Kind::Dir, false, -1},   {"c_link_dir", Kind::Link, true, -1},
        {"d_link_file", Kind::Link, false, -1}, {"e_dangling", Kind::Link, false, -1},
        {"f_pipe.jpg", Kind::Other, false, -1},
    };
    // Stops here on a different count, because the loop indexes the table by the listing's
    // positions.
    ASSERT_EQ(listing.entries.size(), qsizetype(std::size(expected)));
    for (qsizetype i = 0; i < listing.entries.size(); ++i) {
        const DirEntry &entry = listing.entries.at(i);
        SCOPED_TRACE(entry.name.toStdString());
        EXPECT_EQ(entry.name, QString::fromLatin1(expected[i].name));
        EXPECT_EQ(entry.kind, expected[i].kind);
        EXPECT_EQ(entry.linkToDir, expected[i].linkToDir);
        EXPECT_EQ(entry.size, expected[i].size);
    }
    const qint64 mtime = QFileInfo(root.filePath(QStringLiteral("a.jpg"))).lastModified().toMSecsSinceEpoch();
    // Position 1 is a.jpg, since Z sorts before it. The time is in milliseconds, so a listing cut
    // to whole seconds would normally differ.
    EXPECT_EQ(listing.entries.at(1).mtimeMs, mtime);
}

TEST(DirListing, UnreadableFoldersSayWhy)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const DirListing missing = listDirectory(dir.filePath(QStringLiteral("missing")));
    EXPECT_FALSE(missing.ok);
    // The texts are compared word for word, so rewording a message means changing it here too.
    EXPECT_EQ(missing.error, QStringLiteral("cartella non trovata"));

    if (::geteuid() == 0)
        return; // root reads any folder
    const QString locked = dir.filePath(QStringLiteral("locked"));
    ASSERT_TRUE(QDir().mkdir(locked));
    // With all permission bits gone, even the owner cannot read the folder.
    ASSERT_EQ(::chmod(QFile::encodeName(locked).constData(), 0), 0);
    const DirListing denied = listDirectory(locked);
    ::chmod(QFile::encodeName(locked).constData(), 0700);
    EXPECT_FALSE(denied.ok);
    EXPECT_EQ(denied.error, QStringLiteral("permesso negato"));
}

TEST(DirListing, KernelFilesystemsAreKnown)
{
    const struct
    {
        const char *dir;
        bool pseudo;
    } cases[] = {{"/proc", true}, {"/proc/self", true}, {"/sys", true}, {"/tmp", false}, {"/", false}};
    for (const auto &c : cases) {
        // Paths absent on the machine running the tests are skipped instead of failing.
        if (!QFileInfo(QString::fromLatin1(c.dir)).isDir())
            continue;
        EXPECT_EQ(ombrisca::platform::isPseudoFilesystem(QString::fromLatin1(c.dir)), c.pseudo) << c.dir;
    }
}
