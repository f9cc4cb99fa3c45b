/*
 * Turns the user's tags and descriptions into a versioned JSON document inside a ZIP archive, and
 * merges such a document back. On the way out, collect() reads the rows and write() serialises and
 * packs them. On the way in, importArchive() reads and checks the document before it opens a
 * transaction, so a rejected one changes nothing. Rows are matched by content hash, not by path,
 * which lets them find their files in another catalogue.
 */
#include "core/safety/tags_archive.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>

#include <nlohmann/json.hpp>

#include "core/base/format.h"

namespace ombrisca::safety {

namespace {

// The format itself nests three deep: the document, an array, and an object for each row.
constexpr int kMaxJsonDepth = 8;

std::string utf8(const QString &text)
{
    return text.toStdString();
}

// The text of a JSON value that should be text; none otherwise.
std::optional<QString> textOf(const nlohmann::json &object, const char *key)
{
    if (!object.is_object())
        return std::nullopt;
    const auto it = object.find(key);
    // get<std::string>() throws on any other type, so a number or null is treated like a missing
    // key.
    if (it == object.end() || !it->is_string())
        return std::nullopt;
    return QString::fromStdString(it->get<std::string>());
}

// Returns a reference, so the fallback is a static and `document` must outlive the result. A
// missing key or a value that is no array reads as an empty list.
const nlohmann::json &arrayOr(const nlohmann::json &document, const char *key)
{
    static const nlohmann::json empty = nlohmann::json::array();
    const auto it = document.find(key);
    return it != document.end() && it->is_array() ? *it : empty;
}

} // namespace

QByteArray tagsDocument(const TagsAndDescriptions &annotations, const QDateTime &exportedAt)
{
    nlohmann::ordered_json document;
    document["version"] = 1;
    // Microseconds, as the format has them.
    document["exported_at"] = utf8(exportedAt.toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz")) + QStringLiteral("000"));
    auto &tags = document["tags"] = nlohmann::ordered_json::array();
    for (const auto &row : annotations.tags)
        tags.push_back({{"hash", utf8(row.hash)}, {"tag", utf8(row.tag)}});
    // An ordered_json keeps its members in a vector, so adding one may move the others: `tags`
    // must not be used from here on.
    auto &descriptions = document["descriptions"] = nlohmann::ordered_json::array();
    for (const auto &row : annotations.descriptions)
        descriptions.push_back({{"hash", utf8(row.hash)}, {"description", utf8(row.description)}});
    // Compact output with non-ASCII text left as UTF-8. Invalid UTF-8 is replaced, where the
    // default handler would throw and lose the whole export.
    return QByteArray::fromStdString(document.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

TagsArchive::TagsArchive(volumes::VolumeContext context, QObject *parent) : QObject(parent), m_ctx(context)
{
}

QString TagsArchive::exportFileName(const QDateTime &when)
{
    // Names differ by the second, so two exports within the same second get the same name.
    return QStringLiteral("ombrisca_backup_%1.zip").arg(when.toString(QStringLiteral("yyyyMMdd_HHmmss")));
}

Database &TagsArchive::openDatabase() const
{
    Database *db = m_ctx.stores.db();
    if (!db || db->isClosed())
        throw ArchiveError(QStringLiteral("Il catalogo non è aperto"));
    return *db;
}

QCoro::Task<TagsAndDescriptions> TagsArchive::collect()
{
    co_return co_await openDatabase().run([](sql::Connection &c) {
        // One read transaction around both queries, so that the two lists show the same state of
        // the catalogue.
        return c.readTransaction([](sql::Connection &r) {
            return TagsAndDescriptions{archive_queries::taggedFiles(r), archive_queries::describedFiles(r)};
        });
    });
}

QCoro::Task<QString> TagsArchive::write(TagsAndDescriptions annotations, ArchivePassword password)
{
    const QString folder = QFileInfo(openDatabase().path()).absolutePath();
    // Taken once, so the file name and "exported_at" carry the same moment.
    const QDateTime now = QDateTime::currentDateTime();
    const QString target = QDir(folder).filePath(exportFileName(now));
    // The password is captured by reference: it lives in this coroutine's frame, which has to last
    // until the work is done.
    co_return co_await async::runPure([annotations = std::move(annotations), now, target, &password]() {
        zip_archive::EntrySource source;
        source.bytes = tagsDocument(annotations, now);
        try {
            return zip_archive::writeNewArchive(target, QString::fromLatin1(kTagsEntryName), source, password);
        } catch (const ArchiveError &e) {
            throw ArchiveError(QStringLiteral("Errore creazione ZIP: %1").arg(errorText(e)));
        }
    });
}

QCoro::Task<TagsImport> TagsArchive::importArchive(QString archivePath, ArchivePassword password)
{
    Database &db = openDatabase();
    nlohmann::json document = co_await async::runPure([archivePath, &password]() {
        zip_archive::Reader reader(archivePath, password);
        if (!reader.entrySize(QString::fromLatin1(kTagsEntryName)))
            throw ArchiveError(QStringLiteral("File backup non valido (ombrisca_tags.json non trovato)"));
        const QByteArray text = reader.readEntry(QString::fromLatin1(kTagsEntryName), kMaxTagsEntryBytes);
        try {
            // Nesting deeper than the format's is no document of ours.
            return nlohmann::json::parse(text.constBegin(), text.constEnd(),
                                         [](int depth, nlohmann::json::parse_event_t, nlohmann::json &) {
                                             // Throwing ends the parse at once; returning false
                                             // would only discard the value and read on.
                                             if (depth > kMaxJsonDepth)
                                                 throw ArchiveError(QStringLiteral("Documento JSON non valido"));
                                             return true;
                                         });
        } catch (const nlohmann::json::exception &e) {
            throw ArchiveError(QStringLiteral("Documento JSON non valido: %1").arg(QString::fromUtf8(e.what())));
        }
    });
    // Valid JSON may still be a bare array or number, which has no members to look up.
    if (!document.is_object())
        throw ArchiveError(QStringLiteral("Documento JSON non valido"));
    const auto version = document.find("version");
    // The type is tested before the value: get<qint64>() would turn 1.0 into 1 and throw on "1".
    const bool versionOne = version != document.end() && version->is_number_integer() && version->get<qint64>() == 1;
    if (!versionOne)
        throw ArchiveError(QStringLiteral("Versione non supportata"));

    const TagsImport counts = co_await db.transaction([document = std::move(document)](sql::Connection &c) {
        TagsImport seen;
        for (const auto &element : arrayOr(document, "tags")) {
            // Counted before the checks: three elements, one of them with an empty tag, still give
            // 3.
            ++seen.tags;
            const auto hash = textOf(element, "hash");
            const auto tag = textOf(element, "tag");
            if (!hash || !tag || tag->isEmpty())
                continue;
            if (const auto id = archive_queries::fileIdByHash(c, *hash))
                archive_queries::addTag(c, *id, *tag);
        }
        for (const auto &element : arrayOr(document, "descriptions")) {
            const auto hash = textOf(element, "hash");
            const auto description = textOf(element, "description");
            if (!description || description->isEmpty())
                continue;
            // Counted once there is text, even without a usable hash. Empty descriptions are
            // skipped above, so they never reach setDescription().
            ++seen.descriptions;
            if (hash)
                archive_queries::setDescription(c, *hash, *description);
        }
        return seen;
    });
    // Runs after the transaction, so it sees the merged rows; if it throws, the caller gets the
    // exception although the import is already stored.
    if (afterImport && m_ctx.life.alive())
        co_await afterImport();
    co_return counts;
}

} // namespace ombrisca::safety
