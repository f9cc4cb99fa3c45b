#pragma once

#include <QByteArray>
#include <QString>

#include <functional>
#include <optional>
#include <stdexcept>

struct zip;

namespace ombrisca::safety {

// Why an archive could not be written or read; the text is for the user.
class ArchiveError : public std::runtime_error
{
public:
    explicit ArchiveError(const QString &message) : std::runtime_error(message.toStdString()) {}
};

// The password of an archive as the archive takes it: the low 8 bits of each
// character's code. Empty: no encryption. The bytes are wiped when the object
// goes; it is never copied, only moved.
class ArchivePassword
{
public:
    ArchivePassword() = default;
    explicit ArchivePassword(const QString &text);
    ~ArchivePassword();
    ArchivePassword(ArchivePassword &&other) noexcept;
    ArchivePassword &operator=(ArchivePassword &&other) noexcept;
    ArchivePassword(const ArchivePassword &) = delete;
    ArchivePassword &operator=(const ArchivePassword &) = delete;

    bool isEmpty() const { return m_bytes.isEmpty(); }
    // NUL-terminated for the ZIP library; throws ArchiveError when a
    // character would end it early.
    const char *bytes() const;

private:
    void wipe();
    QByteArray m_bytes;
};

// Overwrites a text's characters in place (the caller's own copy).
void wipeText(QString &text);

namespace zip_archive {

// How the archives being written are named until they are complete (what a
// killed run leaves under such a name is of no use).
inline constexpr auto kPartialArchivePrefix = ".ombrisca_archive-";

// What the single entry of a new archive holds: the bytes of a file, read
// while the archive is written, or bytes in memory.
struct EntrySource
{
    QString file;
    QByteArray bytes;
};

// Writes a new ZIP archive with one entry named `entryName` (Deflate, the
// current time, mode 0644; WinZip AES-256 with a non-empty password). It is
// written under a temporary name in the folder of `path`, flushed, and then
// given `path` — or, when a file has that name, the first free name with
// "_2", "_3"… before the extension: an existing file is never replaced.
// Returns the name given. Throws ArchiveError.
QString writeNewArchive(const QString &path, const QString &entryName, const EntrySource &source,
                        const ArchivePassword &password);

// An archive opened for reading, with a password for its encrypted entries.
class Reader
{
public:
    // Throws ArchiveError when the file is no ZIP archive.
    Reader(const QString &path, const ArchivePassword &password);
    ~Reader();
    Reader(const Reader &) = delete;
    Reader &operator=(const Reader &) = delete;

    // The uncompressed size of the entry with exactly this name; none when
    // there is none.
    std::optional<qint64> entrySize(const QString &name) const;

    // Passes the entry's content to `sink` piece by piece. Refuses an entry
    // that says or turns out to be larger than `maxBytes` before passing more
    // than that. A wrong password, damaged data or a failed authentication
    // code throw ArchiveError (after some pieces may have been passed: the
    // caller keeps them apart until this returns).
    void readEntry(const QString &name, qint64 maxBytes, const std::function<void(const char *, qint64)> &sink);

    // The whole entry in memory, with the same checks.
    QByteArray readEntry(const QString &name, qint64 maxBytes);

    // Writes the entry's content into the empty file open for reading and
    // writing at `fd`, with the same checks; returns its size. What a failure
    // leaves in the file is of no use. An entry of moderate size is handled
    // whole: read, authenticated and decrypted on three threads one step
    // behind the other, then inflated straight into the file's pages; a
    // larger one streams.
    qint64 extractEntry(const QString &name, qint64 maxBytes, int fd);

private:
    qint64 indexOf(const QString &name) const;

    ::zip *m_zip = nullptr;
    QString m_path;
    const ArchivePassword &m_password;
};

} // namespace zip_archive

} // namespace ombrisca::safety
