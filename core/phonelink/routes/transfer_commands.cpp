#include "core/phonelink/routes/transfer_commands.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <new>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <unistd.h>

#include "core/base/async.h"
#include "core/base/atomic_file.h"
#include "core/base/file_names.h"
#include "core/base/format.h"
#include "core/base/log_service.h"
#include "core/catalogue/catalogue_ops.h"
#include "core/catalogue/catalogue_writer.h"
#include "core/catalogue/codes.h"
#include "core/catalogue/paths.h"
#include "core/media/content_hash.h"
#include "core/phonelink/identity/trusted_devices.h"
#include "core/phonelink/routes/transfer_queries.h"
#include "core/platform/app_paths.h"
#include "core/platform/platform.h"
#include "core/volumes/volume_registry.h"

namespace ombrisca::phonelink {

namespace {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// The ordered JSON type keeps keys in insertion order, so "status" comes first in the replies that
// begin with it.
QByteArray dump(const OrderedJson &reply)
{
    return QByteArray::fromStdString(reply.dump());
}

QString first8(const QString &hash)
{
    return hash.left(8);
}

// The first bytes of a joined file: fewer than four, or four zero bytes,
// mean the phone sent a file that was never written.
bool headerLooksCorrupt(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return false; // unreadable here is not proof of a bad file
    const QByteArray head = file.read(4);
    return head.size() < 4 || head == QByteArray(4, '\0');
}

void removeParts(const QString &destination, qint64 count)
{
    // A part that is already gone makes remove return false, which is ignored, so this can run
    // after a join that stopped at a missing part.
    for (qint64 i = 0; i < count; ++i)
        QFile::remove(partFilePath(destination, i));
}

QString errnoText()
{
    return QString::fromLocal8Bit(std::strerror(errno));
}

using ChunkPlaces = std::map<qint64, ChunkPlace>;

// The indexes below `total` of the chunk records beside `destination`, by
// their names alone, found by listing the folder (what a phone claims as the
// number of chunks is no bound). The folder may hold thousands of photos and
// is listed for each chunk: by readdir, without file information for each.
std::vector<qint64> recordIndexes(const QString &destination, qint64 total)
{
    const QFileInfo info(destination);
    const QByteArray prefix = encodeFileName(info.fileName()) + ".c";
    std::vector<qint64> indexes;
    DIR *folder = ::opendir(encodeFileName(info.absolutePath()).constData());
    if (!folder)
        return indexes;
    while (const dirent *entry = ::readdir(folder)) {
        const QByteArrayView name(entry->d_name);
        if (!name.startsWith(prefix))
            continue;
        const QByteArrayView digits = name.sliced(prefix.size());
        bool isIndex = false;
        const qint64 index = digits.toLongLong(&isIndex);
        // Only the very name of that index's record: "c07" or "c+7" is none.
        if (isIndex && index >= 0 && index < total && QByteArray::number(index) == digits)
            indexes.push_back(index);
    }
    ::closedir(folder);
    return indexes;
}

// A chunk record as read from its file; none when it is not a regular file
// or not a whole record.
std::optional<ChunkPlace> readChunkRecord(const QString &path)
{
    // Not blocking: something else under a record's name (a FIFO) must not
    // hold the reader.
    const int fd = ::open(encodeFileName(path).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    struct stat status{};
    char text[64];
    ssize_t n = -1;
    if (::fstat(fd, &status) == 0 && S_ISREG(status.st_mode)) {
        do
            n = ::read(fd, text, sizeof text);
        while (n < 0 && errno == EINTR);
    }
    ::close(fd);
    return n > 0 ? parseChunkRecord(QByteArrayView(text, n)) : std::nullopt;
}

// The records of the chunks received so far, by index. A record that is
// torn, or points beyond the temporary file (its bytes did not all reach the
// disk), stands for no chunk.
ChunkPlaces chunkPlaces(const QString &destination, const QString &temporary, qint64 total)
{
    const QFileInfo held(temporary);
    const qint64 heldSize = held.isFile() ? held.size() : -1;
    ChunkPlaces places;
    for (const qint64 index : recordIndexes(destination, total)) {
        const auto place = readChunkRecord(partFilePath(destination, index));
        if (place && place->offset <= heldSize && place->length <= heldSize - place->offset)
            places.emplace(index, *place);
    }
    return places;
}

// Whether every chunk of the upload is on disk. The names are counted first:
// until the last chunk no record needs reading.
bool allChunksHeld(const QString &destination, const QString &temporary, qint64 total)
{
    return qint64(recordIndexes(destination, total).size()) == total
           && qint64(chunkPlaces(destination, temporary, total).size()) == total;
}

// Where chunk `index` of `length` bytes goes in the temporary file: at
// index × the chunk size (the longest of the other leading chunks, as a
// short one is resent whole), the last one ending at the file's size. A
// place that would overlap another chunk's bytes (chunks of uneven sizes, no
// size sent) is taken past everything instead; the join puts it in order.
qint64 placeFor(const ChunkPlaces &places, qint64 index, qint64 total, qint64 length, std::optional<qint64> size)
{
    qint64 offset = -1;
    if (index == total - 1) {
        if (size && *size >= length)
            offset = *size - length;
    } else {
        qint64 slot = length;
        for (const auto &[i, place] : places) {
            if (i != index && i + 1 < total)
                slot = std::max(slot, place.length);
        }
        // An index no file could reach is put past everything, not wrapped.
        offset = index < std::numeric_limits<qint64>::max() / std::max<qint64>(slot, 1) ? index * slot : -1;
    }
    qint64 spare = size.value_or(0);
    bool overlaps = offset < 0;
    for (const auto &[i, other] : places) {
        if (i == index)
            continue;
        spare = std::max(spare, other.offset + other.length);
        overlaps = overlaps || (offset < other.offset + other.length && other.offset < offset + length);
    }
    return overlaps ? spare : offset;
}

// Memory whose address the disk can take bytes from directly.
constexpr qsizetype kDiskBlock = 4096;

// A chunk's decoded bytes, in memory aligned to kDiskBlock (shared, as the
// worker's job is copied).
struct ChunkBytes
{
    std::shared_ptr<char> data;
    qsizetype size = 0;
};

// Room for the bytes of `textSize` characters of Base64.
ChunkBytes chunkRoom(qsizetype textSize)
{
    const qsizetype room = (base64DecodeRoom(textSize) + kDiskBlock - 1) / kDiskBlock * kDiskBlock;
    char *memory = static_cast<char *>(std::aligned_alloc(kDiskBlock, size_t(room)));
    if (!memory)
        throw std::bad_alloc();
    return ChunkBytes{std::shared_ptr<char>(memory, std::free), 0};
}

// Decodes `text` into the room chunkRoom made for it.
void decodeChunk(QByteArray text, ChunkBytes &bytes)
{
    if (const auto size = decodeCleanBase64(text, bytes.data.get())) {
        bytes.size = *size;
        return;
    }
    // Text with line breaks or other characters: the lenient decoder, which
    // never makes more bytes than clean text of that length.
    const QByteArray lenient = decodeBase64(std::move(text));
    std::memcpy(bytes.data.get(), lenient.constData(), size_t(lenient.size()));
    bytes.size = lenient.size();
}

// Writes all of `size` bytes at `offset`; the bytes written before an error.
qint64 writeAllAt(int fd, const char *data, qint64 size, qint64 offset)
{
    qint64 done = 0;
    while (done < size) {
        const ssize_t n = ::pwrite(fd, data + done, size_t(size - done), offset + done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        done += n;
    }
    return done;
}

// Writes `size` bytes at `offset` of the open file `fd`. The whole disk
// blocks among them go from memory to the disk directly (O_DIRECT): they
// must be on the disk before the chunk counts anyway, and copying megabytes
// into the page cache only to write them back at once costs more than the
// write. The rest, and everything where the filesystem or the alignment does
// not allow it, goes through the page cache. False, errno set, when not all
// bytes were written.
bool writeAt(int fd, const char *data, qint64 size, qint64 offset)
{
    qint64 done = 0;
#ifdef O_DIRECT
    const qint64 direct = offset % kDiskBlock == 0 && reinterpret_cast<quintptr>(data) % kDiskBlock == 0
                              ? size / kDiskBlock * kDiskBlock
                              : 0;
    const int flags = direct > 0 ? ::fcntl(fd, F_GETFL) : -1;
    if (flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_DIRECT) == 0) {
        // A filesystem may refuse direct writes only when they are made;
        // whatever they did not write goes through the cache below.
        done = writeAllAt(fd, data, direct, offset);
        if (::fcntl(fd, F_SETFL, flags) != 0)
            return false;
    }
#endif
    return writeAllAt(fd, data + done, size - done, offset + done) == size - done;
}

// Writes the chunk's bytes at their place in the temporary file, flushed to
// the disk, and only then its record: check_chunks counts what survives a
// crash. A record left from an earlier try of the same chunk goes first.
// Returns "" or why not.
QString writeChunk(const QString &destination, const QString &temporary, qint64 index, qint64 total,
                   std::optional<qint64> size, const ChunkBytes &bytes)
{
    const QString recordPath = partFilePath(destination, index);
    const ChunkPlaces places = chunkPlaces(destination, temporary, total);
    if (QFileInfo::exists(recordPath) && !QFile::remove(recordPath))
        return QStringLiteral("%1: rimozione non riuscita").arg(recordPath);
    const ChunkPlace place{placeFor(places, index, total, bytes.size, size), bytes.size};
    const int fd = ::open(encodeFileName(temporary).constData(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0)
        return QStringLiteral("%1: %2").arg(temporary, errnoText());
    const bool synced = writeAt(fd, bytes.data.get(), bytes.size, place.offset) && ::fdatasync(fd) == 0;
    const QString error = synced ? QString() : QStringLiteral("%1: %2").arg(temporary, errnoText());
    ::close(fd);
    if (!synced)
        return error;
    // One small write: a crash leaves it whole or unreadable, never a
    // record of other bytes.
    QFile record(recordPath);
    const QByteArray text = chunkRecordText(place);
    if (!record.open(QIODevice::WriteOnly | QIODevice::Truncate) || record.write(text) != text.size())
        return QStringLiteral("%1: %2").arg(recordPath, record.errorString());
    return QString();
}

// Makes the temporary file the chunks in order, flushed to the disk.
// Chunks of even sizes already lie in order and are only flushed once
// more; others are copied in order to a new file that takes the place of the
// temporary one. Returns "" or why not.
QString joinChunks(const ChunkPlaces &places, const QString &temporary)
{
    qint64 length = 0;
    bool inOrder = true;
    for (const auto &[index, place] : places) {
        inOrder = inOrder && place.offset == length;
        length += place.length;
    }
    const QString target = inOrder ? temporary : temporary + QStringLiteral(".join");
    QFile out(target);
    if (!out.open(inOrder ? QIODevice::ReadWrite : QIODevice::WriteOnly | QIODevice::Truncate))
        return out.errorString();
    if (!inOrder) {
        QFile in(temporary);
        if (!in.open(QIODevice::ReadOnly))
            return in.errorString();
        QByteArray buffer(1 << 20, Qt::Uninitialized);
        for (const auto &[index, place] : places) {
            if (!in.seek(place.offset))
                return in.errorString();
            for (qint64 left = place.length; left > 0;) {
                const qint64 n = in.read(buffer.data(), std::min<qint64>(left, buffer.size()));
                if (n <= 0)
                    return in.errorString();
                if (out.write(buffer.constData(), n) != n)
                    return out.errorString();
                left -= n;
            }
        }
    } else if (out.size() != length && !out.resize(length)) {
        return out.errorString();
    }
    if (!out.flush() || ::fsync(out.handle()) != 0)
        return out.errorString().isEmpty() ? QStringLiteral("sync failed") : out.errorString();
    out.close();
    if (!inOrder && std::rename(encodeFileName(target).constData(), encodeFileName(temporary).constData()) != 0) {
        const QString error = errnoText();
        QFile::remove(target);
        return error;
    }
    return QString();
}

void setModificationTime(const QString &path, qint64 createdAt)
{
    // createdAt is in milliseconds since 1970. Zero or a negative value means no usable capture
    // time, and the file keeps the time it was written.
    if (createdAt < 1)
        return;
    QFile file(path);
    // ReadWrite matters: WriteOnly alone would truncate the file. If the open fails the time is
    // left as it is, since a wrong date is no reason to refuse a stored file.
    if (file.open(QIODevice::ReadWrite))
        file.setFileTime(QDateTime::fromMSecsSinceEpoch(createdAt), QFileDevice::FileModificationTime);
}

// Where the phone keeps the file, in the form stored for its copy.
QString phonePathOf(const UploadRecord &record)
{
    // Folder "DCIM/Camera" and name "a.jpg" are joined as "DCIM/Camera/a.jpg" before normalizing;
    // with an empty folder the name stands alone, without a leading slash.
    return paths::normalizePath(record.folder.isEmpty() ? record.name
                                                        : record.folder + QLatin1Char('/') + record.name);
}

// The hidden name a file is assembled or written under before it is known
// to be right.
QString temporaryBeside(const QString &destination)
{
    const QFileInfo info(destination);
    // "/p/IMG_1.jpg" gives "/p/.IMG_1.jpg.ombrisca-part". Staying in the same folder keeps the
    // later rename on one filesystem, which rename requires. The name depends on the destination
    // alone, so two uploads to one destination share it.
    return info.dir().filePath(QLatin1Char('.') + info.fileName() + QStringLiteral(".ombrisca-part"));
}

// "IMG_1.jpg" taken by another file: "IMG_1 (1).jpg", "IMG_1 (2).jpg", …
QString freeNameBeside(const QString &destination)
{
    const QFileInfo info(destination);
    // Only the last extension is split off: "a.b.jpg" has stem "a.b" and becomes "a.b (1).jpg". A
    // name without an extension gets the number at its end.
    const QString stem = info.completeBaseName();
    const QString suffix = info.suffix().isEmpty() ? QString() : QLatin1Char('.') + info.suffix();
    for (int i = 1;; ++i) {
        // The three texts go into one arg call, which replaces all markers in a single pass, so a
        // file name that itself contains "%2" is not expanded.
        const QString candidate = info.dir().filePath(QStringLiteral("%1 (%2)%3").arg(argText(stem), argText(i),
                                                                                      argText(suffix)));
        if (!QFileInfo::exists(candidate))
            return candidate;
    }
}

} // namespace

struct TransferCommands::Command
{
    Json body;
    // The file content of send_file and send_file_chunk, handed over once
    // to its decoding so that it is decoded in its own buffer.
    mutable QByteArray base64;
    QString name;
    QString deviceId;
    UploadRecord record;
    std::optional<QString> destination;
};

TransferCommands::TransferCommands(PhoneContext context, QObject *parent)
    : QObject(parent), baseFolder(userProfileDir()), m_ctx(context)
{
}

QCoro::Task<std::optional<QByteArray>> TransferCommands::handleTcpConnection(QByteArray request)
{
    Command command;
    try {
        UploadCommand parsed =
            co_await async::runPure([bytes = std::move(request)]() mutable { return parseUploadCommand(std::move(bytes)); });
        command.body = std::move(parsed.body);
        command.base64 = std::move(parsed.base64);
    } catch (const std::exception &e) {
        LogService::write(QStringLiteral("Errore TCP: %1").arg(QString::fromUtf8(e.what())));
        co_return std::nullopt;
    }
    const Json &body = command.body;
    command.deviceId = jsonText(body, "device_id");
    const QString token = jsonText(body, "token");
    const auto present = [&body](const char *key) {
        const auto it = body.find(key);
        return it != body.end() && it->is_string();
    };
    if (!m_ctx.identity.trustedDevices
        || !m_ctx.identity.trustedDevices->isValid(present("device_id") ? std::optional(command.deviceId) : std::nullopt,
                                          present("token") ? std::optional(token) : std::nullopt))
        co_return dump({{"status", "error"}, {"error", "unauthorized"}});

    command.name = jsonText(body, "command");
    LogService::write(QStringLiteral("Comando ricevuto: %1").arg(command.name));
    m_ctx.activity.mark();
    if (const auto it = body.find("file"); it != body.end())
        command.record = parseUploadRecord(*it);
    command.destination = computeDestPath(baseFolder, command.record, QDate::currentDate().year());
    if (command.destination && !landsInside(baseFolder, *command.destination)) {
        // A folder link in the profile leads elsewhere: nothing is written
        // there, and the phone keeps the file to send again.
        LogService::write(QStringLiteral("[Upload] destinazione fuori dal profilo, rifiutata: %1").arg(*command.destination));
        if (command.name == QLatin1String("send_file") || command.name == QLatin1String("send_file_chunk"))
            co_return dump({{"status", "error"}, {"reason", "destination_outside_profile"}});
        command.destination.reset();
    }

    if (command.name == QLatin1String("ping"))
        co_return dump({{"status", "pong"}});
    if (command.name == QLatin1String("list_new_files"))
        co_return co_await listNewFiles(command);
    if (command.name == QLatin1String("list_synced_files"))
        co_return co_await listSyncedFiles();
    if (command.name == QLatin1String("send_file"))
        co_return co_await sendFile(command);
    if (command.name == QLatin1String("send_file_chunk"))
        co_return co_await sendFileChunk(command);
    if (command.name == QLatin1String("check_chunks"))
        co_return co_await checkChunks(command);
    co_return std::nullopt;
}

QCoro::Task<QByteArray> TransferCommands::listNewFiles(const Command &command)
{
    QStringList ids;
    // A missing `files`, or one that is not an array, counts as an empty list; elements that are
    // not objects are passed over.
    if (const auto it = command.body.find("files"); it != command.body.end() && it->is_array()) {
        for (const Json &file : *it) {
            if (file.is_object())
                ids << jsonText(file, "id");
        }
    }
    // The count and the lookup share one read transaction, so both describe the same state of the
    // catalogue. The ids are captured by value because the work runs while this coroutine is
    // suspended.
    const auto [known, fresh] = co_await m_ctx.db()->run([ids](sql::Connection &connection) {
        return connection.readTransaction([&](sql::Connection &c) {
            return std::pair{catalogue::countFiles(c), transfer_queries::unknownHashes(c, ids)};
        });
    });
    LogService::write(QStringLiteral("DB ha %1 hash").arg(known));
    LogService::write(QStringLiteral("fileList: %1 file").arg(ids.size()));
    LogService::write(QStringLiteral("list_new_files: %1 file nuovi su %2").arg(argText(fresh.size()),
                                                                                argText(ids.size())));
    // Started explicitly as an array, so that having nothing to ask for is sent as [] and not as
    // null.
    OrderedJson needed = OrderedJson::array();
    for (const QString &id : fresh)
        needed.push_back(id.toStdString());
    co_return dump({{"needed", needed}});
}

QCoro::Task<QByteArray> TransferCommands::listSyncedFiles()
{
    OrderedJson synced = OrderedJson::array();
    try {
        const QStringList hashes = co_await transfer_queries::hashesWithOkCopy(*m_ctx.db());
        for (const QString &hash : hashes)
            synced.push_back(hash.toStdString());
        LogService::write(QStringLiteral("list_synced_files: invio %1 id").arg(hashes.size()));
    } catch (const std::exception &e) {
        LogService::write(QStringLiteral("list_synced_files errore: %1").arg(QString::fromUtf8(e.what())));
        // On a failure the phone gets an empty list in the usual form, not an error; anything
        // already gathered is dropped, so a partial list is never sent.
        synced = OrderedJson::array();
    }
    co_return dump({{"synced", synced}});
}

// Gives nullopt when no namesake has a live copy in the catalogue. A copy with the record's hash
// wins at once; after that a namesake with no file on disk comes before one with other bytes. For
// example, if file 5 holds other bytes and file 9 is gone from disk, the answer is 9 with onDisk
// and otherBytes both false.
QCoro::Task<std::optional<TransferCommands::Found>> TransferCommands::findCopyOnDisk(const UploadRecord &record)
{
    // A file of the same name and size is the uploaded one only when a copy
    // on disk has the record's bytes; a namesake with other bytes is another
    // photo, and the upload must be stored beside it.
    const QList<qint64> namesakes =
        co_await transfer_queries::namesakesWithLiveCopy(*m_ctx.db(), record.name, record.size.value_or(-1));
    std::optional<Found> absent;
    bool otherBytes = false;
    for (const qint64 fileId : namesakes) {
        bool onDisk = false;
        for (const catalogue::LiveCopy &copy :
             co_await catalogue::liveCopies(*m_ctx.db(), catalogue::FileKey::byId(fileId))) {
            const QString absolute =
                paths::resolvePinPath(m_ctx.volumeRoots, copy.path, copy.scanFrom, copy.rootPath, copy.volumeId);
            // The catalogue may still list a copy that has been deleted or whose volume is not
            // mounted; only a regular file at the resolved path counts.
            if (!QFileInfo(absolute).isFile())
                continue;
            onDisk = true;
            const std::optional<QString> held = co_await async::runPure([absolute]() -> std::optional<QString> {
                try {
                    return media::quickHashFilePath(absolute);
                } catch (const std::exception &) {
                    return std::nullopt; // unreadable: not proof of the same bytes
                }
            });
            // An empty optional equals no text, so an unreadable file can never match, not even a
            // record with an empty id.
            if (held == record.id)
                co_return Found{fileId, true, false};
        }
        // An unreadable file was counted as on disk, so it ends up here as other bytes: the upload
        // is then stored beside it instead of being taken as already present.
        otherBytes = otherBytes || onDisk;
        // The query orders by id, so the first namesake without a file on disk is the one with the
        // lowest id.
        if (!onDisk && !absent)
            absent = Found{fileId, false, false};
    }
    if (absent)
        co_return absent;
    // The id is only that of the first namesake and need not be the file that was read. Callers
    // use fileId only when otherBytes is false.
    if (otherBytes)
        co_return Found{namesakes.first(), false, true};
    co_return std::nullopt;
}

QCoro::Task<> TransferCommands::adoptHash(qint64 fileId, const UploadRecord &record)
{
    // A failure, such as another row already holding this hash, is logged and not passed on. The
    // upload can go on because later steps look for the row by hash first.
    try {
        co_await transfer_queries::adoptHash(*m_ctx.db(), fileId, record.id);
    } catch (const std::exception &e) {
        LogService::write(QStringLiteral("OMBRISCA: UPDATE hash collide con riga esistente (%1): %2 — uso la riga "
                                         "con hash corretto")
                              .arg(record.name, QString::fromUtf8(e.what())));
    }
}

QCoro::Task<> TransferCommands::setPositionOnNamesakes(const UploadRecord &record)
{
    // A position needs both coordinates; with only one the namesakes are left untouched.
    if (!record.lat || !record.lng)
        co_return;
    co_await transfer_queries::setPositionOnNamesakes(*m_ctx.db(), *record.lat, *record.lng, record.name,
                                                      record.size.value_or(-1));
}

QCoro::Task<> TransferCommands::recordPhoneCopy(const UploadRecord &record, const QString &deviceId,
                                                const QString &phonePath)
{
    // The row of the record's hash when there is one, else the namesake.
    co_await m_ctx.db()->run([key = catalogue::FileKey::byHashOrNamesake(record.id, record.name, record.size.value_or(-1)),
                              deviceId, phonePath, now = nowMs()](sql::Connection &c) {
        catalogue::CatalogueWriter(c).upsertPhoneCopy(key, deviceId, phonePath, now);
    });
}

QString TransferCommands::placeVerified(const QString &temporary, const QString &destination,
                                        const UploadRecord &record)
{
    // Another file may already hold the name (two phones, two different
    // IMG_0001.jpg): it is never replaced by a different one.
    QString target = destination;
    // If the file at the destination has the record's hash, the rename below replaces it with
    // identical bytes. With another hash, or when it cannot be read and `held` stays empty, the
    // new file goes to a free name such as "IMG_0001 (1).jpg".
    if (QFileInfo::exists(destination)) {
        QString held;
        try {
            held = media::quickHashFilePath(destination);
        } catch (const std::exception &) {
        }
        if (held != record.id)
            target = freeNameBeside(destination);
    }
    // rename puts the complete file under its name in one step, so the folder never shows a
    // half-written one. A failure throws, and both callers turn that into an error reply.
    if (std::rename(encodeFileName(temporary).constData(), encodeFileName(target).constData()) != 0)
        throw std::runtime_error(QStringLiteral("rename %1: %2").arg(target, QString::fromLocal8Bit(std::strerror(errno))).toStdString());
    setModificationTime(target, record.createdAt);
    return target;
}

// Enters a file that already has its final name: its row, its copy on this computer and its copy
// on the phone. `path` must be the one placeVerified returned, which can differ from the computed
// destination.
QCoro::Task<> TransferCommands::recordStored(const QString &path, const UploadRecord &record,
                                             const QString &deviceId, bool chunked)
{
    const auto volumeId = co_await m_ctx.volumeRegistry.volumeIdForPath(path);
    QString copyPath = path;
    // On a known volume with a scan folder the copy is stored relative to that folder; in any
    // other case the full path is kept.
    if (volumeId) {
        const QString scanFrom = co_await transfer_queries::scanFolderOf(*m_ctx.db(), *volumeId);
        if (!scanFrom.isEmpty())
            copyPath = paths::makeRelPath(platform::current().pathStyle(), path, scanFrom);
    }
    const QString phonePath = phonePathOf(record);
    const int mediaType = codes::mediaTypeInt(record.label);
    // Without a usable capture time the row gets the time of arrival, while the file's own
    // modification time is left alone by setModificationTime.
    const qint64 createdAt = record.createdAt >= 1 ? record.createdAt : nowMs();
    const qint64 now = nowMs();
    // The row and both copies are written in one transaction, so no reader sees the file without
    // its copies. Everything is captured by value because the work runs while this coroutine
    // waits.
    co_await m_ctx.db()->transaction([=](sql::Connection &c) {
        catalogue::CatalogueWriter writer(c);
        writer.upsertFile({record.id, record.name, record.size.value_or(0), createdAt, record.lat, record.lng, mediaType,
                           QVariant()},
                          catalogue::KeepRule::KeepExisting);
        // sendFile has already set the position before storing, so only the chunked path does it
        // here.
        if (chunked && record.lat && record.lng)
            transfer_queries::setPositionOnNamesakes(c, *record.lat, *record.lng, record.name, record.size.value_or(-1));
        const auto fileId = transfer_queries::fileIdOf(c, record.id);
        if (!fileId)
            return;
        writer.upsertLocalCopy(catalogue::FileKey::byId(*fileId), codes::kPcLocalDevice, copyPath, 1, volumeId);
        writer.upsertPhoneCopy(catalogue::FileKey::byId(*fileId), deviceId, phonePath, now);
    });
    // The count and the signal come after the transaction, so listeners find the rows in place; if
    // it throws, neither happens.
    m_ctx.counts.addFiles(1);
    Q_EMIT fileStored(path);
}

QCoro::Task<QByteArray> TransferCommands::sendFile(const Command &command)
{
    const UploadRecord &record = command.record;
    const QByteArray bytes =
        co_await async::runPure([encoded = std::move(command.base64)]() mutable { return decodeBase64(std::move(encoded)); });
    if (isWhatsAppFile(record) || !command.destination) {
        LogService::write(QStringLiteral("OMBRISCA PC: rifiuto file da app esterna: %1 (%2)").arg(record.name, record.folder));
        co_return dump({{"status", "ok"}});
    }
    const QString destination = *command.destination;
    try {
        if (record.id.isEmpty() || !record.size)
            throw std::runtime_error("record senza id, name o size");
        const auto found = co_await findCopyOnDisk(record);
        if (found && !found->onDisk && !found->otherBytes) {
            co_await catalogue::markLiveCopiesMissing(*m_ctx.db(), found->fileId);
            LogService::write(QStringLiteral("OMBRISCA: file in DB ma assente su disco (%1) → salvo copia ricevuta").arg(record.name));
        }
        co_await setPositionOnNamesakes(record);
        if (found && found->onDisk) {
            co_await adoptHash(found->fileId, record);
            co_await recordPhoneCopy(record, command.deviceId, QString());
            LogService::write(QStringLiteral("File già presente (hash+copia tel aggiornati): %1 hash=%2")
                                  .arg(record.name, first8(record.id)));
            co_return dump({{"status", "ok"}});
        }
        LogService::write(QStringLiteral("Salvo file: %1 (%2 bytes)").arg(argText(destination), argText(bytes.size())));
        // The content is checked before anything is written under a name
        // that counts: a bad transfer leaves nothing behind.
        const QString temporary = temporaryBeside(destination);
        const auto [hash, error] = co_await async::runPure([bytes, destination, temporary, id = record.id]() {
            const QString computed = media::quickHashBytes(bytes);
            if (computed != id)
                return std::pair{computed, QString()};
            if (!QDir().mkpath(QFileInfo(destination).absolutePath()))
                return std::pair{computed, QStringLiteral("cartella non creata: %1").arg(QFileInfo(destination).absolutePath())};
            return std::pair{computed, writeFileAtomically(temporary, bytes)};
        });
        if (hash != record.id) {
            LogService::write(QStringLiteral("OMBRISCA ⚠️ HASH MISMATCH %1 atteso=%2 ricevuto=%3 — elimino, telefono "
                                             "reinvierà")
                                  .arg(record.name, first8(record.id), first8(hash)));
            co_return dump({{"status", "error"}, {"reason", "hash_mismatch"}});
        }
        if (!error.isEmpty())
            throw std::runtime_error(error.toStdString());
        const QString placed = placeVerified(temporary, destination, record);
        LogService::write(QStringLiteral("File salvato e verificato (hash OK)!"));
        co_await recordStored(placed, record, command.deviceId, false);
        LogService::write(QStringLiteral("Inserito: %1 hash=%2").arg(record.name, first8(record.id)));
        co_return dump({{"status", "ok"}});
    } catch (const std::exception &e) {
        const QString why = QString::fromUtf8(e.what());
        LogService::write(QStringLiteral("Errore DB: %1").arg(why));
        co_return dump({{"status", "error"}, {"reason", ("db_error: " + why).toStdString()}});
    }
}

QCoro::Task<QByteArray> TransferCommands::sendFileChunk(const Command &command)
{
    const UploadRecord &record = command.record;
    const qint64 index = jsonInteger(command.body, "chunk_index").value_or(0);
    const qint64 total = jsonInteger(command.body, "total_chunks").value_or(1);
    const auto chunkReply = [index](const char *status) { return OrderedJson{{"status", status}, {"chunk", index}}; };
    const auto failed = [&](const QString &reason) {
        OrderedJson reply = chunkReply("error");
        reply["reason"] = reason.toStdString();
        return dump(reply);
    };
    try {
        if (index == 0) {
            if (isWhatsAppFile(record) || !command.destination) {
                LogService::write(
                    QStringLiteral("OMBRISCA PC: rifiuto chunk da app esterna: %1 (%2)").arg(record.name, record.folder));
                m_skip.insert(record.id);
            } else if (const auto found = co_await findCopyOnDisk(record); found && !found->otherBytes) {
                co_await adoptHash(found->fileId, record);
                if (found->onDisk) {
                    LogService::write(QStringLiteral("Chunk skip (già presente su disco): %1").arg(record.name));
                    m_skip.insert(record.id);
                    co_await recordPhoneCopy(record, command.deviceId, phonePathOf(record));
                } else {
                    LogService::write(QStringLiteral("OMBRISCA: file in DB ma assente su disco (%1) → ricevo i byte "
                                                     "reali invece di skippare")
                                          .arg(record.name));
                }
            }
        }
    } catch (const std::exception &e) {
        const QString why = QString::fromUtf8(e.what());
        LogService::write(QStringLiteral("Errore DB chunk: %1").arg(why));
        co_return failed(QStringLiteral("db_error: ") + why);
    }
    // A record that may not be stored is acknowledged whatever chunk it
    // starts from (a resumed upload does not begin at 0).
    const bool skip = m_skip.contains(record.id) || !command.destination;
    LogService::write(QStringLiteral("[chunk] %1 chunk=%2/%3 skip=%4 hash=%5")
                          .arg(argText(record.name), argText(index), argText(total))
                          .arg(skip ? QStringLiteral("true") : QStringLiteral("false"), first8(record.id)));
    if (skip) {
        if (index + 1 == total)
            m_skip.remove(record.id);
        co_return dump(chunkReply("ok"));
    }
    if (index < 0 || total < 1 || index >= total)
        co_return failed(QStringLiteral("db_error: chunk %1 di %2").arg(argText(index), argText(total)));
    const QString destination = *command.destination;
    const QString temporary = temporaryBeside(destination);
    // Each chunk is written once, at its place in one temporary file beside
    // the destination; the whole file then takes its name by a rename.
    // The room for the bytes is taken here, on the event loop's thread: the
    // allocator then keeps the megabytes of one chunk after another in one
    // place for the next, instead of one copy for each worker thread.
    ChunkBytes room = chunkRoom(command.base64.size());
    const auto [written, complete] = co_await async::runPure(
        [encoded = std::move(command.base64), bytes = std::move(room), destination, temporary, index, total,
         size = record.size]() mutable {
            decodeChunk(std::move(encoded), bytes);
            if (!QDir().mkpath(QFileInfo(destination).absolutePath()))
                return std::pair{QStringLiteral("cartella non creata: %1").arg(QFileInfo(destination).absolutePath()), false};
            const QString error = writeChunk(destination, temporary, index, total, size, bytes);
            return std::pair{error, error.isEmpty() && allChunksHeld(destination, temporary, total)};
        });
    if (!written.isEmpty()) {
        LogService::write(QStringLiteral("Errore DB chunk: %1").arg(written));
        co_return failed(QStringLiteral("db_error: ") + written);
    }
    LogService::write(QStringLiteral("Chunk %1/%2: %3").arg(argText(index), argText(total - 1), argText(record.name)));
    if (!complete)
        co_return dump(chunkReply("ok"));
    // Two chunks finishing together both see the set complete; one joins.
    if (m_joining.contains(destination))
        co_return dump(chunkReply("ok"));
    m_joining.insert(destination);
    LogService::write(QStringLiteral("[chunk] Tutti %1 chunk presenti — assemblo: %2").arg(argText(total),
                                                                                           argText(record.name)));
    // The reason a join is refused, and the hash it had (or why it failed).
    const auto [reason, hash] = co_await async::runPure([destination, total, temporary, id = record.id]() {
        const QString error = joinChunks(chunkPlaces(destination, temporary, total), temporary);
        removeParts(destination, total);
        if (!error.isEmpty())
            return std::pair{QStringLiteral("assembly_failed"), error};
        if (headerLooksCorrupt(temporary))
            return std::pair{QStringLiteral("corrupt_header"), QString()};
        if (id.isEmpty())
            return std::pair{QString(), QString()};
        try {
            const QString computed = media::quickHashFilePath(temporary);
            return std::pair{computed == id ? QString() : QStringLiteral("hash_mismatch"), computed};
        } catch (const std::exception &) {
            return std::pair{QString(), QString()}; // could not be read back: not proof of a bad join
        }
    });
    m_joining.remove(destination);
    if (reason == QLatin1String("assembly_failed"))
        LogService::write(QStringLiteral("[chunk] Errore assemblaggio: %1").arg(hash));
    if (reason == QLatin1String("hash_mismatch"))
        LogService::write(QStringLiteral("[chunk] ⚠️ HASH MISMATCH %1 atteso=%2 assemblato=%3 — elimino, telefono "
                                         "reinvierà")
                              .arg(record.name, first8(record.id), first8(hash)));
    if (!reason.isEmpty()) {
        LogService::write(QStringLiteral("[chunk] CORROTTO dopo assemblaggio — elimino, telefono reinvierà: %1").arg(record.name));
        QFile::remove(temporary);
        co_return failed(reason);
    }
    try {
        const QString placed = placeVerified(temporary, destination, record);
        co_await recordStored(placed, record, command.deviceId, true);
    } catch (const std::exception &e) {
        const QString why = QString::fromUtf8(e.what());
        LogService::write(QStringLiteral("Errore DB chunk: %1").arg(why));
        co_return failed(QStringLiteral("db_error: ") + why);
    }
    LogService::write(QStringLiteral("Completato: %1").arg(record.name));
    co_return dump(chunkReply("ok"));
}

QCoro::Task<QByteArray> TransferCommands::checkChunks(const Command &command)
{
    const UploadRecord &record = command.record;
    const qint64 total = jsonInteger(command.body, "total_chunks").value_or(0);
    const qint64 chunkSize = jsonInteger(command.body, "chunk_size").value_or(0);
    const qint64 size = record.size.value_or(0);
    qint64 next = 0;
    if (command.destination && total > 0) {
        const QString destination = *command.destination;
        const auto places = co_await async::runPure([destination, total]() {
            return chunkPlaces(destination, temporaryBeside(destination), total);
        });
        for (auto it = places.find(0); it != places.end() && it->first == next; ++it, ++next) {
            const qint64 expected = next < total - 1 ? chunkSize : size - (total - 1) * chunkSize;
            if (it->second.length != expected)
                break;
        }
    }
    LogService::write(QStringLiteral("[check_chunks] %1: riparto da chunk %2/%3").arg(argText(record.name),
                                                                                      argText(next), argText(total)));
    co_return dump({{"status", "ok"}, {"next_chunk", next}});
}

} // namespace ombrisca::phonelink
