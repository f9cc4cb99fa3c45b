#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <QStringList>

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <optional>
#include <string>

// Fixtures for the media readers are made while the tests run, by the same
// tools photographers' files come from (exiftool, ImageMagick, heif-enc,
// ffmpeg), so the readers meet real-world layouts rather than hand-made ones.

namespace ombrisca::test::media {

// Runs a tool with an argument list and a time limit. A missing tool is a
// failure that names the package to install, never a silent skip.
::testing::AssertionResult runTool(const QString &program, const QStringList &args, int timeoutMs = 120'000);

::testing::AssertionResult writeFile(const QString &path, const QByteArray &bytes);
// Reproducible random content.
QByteArray randomBytes(qsizetype size, quint32 seed);
QByteArray readFile(const QString &path);

// A folder of tool-made files, made once per test run on first use. When a
// tool is missing or fails, error() says which and why.
class ToolFiles
{
public:
    QString path(const char *name) const { return m_dir.filePath(QString::fromLatin1(name)); }
    const std::optional<std::string> &error() const { return m_error; }

protected:
    bool run(const QString &program, const QStringList &args);
    void copy(const char *from, const char *to);

    QTemporaryDir m_dir;
    std::optional<std::string> m_error;
};

// JPEG, PNG (eXIf chunk), TIFF, WebP and HEIC pictures. "tagged.jpg" and the
// base.* files except base.jpg carry DateTimeOriginal 2019:07:04 18:15:00 and
// GPS 45.5 S, 9.25 W; "tiff-based.dng" is the TIFF under a raw extension;
// the other JPEGs are variants described where they are made.
const ToolFiles &toolPhotos();

// ffmpeg videos created 2019-07-04T18:15:00Z: "start.mp4" and "START.MOV"
// with the moov first, "end.mp4" and "end.mov" with it after more than 64 KiB
// of media data, and copies of start.mp4 named start.m4v, start.3gp,
// start.mkv, start.jpg and start.
const ToolFiles &toolVideos();

#define REQUIRE_TOOL_FILES(files)                                                                                     \
    ASSERT_FALSE((files).error()) << *(files).error()

// The local date-time the readers should report, in the test process's zone.
inline QDateTime local(int y, int mo, int d, int h = 0, int mi = 0, int s = 0)
{
    return QDateTime(QDate(y, mo, d), QTime(h, mi, s), Qt::LocalTime);
}

// The time zone these tests run in, away from UTC so that a reader mixing
// local time and UTC gives a visibly different answer.
inline constexpr const char *kTestZone = "EST5EDT,M3.2.0,M11.1.0";

} // namespace ombrisca::test::media
