/*
 * Maps file names between raw bytes and QString without loss, and wraps the system calls that take
 * them. decodeFileName turns well-formed UTF-8 into characters and keeps the remaining bytes as
 * units of U+EF80 to U+EFFF; encodeFileName reverses this. The functions that take a path encode
 * it just before the system call, and canonicalPath decodes the answer, so a path from
 * decodeFileName reaches the same file.
 */
#include "core/base/file_names.h"

#include <algorithm>

#include <cerrno>
#include <cstdlib>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ombrisca {

namespace {

// Bytes below 0x80 are ASCII and need no keeping, so the range spans bytes 0x80 to 0xFF.
constexpr char32_t kKeptFirst = 0xEF80; // U+EF00 + 0x80, the first byte that needs keeping
constexpr char32_t kKeptLast = 0xEFFF;

bool isKept(char32_t c)
{
    return c >= kKeptFirst && c <= kKeptLast;
}

bool isContinuation(unsigned char b)
{
    return (b & 0xC0) == 0x80;
}

// The code point of the well-formed UTF-8 sequence at `at`, and its length;
// length 0 when the bytes there are not one.
std::pair<char32_t, int> sequenceAt(const unsigned char *s, qsizetype size, qsizetype at)
{
    const unsigned char lead = s[at];
    int length = 0;
    char32_t c = 0;
    // Only the second byte has a range that depends on the lead; later ones take the full 0x80 to
    // 0xBF.
    unsigned char low = 0x80, high = 0xBF; // the second byte's range
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        c = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        c = lead & 0x0F;
        if (lead == 0xE0)
            low = 0xA0; // no overlong forms
        else if (lead == 0xED)
            high = 0x9F; // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        c = lead & 0x07;
        if (lead == 0xF0)
            low = 0x90;
        else if (lead == 0xF4)
            high = 0x8F; // nothing past U+10FFFF
    } else {
        return {0, 0};
    }
    // The length test comes first so that a sequence cut off by the end of the name is refused
    // before s[at + 1] is read.
    if (at + length > size || s[at + 1] < low || s[at + 1] > high)
        return {0, 0};
    for (int i = 1; i < length; ++i) {
        if (!isContinuation(s[at + i]))
            return {0, 0};
        // Each continuation byte adds six bits: C3 A8 gives 0x03, then 0xC0 | 0x28 = 0xE8.
        c = (c << 6) | (s[at + i] & 0x3F);
    }
    return {c, length};
}

void append(QString &out, char32_t c)
{
    if (c >= 0x10000) {
        out += QChar(QChar::highSurrogate(c));
        out += QChar(QChar::lowSurrogate(c));
    } else {
        out += QChar(char16_t(c));
    }
}

} // namespace

QString decodeFileName(QByteArrayView bytes)
{
    const auto *s = reinterpret_cast<const unsigned char *>(bytes.data());
    const qsizetype size = bytes.size();
    qsizetype at = 0;
    while (at < size && s[at] < 0x80)
        ++at;
    if (at == size)
        return QString::fromLatin1(bytes.data(), size); // plain ASCII, the usual name
    QString out = QString::fromLatin1(bytes.data(), at);
    out.reserve(size);
    while (at < size) {
        if (s[at] < 0x80) {
            out += QChar(char16_t(s[at++]));
            continue;
        }
        const auto [c, length] = sequenceAt(s, size, at);
        // U+EF80 arrives as EE BE 80 and is stored as U+EFEE U+EFBE U+EF80; stored as is, it would
        // encode back to the single byte 80.
        if (length > 0 && !isKept(c)) {
            append(out, c);
            at += length;
            continue;
        }
        // A stray byte, or one of a sequence that would read back as a
        // kept byte: each byte is kept as itself.
        const int run = length > 0 ? length : 1;
        for (int i = 0; i < run; ++i)
            out += QChar(char16_t(0xEF00 + s[at + i]));
        at += run;
    }
    return out;
}

QByteArray encodeFileName(const QString &name)
{
    bool plain = true;
    for (const QChar ch : name) {
        if (isKept(ch.unicode())) {
            plain = false;
            break;
        }
    }
    if (plain)
        return name.toUtf8();
    QByteArray out;
    // A UTF-16 unit needs at most three bytes; a surrogate pair takes four for its two units.
    out.reserve(name.size() * 3);
    qsizetype start = 0;
    for (qsizetype i = 0; i < name.size(); ++i) {
        const char16_t unit = name.at(i).unicode();
        if (!isKept(unit))
            continue;
        // Text between kept units is converted as one run so that surrogate pairs stay whole.
        out += QStringView(name).mid(start, i - start).toUtf8();
        out += char(unit - 0xEF00);
        start = i + 1;
    }
    out += QStringView(name).mid(start).toUtf8();
    return out;
}

QString displayFileName(const QString &name)
{
    // Nearly every name has nothing to replace: it is then shared, not copied.
    const auto first = std::find_if(name.cbegin(), name.cend(), [](QChar ch) { return isKept(ch.unicode()); });
    if (first == name.cend())
        return name;
    QString shown = name;
    for (qsizetype i = first - name.cbegin(); i < shown.size(); ++i) {
        if (isKept(shown.at(i).unicode()))
            shown[i] = QChar::ReplacementCharacter;
    }
    return shown;
}

std::optional<QByteArray> readFileHead(const QString &path, qint64 maxBytes)
{
    // O_NONBLOCK lets the open of a FIFO return at once instead of waiting for a writer.
    const int fd = ::open(encodeFileName(path).constData(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return std::nullopt;
    struct stat st{};
    std::optional<QByteArray> head;
    // Checked on the open descriptor, so the file tested is the one read even if the path changes
    // meanwhile.
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        QByteArray bytes(qsizetype(std::min<qint64>(maxBytes, st.st_size)), Qt::Uninitialized);
        qsizetype done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::read(fd, bytes.data() + done, size_t(bytes.size() - done));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            done += n;
        }
        // Drops the uninitialized tail when the file ended before the size fstat gave.
        bytes.truncate(done);
        head = std::move(bytes);
    }
    ::close(fd);
    return head;
}

QString canonicalPath(const QString &path)
{
    // With a null buffer realpath allocates the result, which must go back through free.
    char *resolved = ::realpath(encodeFileName(path).constData(), nullptr);
    if (!resolved)
        return QString();
    const QString canonical = decodeFileName(resolved);
    std::free(resolved);
    return canonical;
}

bool pathExists(const QString &path)
{
    struct stat st{};
    // stat follows links, so a link whose target is gone counts as absent.
    return ::stat(encodeFileName(path).constData(), &st) == 0;
}

bool isRegularFile(const QString &path)
{
    struct stat st{};
    return ::stat(encodeFileName(path).constData(), &st) == 0 && S_ISREG(st.st_mode);
}

} // namespace ombrisca
