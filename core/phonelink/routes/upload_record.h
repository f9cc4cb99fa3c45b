#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <QtGlobal>

#include <nlohmann/json.hpp>

#include <optional>

namespace ombrisca::phonelink {

// What the phone says about a file it uploads.
struct UploadRecord
{
    QString id; // content hash
    QString name;
    std::optional<qint64> size;
    qint64 createdAt = 0; // ms since the epoch; 0 = unknown
    std::optional<double> lat;
    std::optional<double> lng;
    QString folder;
    QString label = QStringLiteral("photo"); // "photo", "video", "audio", "document", or the phone's own text
    bool isVideoRoot = false;
};

// Lenient readers of a JSON object's fields: a missing or mistyped key
// reads as "" or none.
QString jsonText(const nlohmann::json &object, const char *key);
std::optional<qint64> jsonInteger(const nlohmann::json &object, const char *key);

// Reads the `file` object of a command; missing or mistyped keys keep their
// defaults, so a record is always usable as far as it goes.
UploadRecord parseUploadRecord(const nlohmann::json &file);

// The phone's folder names WhatsApp: the app keeps its own copies, which are
// not taken.
bool isWhatsAppFile(const UploadRecord &record);

// Where a received file goes under `base` (the user's profile folder):
// Pictures/<folder>, Pictures/DCIM/Camera/<year>, Videos/<folder>, Music or
// Documents by its type. None when the name or the folder would lead
// outside `base` (an empty, "." or ".." name, a name with a separator, a
// folder that is absolute, names a drive or has a ".." part). The year is
// that of `createdAt` in local time, or `currentYear` when it is unknown.
std::optional<QString> computeDestPath(const QString &base, const UploadRecord &record, int currentYear);

// Whether `destination` lands inside `base` as the filesystem resolves it:
// its nearest existing folder, links followed, lies in `base`. A folder link
// inside the profile must not carry an upload elsewhere.
bool landsInside(const QString &base, const QString &destination);
// The folder part of it; none for a folder that would lead outside `base`.
std::optional<QString> getDestinationFolder(const QString &base, const UploadRecord &record, int currentYear);

// One command of the upload socket: its JSON object and the Base64 text of
// its "bytes" key. A file travels as several megabytes of Base64 inside the
// JSON; that text is cut out before the rest is parsed rather than going
// through the JSON reader character by character and being copied twice.
// Throws std::runtime_error when the request is not a JSON object.
struct UploadCommand
{
    nlohmann::json body; // without "bytes" when it was cut out
    QByteArray base64;
};
UploadCommand parseUploadCommand(QByteArray request);

// Standard Base64 decoded as Qt's lenient decoder does (characters outside
// the alphabet are skipped), at memory speed for the usual clean text.
QByteArray decodeBase64(QByteArray text);

// Clean standard Base64 (characters of the alphabet, then at most two "=")
// decoded into `out`, which must have base64DecodeRoom(text.size()) bytes;
// the number of bytes made. None for any other text, which is left to
// decodeBase64.
std::optional<qsizetype> decodeCleanBase64(QByteArrayView text, char *out);
qsizetype base64DecodeRoom(qsizetype textSize);

// The path of the small record of one received chunk of a chunked upload.
QString partFilePath(const QString &destination, qint64 index);

// Where one received chunk's bytes lie in the upload's temporary file. The
// record is written only once those bytes are on disk, so a record that
// reads whole stands for a chunk that survives a crash.
struct ChunkPlace
{
    qint64 offset = 0;
    qint64 length = 0;
    bool operator==(const ChunkPlace &) const = default;
};
QByteArray chunkRecordText(const ChunkPlace &place);
// None for text that is not a whole record (a torn write reads as none).
std::optional<ChunkPlace> parseChunkRecord(QByteArrayView text);

} // namespace ombrisca::phonelink
