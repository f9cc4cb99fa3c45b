/*
 * Sorts files into photo, video, audio, document or unsupported by comparing their extension with
 * fixed lists. A name or path first goes through extensionOf(), a bare extension through
 * normalised(), and classOf() then looks it up in the sets. The class it returns can be turned
 * into a text by className() or a catalogue code by mediaTypeOf(). The sets are built on first use
 * and not changed afterwards.
 */
#include "core/media/file_types.h"

#include <QSet>

#include "core/catalogue/codes.h"

namespace ombrisca::media {

namespace {

QSet<QString> makeSet(std::initializer_list<const char *> list)
{
    QSet<QString> set;
    for (const char *ext : list)
        set.insert(QString::fromLatin1(ext));
    return set;
}

// Entries must be lower case and without a dot, since lookups compare the normalised() text
// exactly. C++ initialises the local static once, even when several threads get here together.
const QSet<QString> &photos()
{
    static const QSet<QString> set = makeSet(
        {"jpg", "jpeg", "jfif", "jps", "jp2", "j2k", "jpf", "jpx", "png", "heic", "heif", "gif", "webp",
         "tiff", "tif", "bmp", "avif", "cr2", "cr3", "crw", "nef", "nrw", "arw", "srf", "sr2", "dng", "raf",
         "orf", "rw2", "pef", "ptx", "srw", "x3f", "raw", "rwl", "dcr", "kdc", "mrw", "3fr", "fff", "iiq", "erf"});
    return set;
}

const QSet<QString> &videos()
{
    static const QSet<QString> set = makeSet({"mp4", "mov", "avi", "mkv", "m4v", "wmv", "flv", "3gp", "ts"});
    return set;
}

const QSet<QString> &audios()
{
    static const QSet<QString> set = makeSet({"mp3", "m4a", "opus", "ogg", "wav", "aac", "flac"});
    return set;
}

// Drops one leading dot at most: ".JPG" becomes "jpg", while "..jpg" keeps a dot and matches
// nothing.
QString normalised(QStringView ext)
{
    if (ext.startsWith(QLatin1Char('.')))
        ext = ext.mid(1);
    return ext.toString().toLower();
}

} // namespace

bool FileTypes::isPhoto(QStringView ext)
{
    return photos().contains(normalised(ext));
}

bool FileTypes::isVideo(QStringView ext)
{
    return videos().contains(normalised(ext));
}

bool FileTypes::isAudio(QStringView ext)
{
    return audios().contains(normalised(ext));
}

bool FileTypes::isDocument(QStringView ext)
{
    return normalised(ext) == QLatin1String("pdf");
}

bool FileTypes::isSupported(QStringView ext)
{
    return classOf(ext) != FileClass::Unsupported;
}

FileClass FileTypes::classOf(QStringView ext)
{
    const QString e = normalised(ext);
    // No extension stands in two lists, so the order of these tests does not matter; one added to
    // both photos and videos would be a photo here while isVideo() also said yes.
    if (photos().contains(e))
        return FileClass::Photo;
    if (videos().contains(e))
        return FileClass::Video;
    if (audios().contains(e))
        return FileClass::Audio;
    if (e == QLatin1String("pdf"))
        return FileClass::Document;
    return FileClass::Unsupported;
}

FileClass FileTypes::classOfName(QStringView name)
{
    const QString ext = extensionOf(name);
    return ext.isEmpty() ? FileClass::Unsupported : classOf(ext);
}

QString FileTypes::className(FileClass fileClass)
{
    switch (fileClass) {
    case FileClass::Photo:
        return QStringLiteral("photo");
    case FileClass::Video:
        return QStringLiteral("video");
    case FileClass::Audio:
        return QStringLiteral("audio");
    case FileClass::Document:
        return QStringLiteral("document");
    case FileClass::Unsupported:
        break;
    }
    return QStringLiteral("unsupported");
}

int FileTypes::mediaTypeOf(FileClass fileClass)
{
    switch (fileClass) {
    case FileClass::Photo:
        return codes::MediaType::Photo;
    case FileClass::Video:
        return codes::MediaType::Video;
    case FileClass::Audio:
        return codes::MediaType::Audio;
    case FileClass::Document:
        return codes::MediaType::Document;
    case FileClass::Unsupported:
        break;
    }
    return codes::MediaType::Other;
}

QString FileTypes::extensionOf(QStringView name)
{
    // With no separator both searches give -1, so mid(0) keeps the whole name. Cutting at the
    // separator first keeps a folder's dot out of it: "trip.2019/notes" has no extension.
    const qsizetype slash = std::max(name.lastIndexOf(QLatin1Char('/')), name.lastIndexOf(QLatin1Char('\\')));
    const QStringView last = name.mid(slash + 1);
    const qsizetype dot = last.lastIndexOf(QLatin1Char('.'));
    if (dot < 0)
        return QString();
    return last.mid(dot + 1).toString().toLower();
}

} // namespace ombrisca::media
