#include "core/phonelink/routes/upload_record.h"

#include <QDate>
#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <QStringList>

#include <nlohmann/json.hpp>

#include <array>
#include <cstring>
#include <limits>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "core/catalogue/codes.h"

namespace ombrisca::phonelink {

namespace {

using Json = nlohmann::json;

std::optional<double> number(const Json &object, const char *key)
{
    // Integers are accepted as well as fractions, but a number written as a string is not.
    const auto it = object.find(key);
    return it != object.end() && it->is_number() ? std::optional<double>(it->get<double>()) : std::nullopt;
}

// A piece of a path the phone names: no empty, "." or ".." names, no
// separators of either kind, and no NUL (the filesystem would end the name
// there and store another one).
bool isPlainName(const QString &name)
{
    return !name.isEmpty() && name != QLatin1String(".") && name != QLatin1String("..")
           && !name.contains(QLatin1Char('/')) && !name.contains(QLatin1Char('\\')) && !name.contains(QChar(0));
}

// Where the text of a top-level-looking `"bytes": "…"` lies, and whether it
// has escapes at all.
struct BytesSpan
{
    qsizetype start = 0;
    qsizetype end = 0;
    bool escaped = false;
};

// The span of the text of a top-level-looking `"bytes": "…"` whose escapes
// are only those a Base64 text can carry in JSON ("\/" and line breaks).
// None when there is no such key or its text has other escapes.
std::optional<BytesSpan> bytesSpan(const QByteArray &request)
{
    const qsizetype key = request.indexOf("\"bytes\"");
    if (key < 0)
        return std::nullopt;
    qsizetype at = key + 7;
    const auto skipSpace = [&]() {
        while (at < request.size() && (request[at] == ' ' || request[at] == '\t' || request[at] == '\n' || request[at] == '\r'))
            ++at;
    };
    skipSpace();
    if (at >= request.size() || request[at] != ':')
        return std::nullopt;
    ++at;
    skipSpace();
    if (at >= request.size() || request[at] != '"')
        return std::nullopt;
    const qsizetype start = ++at;
    // Megabytes of text with few escapes or none: searched for with memchr
    // rather than walked a character at a time. A quote after a backslash
    // ends the search below, so the first quote found is the closing one.
    const char *const data = request.constData();
    const char *const end = data + request.size();
    const auto *quote = static_cast<const char *>(std::memchr(data + start, '"', size_t(end - data - start)));
    if (!quote)
        return std::nullopt;
    bool escaped = false;
    for (const char *p = data + start;;) {
        const auto *escape = static_cast<const char *>(std::memchr(p, '\\', size_t(quote - p)));
        if (!escape)
            break;
        if (!QByteArrayView("/nrt").contains(escape[1]))
            return std::nullopt;
        escaped = true;
        p = escape + 2;
    }
    return BytesSpan{start, qsizetype(quote - data), escaped};
}

// "\/" becomes "/", "\n", "\r" and "\t" go: the only escapes bytesSpan lets
// through.
QByteArray unescapeBase64(const QByteArray &text)
{
    QByteArray out;
    out.reserve(text.size());
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (text[i] != '\\') {
            // The increment consumes the character after the backslash in either case; only a
            // slash is written back.
            out += text[i];
        } else if (++i < text.size() && text[i] == '/') {
            out += '/';
        }
    }
    return out;
}

// Each character's six bits; 0x80 for what is not in the alphabet.
const std::array<unsigned char, 256> &sextets()
{
    static const auto table = []() {
        std::array<unsigned char, 256> t{};
        t.fill(0x80);
        const QByteArrayView alphabet("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/");
        for (qsizetype i = 0; i < alphabet.size(); ++i)
            t[static_cast<unsigned char>(alphabet[i])] = static_cast<unsigned char>(i);
        return t;
    }();
    return table;
}

// The wide decoder stores 32 bytes for each 24 it makes.
constexpr qsizetype kDecodeSlack = 32;

// The length of the text without its "=" padding, when the text can be
// clean padded Base64 by its length; none otherwise.
std::optional<qsizetype> cleanBody(QByteArrayView text)
{
    qsizetype padding = 0;
    while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=')
        ++padding;
    const qsizetype body = text.size() - padding;
    if (text.size() % 4 != 0 || body % 4 == 1)
        return std::nullopt;
    return body;
}

bool inAlphabetNarrow(const unsigned char *from, qsizetype size)
{
    const auto &table = sextets();
    unsigned char bad = 0;
    for (qsizetype i = 0; i < size; ++i)
        bad |= table[from[i]];
    return !(bad & 0x80);
}

// `size` characters of the alphabet, then none left over but the 2 or 3 of
// a short last group, made into bytes at `to` (which may be `from` itself:
// three bytes out never overtake four in). The number of bytes, or -1 at a
// character outside the alphabet.
qsizetype decodeNarrow(const unsigned char *from, qsizetype size, unsigned char *to)
{
    const auto &table = sextets();
    if (!inAlphabetNarrow(from, size))
        return -1;
    const qsizetype quads = size / 4;
    const unsigned char *in = from;
    unsigned char *out = to;
    for (qsizetype q = 0; q < quads; ++q, in += 4, out += 3) {
        const unsigned char a = table[in[0]], b = table[in[1]], c = table[in[2]], d = table[in[3]];
        out[0] = static_cast<unsigned char>(a << 2 | b >> 4);
        out[1] = static_cast<unsigned char>(b << 4 | c >> 2);
        out[2] = static_cast<unsigned char>(c << 6 | d);
    }
    if (size % 4 >= 2) {
        const unsigned char a = table[in[0]], b = table[in[1]], c = size % 4 == 3 ? table[in[2]] : 0;
        out[0] = static_cast<unsigned char>(a << 2 | b >> 4);
        if (size % 4 == 3)
            out[1] = static_cast<unsigned char>(b << 4 | c >> 2);
    }
    return quads * 3 + (size % 4 ? size % 4 - 1 : 0);
}

#if defined(__x86_64__) && (defined(__clang__) || defined(__GNUC__))
#define OMBRISCA_BASE64_AVX2 1

// 32 characters at a time with AVX2 (W. Mula and D. Lemire's decoder): each
// character's class from its two nibbles, one table, an add to its six bits
// and two multiply-adds that pack four sextets into three bytes.
struct Avx2Tables
{
    __m256i lo, hi, roll, slash, pack, lanes;
};

__attribute__((target("avx2"))) inline Avx2Tables avx2Tables()
{
    return {
        _mm256_setr_epi8(0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x13, 0x1A, 0x1B, 0x1B, 0x1B,
                         0x1A, 0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x13, 0x1A, 0x1B, 0x1B,
                         0x1B, 0x1A),
        _mm256_setr_epi8(0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10,
                         0x10, 0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10,
                         0x10, 0x10),
        _mm256_setr_epi8(0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0, 0, 16, 19, 4, -65, -65, -71, -71, 0,
                         0, 0, 0, 0, 0, 0, 0),
        _mm256_set1_epi8(0x2F),
        _mm256_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1, 2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12,
                         -1, -1, -1, -1),
        _mm256_setr_epi32(0, 1, 2, 4, 5, 6, -1, -1),
    };
}

// Whether the 32 characters are all in the alphabet; their high nibbles go
// to `highNibbles`.
__attribute__((target("avx2"))) inline bool avx2Classify(const Avx2Tables &t, __m256i text, __m256i &highNibbles)
{
    highNibbles = _mm256_and_si256(_mm256_srli_epi32(text, 4), t.slash);
    const __m256i lowNibbles = _mm256_and_si256(text, t.slash);
    return _mm256_testz_si256(_mm256_shuffle_epi8(t.lo, lowNibbles), _mm256_shuffle_epi8(t.hi, highNibbles));
}

__attribute__((target("avx2"))) qsizetype decodeAvx2(const unsigned char *from, qsizetype size, unsigned char *to)
{
    const Avx2Tables t = avx2Tables();
    qsizetype done = 0;
    for (; done + 32 <= size; done += 32, to += 24) {
        __m256i text = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(from + done));
        __m256i highNibbles;
        if (!avx2Classify(t, text, highNibbles))
            break;
        const __m256i isSlash = _mm256_cmpeq_epi8(text, t.slash);
        text = _mm256_add_epi8(text, _mm256_shuffle_epi8(t.roll, _mm256_add_epi8(isSlash, highNibbles)));
        text = _mm256_maddubs_epi16(text, _mm256_set1_epi32(0x01400140));
        text = _mm256_madd_epi16(text, _mm256_set1_epi32(0x00011000));
        text = _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(text, t.pack), t.lanes);
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(to), text);
    }
    return done;
}

__attribute__((target("avx2"))) qsizetype inAlphabetAvx2(const unsigned char *from, qsizetype size)
{
    const Avx2Tables t = avx2Tables();
    qsizetype done = 0;
    __m256i highNibbles;
    for (; done + 32 <= size; done += 32) {
        if (!avx2Classify(t, _mm256_loadu_si256(reinterpret_cast<const __m256i *>(from + done)), highNibbles))
            break;
    }
    return done;
}

bool hasAvx2()
{
    static const bool has = __builtin_cpu_supports("avx2");
    return has;
}
#endif

// The leading characters, a multiple of 32, decoded the wide way where the
// processor has it; the bytes go to `to`, which may be `from` itself, and
// which has room for 8 bytes more than they take. Stops before the first
// block with a character outside the alphabet; returns the characters
// decoded.
qsizetype decodeWide(const unsigned char *from, qsizetype size, unsigned char *to)
{
#ifdef OMBRISCA_BASE64_AVX2
    if (hasAvx2())
        return decodeAvx2(from, size, to);
#endif
    Q_UNUSED(from);
    Q_UNUSED(size);
    Q_UNUSED(to);
    return 0;
}

bool inAlphabet(const unsigned char *from, qsizetype size)
{
    qsizetype done = 0;
#ifdef OMBRISCA_BASE64_AVX2
    if (hasAvx2())
        done = inAlphabetAvx2(from, size);
#endif
    return inAlphabetNarrow(from + done, size - done);
}

} // namespace

qsizetype base64DecodeRoom(qsizetype textSize)
{
    return textSize / 4 * 3 + kDecodeSlack;
}

std::optional<qsizetype> decodeCleanBase64(QByteArrayView text, char *out)
{
    const auto body = cleanBody(text);
    if (!body)
        return std::nullopt;
    const auto *from = reinterpret_cast<const unsigned char *>(text.data());
    auto *to = reinterpret_cast<unsigned char *>(out);
    const qsizetype wide = decodeWide(from, *body, to);
    const qsizetype rest = decodeNarrow(from + wide, *body - wide, to + wide / 4 * 3);
    if (rest < 0)
        return std::nullopt;
    return wide / 4 * 3 + rest;
}

QByteArray decodeBase64(QByteArray text)
{
    const auto body = cleanBody(text);
    if (!body || !inAlphabet(reinterpret_cast<const unsigned char *>(text.constData()), *body))
        return QByteArray::fromBase64(text); // skips what is not Base64
    // Checked first, then decoded in place: three bytes out for four in
    // never overtake what is still to be read, and no new megabytes are
    // taken from the system (fresh pages cost more than the decoding).
    auto *in = reinterpret_cast<unsigned char *>(text.data());
    const qsizetype wide = decodeWide(in, *body, in);
    const qsizetype rest = decodeNarrow(in + wide, *body - wide, in + wide / 4 * 3);
    text.truncate(wide / 4 * 3 + rest);
    return text;
}

UploadCommand parseUploadCommand(QByteArray request)
{
    UploadCommand command;
    if (const auto span = bytesSpan(request)) {
        QByteArray rest = request.left(span->start) + request.mid(span->end);
        command.body = Json::parse(rest.constData(), rest.constData() + rest.size(), nullptr, false);
        // Only when the key cut out was the command's own: a "bytes" inside
        // a nested object, or a second one, means reading it all the slow way.
        const auto it = command.body.is_object() ? command.body.find("bytes") : command.body.end();
        if (it != command.body.end() && it->is_string() && it->get_ref<const std::string &>().empty()) {
            // The request's own buffer, trimmed to the text: megabytes are
            // not copied.
            command.base64 = std::move(request);
            command.base64.truncate(span->end);
            command.base64.remove(0, span->start);
            // JSON writers may escape "/" and keep line breaks of wrapped
            // Base64 as "\n"; neither belongs to the content.
            if (span->escaped)
                command.base64 = unescapeBase64(command.base64);
            command.body.erase(it);
            return command;
        }
    }
    command.body = Json::parse(request.constData(), request.constData() + request.size());
    if (!command.body.is_object())
        throw std::runtime_error("la richiesta non è un oggetto JSON");
    if (const auto it = command.body.find("bytes"); it != command.body.end()) {
        if (it->is_string())
            command.base64 = QByteArray::fromStdString(it->get<std::string>());
        command.body.erase(it);
    }
    return command;
}

QString jsonText(const Json &object, const char *key)
{
    const auto it = object.find(key);
    return it != object.end() && it->is_string() ? QString::fromStdString(it->get<std::string>()) : QString();
}

std::optional<qint64> jsonInteger(const Json &object, const char *key)
{
    const auto it = object.find(key);
    if (it == object.end() || !it->is_number())
        return std::nullopt;
    if (it->is_number_float()) {
        // Beyond the range of a 64-bit integer (JSON numbers have none) is
        // as good as no number.
        const double value = it->get<double>();
        // Written as a negated range so that NaN, which fails both comparisons, is rejected too.
        // The bounds lie just inside those of qint64, and the cast below drops the fraction: 12.9
        // becomes 12.
        if (!(value > -9.2e18 && value < 9.2e18))
            return std::nullopt;
        return qint64(value);
    }
    // The JSON library stores non-negative integers as unsigned, so a value above the qint64
    // maximum would otherwise turn negative.
    if (it->is_number_unsigned() && it->get<quint64>() > quint64(std::numeric_limits<qint64>::max()))
        return std::nullopt;
    return it->get<qint64>();
}

UploadRecord parseUploadRecord(const Json &file)
{
    UploadRecord record;
    if (!file.is_object())
        return record;
    record.id = jsonText(file, "id");
    record.name = jsonText(file, "name");
    record.size = jsonInteger(file, "size");
    record.createdAt = jsonInteger(file, "created_at").value_or(0);
    record.lat = number(file, "lat");
    record.lng = number(file, "lng");
    record.folder = jsonText(file, "folder");
    // A missing or null type keeps the default "photo". A string is taken as it stands, and
    // getDestinationFolder sends a label it does not know to Documents.
    if (const auto it = file.find("mediaType"); it != file.end() && !it->is_null()) {
        if (it->is_number_integer())
            record.label = codes::mediaTypeLabel(int(it->get<qint64>()));
        else if (it->is_string())
            record.label = QString::fromStdString(it->get<std::string>());
    }
    if (const auto it = file.find("isVideoRoot"); it != file.end() && it->is_boolean())
        record.isVideoRoot = it->get<bool>();
    return record;
}

bool isWhatsAppFile(const UploadRecord &record)
{
    // A match anywhere in the folder, in any case, is enough: "Media/WhatsApp Images" counts.
    return record.folder.toLower().contains(QLatin1String("whatsapp"));
}

std::optional<QString> getDestinationFolder(const QString &base, const UploadRecord &record, int currentYear)
{
    const QString folder = record.folder;
    // Checked on the raw text, because the split below drops empty parts and would turn "/etc"
    // into a harmless-looking "etc". The second character catches drive forms such as "C:".
    if (folder.startsWith(QLatin1Char('/')) || folder.startsWith(QLatin1Char('\\'))
        || (folder.size() >= 2 && folder[1] == QLatin1Char(':')))
        return std::nullopt;
    QStringList parts;
    for (const QString &part : folder.split(QRegularExpression(QStringLiteral("[/\\\\]")), Qt::SkipEmptyParts)) {
        // A ".." is refused rather than resolved, even where it would stay inside, as in "a/../b".
        // Empty and "." parts just vanish: "Trips//./Rome" becomes "Trips/Rome".
        if (part == QLatin1String("..") || part.contains(QChar(0)))
            return std::nullopt;
        if (part != QLatin1String("."))
            parts << part;
    }
    const QString relativeFolder = parts.join(QLatin1Char('/'));
    // "Camera" itself counts as no folder of its own, so those files are sorted by year with the
    // ones that name no folder.
    const bool ownFolder = !relativeFolder.isEmpty() && folder != QLatin1String("Camera");
    const int year = record.createdAt >= 1 ? QDateTime::fromMSecsSinceEpoch(record.createdAt).date().year() : currentYear;
    const QString camera = QStringLiteral("Pictures/DCIM/Camera/%1").arg(year);
    QString sub;
    if (record.label == QLatin1String("photo"))
        sub = ownFolder ? QStringLiteral("Pictures/") + relativeFolder : camera;
    else if (record.label == QLatin1String("video"))
        sub = ownFolder ? (record.isVideoRoot ? QStringLiteral("Videos/") : QStringLiteral("Pictures/")) + relativeFolder
                        : camera;
    else if (record.label == QLatin1String("audio"))
        sub = QStringLiteral("Music");
    else
        sub = QStringLiteral("Documents");
    // A photo in "Trips" goes to Pictures/Trips, and a video there to Videos/Trips when
    // isVideoRoot is set. Audio and documents ignore the folder, though a bad one has already
    // refused them above.
    return QDir(base).filePath(sub);
}

std::optional<QString> computeDestPath(const QString &base, const UploadRecord &record, int currentYear)
{
    // getDestinationFolder never looks at the name, so it has to be checked here before it is
    // appended.
    if (!isPlainName(record.name))
        return std::nullopt;
    const auto folder = getDestinationFolder(base, record, currentYear);
    if (!folder)
        return std::nullopt;
    return *folder + QLatin1Char('/') + record.name;
}

QString partFilePath(const QString &destination, qint64 index)
{
    // Part 3 of clip.mp4 is kept as clip.mp4.c3, beside the destination.
    return destination + QStringLiteral(".c") + QString::number(index);
}

QByteArray chunkRecordText(const ChunkPlace &place)
{
    return QByteArrayLiteral("ombrisca-chunk ") + QByteArray::number(place.offset) + ' '
           + QByteArray::number(place.length) + '\n';
}

std::optional<ChunkPlace> parseChunkRecord(QByteArrayView text)
{
    static constexpr QByteArrayView kHead("ombrisca-chunk ");
    if (!text.startsWith(kHead) || !text.endsWith('\n'))
        return std::nullopt;
    const QList<QByteArray> fields = text.sliced(kHead.size()).chopped(1).toByteArray().split(' ');
    if (fields.size() != 2)
        return std::nullopt;
    bool offsetOk = false;
    bool lengthOk = false;
    const ChunkPlace place{fields[0].toLongLong(&offsetOk), fields[1].toLongLong(&lengthOk)};
    if (!offsetOk || !lengthOk || place.offset < 0 || place.length < 0)
        return std::nullopt;
    return place;
}

bool landsInside(const QString &base, const QString &destination)
{
    // The canonical path is empty when the base does not exist; nothing can then be said to lie
    // inside it.
    const QString realBase = QFileInfo(base).canonicalFilePath();
    if (realBase.isEmpty())
        return false;
    QString probe = QFileInfo(destination).absolutePath();
    // The target folders may not have been created yet, and only an existing path can be resolved,
    // so the search climbs to the nearest one that exists. A path that is its own parent is the
    // root, which ends the climb.
    while (!QFileInfo::exists(probe)) {
        const QString up = QFileInfo(probe).absolutePath();
        if (up == probe)
            return false;
        probe = up;
    }
    const QString real = QFileInfo(probe).canonicalFilePath();
    // The slash keeps /home/u2 from passing as inside /home/u. A base that already ends in one,
    // such as the root, must not get a second.
    return real == realBase || real.startsWith(realBase.endsWith(QLatin1Char('/')) ? realBase : realBase + QLatin1Char('/'));
}

} // namespace ombrisca::phonelink
