/*
 * Makes the picture and video files for the media tests by running external tools, and keeps them
 * in temporary folders until the process ends. toolPhotos() and toolVideos() each build one static
 * object on the first call, whose constructor does all the work through run() and copy(). The
 * first failure is stored in m_error and turns the later steps into no-ops, so callers have to
 * look at error() before they use a path. The code also sets the time zone of the process and has
 * small helpers to write, read and generate bytes.
 */
#include "media_fixtures.h"

#include <QRandomGenerator>

#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QProcess>

#include <ctime>

namespace ombrisca::test::media {

namespace {

// Set before main() so that Qt and the C library see the zone from the start.
[[maybe_unused]] const bool kZoneSet = [] {
    // The zone is a complete POSIX rule, so it needs no entry in a zone database: UTC-5, with
    // summer time from the second Sunday in March to the first Sunday in November. kTestZone is
    // constexpr and therefore ready before this initializer runs. tzset() makes the C library read
    // the changed variable.
    qputenv("TZ", kTestZone);
    tzset();
    return true;
}();

// Gives the package for programs that are packaged under another name. A program that is not in
// the table is returned unchanged, so the message still has a name to try.
QString packageOf(const QString &program)
{
    static const QHash<QString, QString> packages = {
        {QStringLiteral("exiftool"), QStringLiteral("libimage-exiftool-perl")},
        {QStringLiteral("convert"), QStringLiteral("imagemagick")},
        {QStringLiteral("heif-enc"), QStringLiteral("libheif-examples")},
        {QStringLiteral("ffmpeg"), QStringLiteral("ffmpeg")},
        {QStringLiteral("mkfifo"), QStringLiteral("coreutils")},
    };
    return packages.value(program, program);
}

} // namespace

::testing::AssertionResult runTool(const QString &program, const QStringList &args, int timeoutMs)
{
    QProcess process;
    // Error text joins the normal output, so the one readAll() below also catches the tool's
    // complaint for the failure message.
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, args);
    // A program that is not installed is noticed here; it never gets as far as an exit code.
    if (!process.waitForStarted(10'000)) {
        return ::testing::AssertionFailure()
               << program.toStdString() << " could not be started (" << process.errorString().toStdString()
               << "); the media tests need it: install " << packageOf(program).toStdString();
    }
    if (!process.waitForFinished(timeoutMs)) {
        process.kill();
        // kill() returns at once. This second wait collects the ended process before the QProcess
        // is destroyed.
        process.waitForFinished(5'000);
        return ::testing::AssertionFailure() << program.toStdString() << " " << args.join(' ').toStdString()
                                             << " did not finish within " << timeoutMs << " ms";
    }
    const QByteArray output = process.readAll();
    // The exit code means something only after a normal exit, so a crash is tested for separately.
    if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
        return ::testing::AssertionFailure() << program.toStdString() << " " << args.join(' ').toStdString()
                                             << " failed with " << process.exitCode() << ":\n"
                                             << output.toStdString();
    }
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    // Truncate lets a caller reuse a path for shorter content without old bytes staying at the
    // end.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return ::testing::AssertionFailure() << "cannot create " << path.toStdString();
    if (file.write(bytes) != bytes.size())
        return ::testing::AssertionFailure() << "cannot write " << path.toStdString();
    return ::testing::AssertionSuccess();
}

QByteArray randomBytes(qsizetype size, quint32 seed)
{
    QRandomGenerator random(seed);
    // The bytes may start uninitialized because the loop below sets each one, to a value from 0 to
    // 255.
    QByteArray bytes(size, Qt::Uninitialized);
    for (qsizetype i = 0; i < size; ++i)
        bytes[i] = char(random.bounded(256));
    return bytes;
}

// A file that cannot be opened gives an empty array, the same as an empty file. The MP4 tests ask
// for "missing.mp4" this way and then search the empty result.
QByteArray readFile(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return file.readAll();
}

// After a failure nothing more is started, so error() keeps the cause and not one of its
// consequences, such as an input file that was not made.
bool ToolFiles::run(const QString &program, const QStringList &args)
{
    if (m_error)
        return false;
    const auto result = runTool(program, args);
    if (!result)
        m_error = result.message();
    return bool(result);
}

// QFile::copy() does not overwrite, so the target name has to be new in the folder.
void ToolFiles::copy(const char *from, const char *to)
{
    if (!m_error && !QFile::copy(path(from), path(to)))
        m_error = std::string("cannot copy ") + from + " to " + to;
}

namespace {

// The order of the steps matters. base.heic is encoded from base.png, and the JPEG variants are
// copied from base.jpg, before tags are written, so each starts without them. "tiff-based.dng" is
// copied last, so that it carries the tags of base.tif.
class ToolPhotos : public ToolFiles
{
public:
    ToolPhotos()
    {
        const QString convert = QStringLiteral("convert");
        for (const char *name : {"base.jpg", "base.png", "base.tif", "base.webp"})
            run(convert, {QStringLiteral("-size"), QStringLiteral("64x48"), QStringLiteral("gradient:red-blue"),
                          path(name)});
        run(QStringLiteral("heif-enc"), {QStringLiteral("-o"), path("base.heic"), path("base.png")});
        for (const char *name :
             {"plain.jpg", "tagged.jpg", "dateonly.jpg", "both.jpg", "zerodate.jpg", "rollover.jpg", "northeast.jpg"})
            copy("base.jpg", name);
        if (m_error)
            return;

        const QString when = QStringLiteral("2019:07:04 18:15:00");
        const QString modified = QStringLiteral("-ModifyDate=2018:01:02 03:04:05");
        // The numbers carry no sign; the S and W references alone make this south and west.
        // northeast.jpg has the same numbers with N and E, so a reader that ignores the references
        // gives the same place for both.
        const QStringList southWest = {QStringLiteral("-DateTimeOriginal=") + when,
                                       QStringLiteral("-GPSLatitude=45.5"), QStringLiteral("-GPSLatitudeRef=S"),
                                       QStringLiteral("-GPSLongitude=9.25"), QStringLiteral("-GPSLongitudeRef=W")};
        // One exiftool process, one -execute section per file.
        QStringList args;
        // -execute goes between sections, hence not before the first. The two options are repeated
        // because exiftool applies options to one section only; -overwrite_original keeps it from
        // leaving a backup beside each file.
        const auto section = [&](const QStringList &tags, const QStringList &files) {
            if (!args.isEmpty())
                args << QStringLiteral("-execute");
            args << QStringLiteral("-q") << QStringLiteral("-overwrite_original") << tags << files;
        };
        section(southWest,
                {path("tagged.jpg"), path("base.png"), path("base.tif"), path("base.webp"), path("base.heic")});
        // DateTime (IFD0) alone, and with DateTimeOriginal.
        section({modified}, {path("dateonly.jpg")});
        // The two dates differ, so the year shows which tag a reader used: 2019 for
        // DateTimeOriginal, 2018 for ModifyDate.
        section({modified, QStringLiteral("-DateTimeOriginal=") + when}, {path("both.jpg")});
        // A camera without a clock; '#' writes the value as given, as exiftool
        // would otherwise refuse month 00.
        section({modified, QStringLiteral("-DateTimeOriginal#=0000:00:00 00:00:00")}, {path("zerodate.jpg")});
        // 31 February has valid numbers but is no calendar day. Latitude and longitude 0 let a
        // test tell a position of zero from no position.
        section({QStringLiteral("-DateTimeOriginal=2021:02:31 10:00:00"), QStringLiteral("-GPSLatitude=0"),
                 QStringLiteral("-GPSLatitudeRef=N"), QStringLiteral("-GPSLongitude=0"),
                 QStringLiteral("-GPSLongitudeRef=E")},
                {path("rollover.jpg")});
        section({QStringLiteral("-GPSLatitude=45.5"), QStringLiteral("-GPSLatitudeRef=N"),
                 QStringLiteral("-GPSLongitude=9.25"), QStringLiteral("-GPSLongitudeRef=E")},
                {path("northeast.jpg")});
        run(QStringLiteral("exiftool"), args);
        copy("base.tif", "tiff-based.dng");
    }
};

class ToolVideos : public ToolFiles
{
public:
    ToolVideos()
    {
        // Three seconds of test pattern at high quality make an mdat well over
        // 64 KiB, so a moov written after it lies beyond the part that is read.
        const QStringList source = {
            QStringLiteral("-hide_banner"), QStringLiteral("-loglevel"), QStringLiteral("error"),
            QStringLiteral("-f"), QStringLiteral("lavfi"), QStringLiteral("-i"),
            QStringLiteral("testsrc=size=320x240:rate=25"), QStringLiteral("-t"), QStringLiteral("3"),
            QStringLiteral("-c:v"), QStringLiteral("mpeg4"), QStringLiteral("-q:v"), QStringLiteral("2"),
            QStringLiteral("-metadata"), QStringLiteral("creation_time=2019-07-04T18:15:00Z")};
        // With +faststart ffmpeg moves the moov to the front once the media data is written;
        // without it the moov stays at the end.
        const struct
        {
            const char *name;
            bool faststart;
        } outputs[] = {{"start.mp4", true}, {"end.mp4", false}, {"START.MOV", true}, {"end.mov", false}};
        for (const auto &o : outputs) {
            QStringList args = source;
            if (o.faststart)
                args << QStringLiteral("-movflags") << QStringLiteral("+faststart");
            run(QStringLiteral("ffmpeg"), args << QStringLiteral("-y") << path(o.name));
        }
        // The same bytes under other names: when a reader treats one of these differently from
        // start.mp4, the name alone is the reason.
        for (const char *name : {"start.m4v", "start.3gp", "start.mkv", "start.jpg", "start"})
            copy("start.mp4", name);
    }
};

} // namespace

const ToolFiles &toolPhotos()
{
    // A static local is built once, on the first call, even when threads race for it. Its
    // temporary folder is removed when the process ends.
    static const ToolPhotos photos;
    return photos;
}

const ToolFiles &toolVideos()
{
    // Kept apart from the pictures, so a run of the video tests alone needs only ffmpeg.
    static const ToolVideos videos;
    return videos;
}

} // namespace ombrisca::test::media
