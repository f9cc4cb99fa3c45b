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

#include "core/catalogue/codes.h"

namespace ombrisca::phonelink {

namespace {

using Json = nlohmann::json;

std::optional<double> number(const Json &object, const char *key)
{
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

// The span of the text of a top-level-looking `"bytes": "…"` whose escapes
// are only those a Base64 text can carry in JSON ("\/" and line breaks).
// None when there is no such key or its text has other escapes.
std::optional<std::pair<qsizetype, qsizetype>> bytesSpan(const QByteArray &request)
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
    for (const char *p = data + start;;) {
        const auto *escape = static_cast<const char *>(std::memchr(p, '\\', size_t(quote - p)));
        if (!escape)
            break;
        if (!QByteArrayView("/nrt").contains(escape[1]))
            return std::nullopt;
        p = escape + 2;
    }
    return std::pair{start, qsizetype(quote - data)};
}

// "\/" becomes "/", "\n", "\r" and "\t" go: the only escapes bytesSpan lets
// through.
QByteArray unescapeBase64(const QByteArray &text)
{
    QByteArray out;
    out.reserve(text.size());
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (text[i] != '\\') {
            out += text[i];
        } else if (++i < text.size() && text[i] == '/') {
            out += '/';
        }
    }
    return out;
}

} // namespace

QByteArray decodeBase64(QByteArray text)
{
    // Each character's six bits; 0x80 for what is not in the alphabet.
    static const auto sextets = []() {
        std::array<unsigned char, 256> table{};
        table.fill(0x80);
        const QByteArrayView alphabet("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/");
        for (qsizetype i = 0; i < alphabet.size(); ++i)
            table[static_cast<unsigned char>(alphabet[i])] = static_cast<unsigned char>(i);
        return table;
    }();
    qsizetype padding = 0;
    while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=')
        ++padding;
    const qsizetype body = text.size() - padding;
    if (text.size() % 4 != 0 || body % 4 == 1)
        return QByteArray::fromBase64(text); // skips what is not Base64
    // Checked first, then decoded in place: three bytes out for four in
    // never overtake what is still to be read, and no new megabytes are
    // taken from the system (fresh pages cost more than the decoding).
    auto *from = reinterpret_cast<const unsigned char *>(text.constData());
    unsigned char bad = 0;
    for (qsizetype i = 0; i < body; ++i)
        bad |= sextets[from[i]];
    if (bad & 0x80)
        return QByteArray::fromBase64(text); // skips what is not Base64
    auto *in = reinterpret_cast<unsigned char *>(text.data());
    unsigned char *to = in;
    const qsizetype quads = body / 4;
    for (qsizetype q = 0; q < quads; ++q, in += 4, to += 3) {
        const unsigned char a = sextets[in[0]], b = sextets[in[1]], c = sextets[in[2]], d = sextets[in[3]];
        to[0] = static_cast<unsigned char>(a << 2 | b >> 4);
        to[1] = static_cast<unsigned char>(b << 4 | c >> 2);
        to[2] = static_cast<unsigned char>(c << 6 | d);
    }
    if (body % 4 >= 2) {
        const unsigned char a = sextets[in[0]], b = sextets[in[1]], c = body % 4 == 3 ? sextets[in[2]] : 0;
        to[0] = static_cast<unsigned char>(a << 2 | b >> 4);
        if (body % 4 == 3)
            to[1] = static_cast<unsigned char>(b << 4 | c >> 2);
    }
    text.truncate(quads * 3 + (body % 4 ? body % 4 - 1 : 0));
    return text;
}

UploadCommand parseUploadCommand(QByteArray request)
{
    UploadCommand command;
    if (const auto span = bytesSpan(request)) {
        QByteArray rest = request.left(span->first) + request.mid(span->second);
        command.body = Json::parse(rest.constData(), rest.constData() + rest.size(), nullptr, false);
        // Only when the key cut out was the command's own: a "bytes" inside
        // a nested object, or a second one, means reading it all the slow way.
        const auto it = command.body.is_object() ? command.body.find("bytes") : command.body.end();
        if (it != command.body.end() && it->is_string() && it->get_ref<const std::string &>().empty()) {
            // The request's own buffer, trimmed to the text: megabytes are
            // not copied.
            command.base64 = std::move(request);
            command.base64.truncate(span->second);
            command.base64.remove(0, span->first);
            // JSON writers may escape "/" and keep line breaks of wrapped
            // Base64 as "\n"; neither belongs to the content.
            if (command.base64.contains('\\'))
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
        if (!(value > -9.2e18 && value < 9.2e18))
            return std::nullopt;
        return qint64(value);
    }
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
    return record.folder.toLower().contains(QLatin1String("whatsapp"));
}

std::optional<QString> getDestinationFolder(const QString &base, const UploadRecord &record, int currentYear)
{
    const QString folder = record.folder;
    if (folder.startsWith(QLatin1Char('/')) || folder.startsWith(QLatin1Char('\\'))
        || (folder.size() >= 2 && folder[1] == QLatin1Char(':')))
        return std::nullopt;
    QStringList parts;
    for (const QString &part : folder.split(QRegularExpression(QStringLiteral("[/\\\\]")), Qt::SkipEmptyParts)) {
        if (part == QLatin1String("..") || part.contains(QChar(0)))
            return std::nullopt;
        if (part != QLatin1String("."))
            parts << part;
    }
    const QString relativeFolder = parts.join(QLatin1Char('/'));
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
    return QDir(base).filePath(sub);
}

std::optional<QString> computeDestPath(const QString &base, const UploadRecord &record, int currentYear)
{
    if (!isPlainName(record.name))
        return std::nullopt;
    const auto folder = getDestinationFolder(base, record, currentYear);
    if (!folder)
        return std::nullopt;
    return *folder + QLatin1Char('/') + record.name;
}

QString partFilePath(const QString &destination, qint64 index)
{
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
    const QString realBase = QFileInfo(base).canonicalFilePath();
    if (realBase.isEmpty())
        return false;
    QString probe = QFileInfo(destination).absolutePath();
    while (!QFileInfo::exists(probe)) {
        const QString up = QFileInfo(probe).absolutePath();
        if (up == probe)
            return false;
        probe = up;
    }
    const QString real = QFileInfo(probe).canonicalFilePath();
    return real == realBase || real.startsWith(realBase.endsWith(QLatin1Char('/')) ? realBase : realBase + QLatin1Char('/'));
}

} // namespace ombrisca::phonelink
