/*
 * Walks a card's folders into a flat list of files, works out where a file lands in the archive,
 * and tells whether two files hold the same bytes where the content hash looks. The functions
 * share no state and report failure in what they return, so one unreadable folder or file need not
 * end an import.
 */
#include "core/safety/usb_import_files.h"

#include <QDir>

#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/base/file_names.h"
#include "core/media/content_hash.h"
#include "core/platform/dir_listing.h"

namespace ombrisca::safety {

namespace {

// Recurses into a folder as soon as it is met, which gives the depth-first order. `skip` is
// matched as an exact string, so it must be spelled the way the walk builds its paths. Links,
// other special entries and files with a negative size are dropped.
void listInto(const QString &dir, const platform::DirListing &listing, const QString &skip, ImportListing &out)
{
    const QString prefix = dir.endsWith(QLatin1Char('/')) ? dir : dir + QLatin1Char('/');
    for (const platform::DirEntry &entry : listing.entries) {
        if (entry.kind == platform::DirEntry::Kind::Dir) {
            const QString sub = prefix + entry.name;
            if (sub == skip)
                continue;
            const platform::DirListing inner = platform::listDirectory(sub);
            if (inner.ok)
                listInto(sub, inner, skip, out);
            else
                out.unreadFolders << QStringLiteral("%1 (%2)").arg(sub, inner.error);
        }
        else if (entry.kind == platform::DirEntry::Kind::File && entry.size >= 0)
            out.files << ImportFile{prefix + entry.name, entry.size};
    }
}

// The parts of a file the content hash reads; false when it cannot be read.
bool readHashedParts(const QString &path, qint64 size, QByteArray &parts)
{
    const int fd = ::open(encodeFileName(path).constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return false;
    const bool whole = size <= media::kHashWholeLimit;
    // With a 128 KiB limit and 64 KiB parts, a 200 KiB file is read at offsets 0 and 136 KiB.
    parts.resize(whole ? size : 2 * media::kHashPartBytes);
    auto readAt = [fd](char *into, qint64 length, qint64 offset) {
        qint64 done = 0;
        while (done < length) {
            const ssize_t got = ::pread(fd, into + done, size_t(length - done), off_t(offset + done));
            if (got < 0 && errno == EINTR)
                continue;
            // Zero means the file ends before `size`: a short file counts as unreadable instead of
            // leaving part of the buffer unset.
            if (got <= 0)
                return false;
            done += got;
        }
        return true;
    };
    const bool ok = whole ? readAt(parts.data(), size, 0)
                          : readAt(parts.data(), media::kHashPartBytes, 0)
                                && readAt(parts.data() + media::kHashPartBytes, media::kHashPartBytes,
                                          size - media::kHashPartBytes);
    ::close(fd);
    return ok;
}

} // namespace

ImportListing listImportFiles(const QString &source, const QString &skip)
{
    ImportListing out;
    // A card inside the archive holds nothing that is not there already.
    if (!skip.isEmpty() && (source == skip || source.startsWith(skip + QLatin1Char('/')))) {
        out.ok = true;
        return out;
    }
    const platform::DirListing top = platform::listDirectory(source);
    if (!top.ok) {
        out.error = top.error;
        return out;
    }
    out.ok = true;
    listInto(source, top, skip, out);
    return out;
}

std::optional<QString> importDestination(const QString &base, const QString &typeFolder, const QString &source,
                                         const QString &file)
{
    const QString prefix = source.endsWith(QLatin1Char('/')) ? source : source + QLatin1Char('/');
    // With source "/media/card", "/media/card/DCIM/1.JPG" leaves "DCIM/1.JPG". The slash ending
    // the prefix keeps "/media/card2" from matching.
    const QString rest = file.startsWith(prefix) ? file.mid(prefix.size()) : file.mid(file.lastIndexOf(QLatin1Char('/')) + 1);
    const QStringList parts = rest.split(QLatin1Char('/'));
    for (const QString &part : parts) {
        if (part.isEmpty() || part == QLatin1String(".") || part == QLatin1String(".."))
            return std::nullopt;
    }
    const QString folder = QDir::cleanPath(base + QLatin1Char('/') + typeFolder);
    const QString destination = folder + QLatin1Char('/') + rest;
    if (QDir::cleanPath(destination) != destination || !destination.startsWith(folder + QLatin1Char('/')))
        return std::nullopt;
    return destination;
}

bool foldsCase(const QString &dir)
{
    QByteArray probe = encodeFileName(dir + QStringLiteral("/.ombrisca-case-XXXXXX"));
    const int fd = ::mkstemp(probe.data());
    if (fd < 0)
        return false;
    ::close(fd);
    // The name's letters in the other case: the prefix is all lower case.
    const qsizetype slash = probe.lastIndexOf('/');
    // The folder part keeps its case: changing it could name another folder where case matters.
    const QByteArray other = probe.left(slash + 1) + probe.mid(slash + 1).toUpper();
    struct stat st {};
    // The probe must still exist here, since the other spelling can be found only through it.
    const bool folds = ::lstat(other.constData(), &st) == 0;
    ::unlink(probe.constData());
    return folds;
}

// The caller must already know that both files are `size` bytes long, as a longer one is not
// noticed here. The source is read first, so its failure is reported even when the archive's file
// cannot be read either.
ContentMatch compareContent(const QString &source, const QString &existing, qint64 size)
{
    QByteArray ours;
    QByteArray theirs;
    if (!readHashedParts(source, size, ours))
        return ContentMatch::SourceUnreadable;
    // A file of the archive that cannot be read is not taken for the card's.
    if (!readHashedParts(existing, size, theirs))
        return ContentMatch::Different;
    return ours == theirs ? ContentMatch::Same : ContentMatch::Different;
}

} // namespace ombrisca::safety
