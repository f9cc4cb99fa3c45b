#pragma once

#include <QString>
#include <QStringView>

// What kind of file a name is, from its extension alone. Every reader and
// walker of the program uses this one table, so a format is either supported
// everywhere or nowhere.

namespace ombrisca::media {

enum class FileClass { Photo, Video, Audio, Document, Unsupported };

class FileTypes
{
public:
    // Each takes the extension with or without its dot, in any case.
    static bool isPhoto(QStringView ext);
    static bool isVideo(QStringView ext);
    static bool isAudio(QStringView ext);
    static bool isDocument(QStringView ext);
    static bool isSupported(QStringView ext);

    static FileClass classOf(QStringView ext);
    // The class of a file name or path (the text after the last "." of its
    // last component).
    static FileClass classOfName(QStringView name);
    // "photo", "video", "audio", "document", "unsupported".
    static QString className(FileClass fileClass);
    // The catalogue's media type code (photo 0 … document 3, other 4).
    static int mediaTypeOf(FileClass fileClass);

    // The lower-case extension of a file name or path, without its dot; ""
    // when the last component has none.
    static QString extensionOf(QStringView name);
};

} // namespace ombrisca::media
