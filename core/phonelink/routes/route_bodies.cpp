/*
 * Turns the JSON bodies sent by the phone into typed requests. The smaller bodies go through
 * parseObject and textOr, which replaces an optional text of the wrong type with a fallback; the
 * merge body goes through stricter helpers that accept null or absent but refuse a wrong type.
 * Failures leave as exceptions, from the JSON library or thrown here, so a caller has to catch
 * them. Each request is built in a local value and returned at the end, so a refused body yields
 * no partial result.
 */
#include "core/phonelink/routes/route_bodies.h"

#include <nlohmann/json.hpp>

#include <stdexcept>

#include "core/catalogue/codes.h"

namespace ombrisca::phonelink {

namespace {

using Json = nlohmann::json;

// Malformed or empty text already throws inside the JSON library. The check is for valid JSON of
// another shape, such as a list, so that callers can look up keys.
nlohmann::json parseObject(const QByteArray &body)
{
    auto json = nlohmann::json::parse(body.constBegin(), body.constEnd());
    if (!json.is_object())
        throw std::invalid_argument("the body is not a JSON object");
    return json;
}

// A value of the wrong type counts as absent: a device_id of 5 gives the fallback, not an error.
QString textOr(const nlohmann::json &object, const char *key, const QString &fallback)
{
    const auto it = object.find(key);
    return it != object.end() && it->is_string() ? QString::fromStdString(it->get<std::string>()) : fallback;
}

// Being noreturn lets optionalNumber end on a call to it without returning a value.
[[noreturn]] void refuse(const std::string &why)
{
    throw std::runtime_error(why);
}

// A string, or "" for null or absent; anything else is refused.
QString optionalText(const Json &object, const char *key)
{
    const auto it = object.find(key);
    if (it == object.end() || it->is_null())
        return QString();
    if (!it->is_string())
        refuse(std::string(key) + " non è un testo");
    return QString::fromStdString(it->get<std::string>());
}

QVariant optionalNumber(const Json &object, const char *key)
{
    const auto it = object.find(key);
    if (it == object.end() || it->is_null())
        return QVariant();
    if (it->is_number_integer())
        return QVariant(it->get<qint64>());
    if (it->is_number())
        return QVariant(it->get<double>());
    refuse(std::string(key) + " non è un numero");
}

// Null or absent gives an empty list, but a single element that is not a string refuses the whole
// body.
QStringList hashList(const Json &object, const char *key)
{
    QStringList out;
    const auto it = object.find(key);
    if (it == object.end() || it->is_null())
        return out;
    if (!it->is_array())
        refuse(std::string(key) + " non è una lista");
    for (const Json &value : *it) {
        if (!value.is_string())
            refuse(std::string(key) + ": un elemento non è un testo");
        out << QString::fromStdString(value.get<std::string>());
    }
    return out;
}

} // namespace

// The files list is required, and so is a text id in each element: at and get throw when one is
// missing or of another type. The ids keep the order and the repeats of the request.
NeededRequest parseNeededBody(const QByteArray &body)
{
    const auto json = parseObject(body);
    NeededRequest request;
    request.deviceId = textOr(json, "device_id", QStringLiteral("__none__"));
    const auto &files = json.at("files");
    if (!files.is_array())
        throw std::invalid_argument("files is not a list");
    request.ids.reserve(qsizetype(files.size()));
    for (const auto &file : files)
        request.ids << QString::fromStdString(file.at("id").get<std::string>());
    return request;
}

// The result has one entry per element sent, in the same order, so positions still match the
// request; an unusable element leaves a blank entry instead of shortening the list.
QList<OtgKey> parseOtgKeysBody(const QByteArray &body)
{
    const auto json = parseObject(body);
    const auto &keys = json.at("keys");
    if (!keys.is_array())
        throw std::invalid_argument("keys is not a list");
    QList<OtgKey> list;
    for (const auto &element : keys) {
        // Anything but an object has no serial, and is skipped like one
        // without a serial.
        if (element.is_object())
            list << OtgKey{textOr(element, "serial", QString()), textOr(element, "key_b64", QString())};
        else
            list << OtgKey{};
    }
    return list;
}

// An absent name and one that is not text both give nullopt, while an empty string is returned as
// a name. A body that is not an object still throws.
std::optional<QString> parseDeviceNameBody(const QByteArray &body)
{
    const auto json = parseObject(body);
    const auto name = json.find("device_name");
    if (name == json.end() || !name->is_string())
        return std::nullopt;
    return QString::fromStdString(name->get<std::string>());
}

MergeRequest parseMergeBody(const QByteArray &body)
{
    // The parser gets both ends of the buffer, so it does not rely on a closing zero byte.
    const Json root = Json::parse(body.constData(), body.constData() + body.size());
    if (!root.is_object())
        refuse("il corpo non è un oggetto JSON");
    MergeRequest request;
    request.deviceId = optionalText(root, "device_id");
    const auto files = root.find("files");
    // Unlike the other lists, this one may not be null or absent; an empty list passes, so a batch
    // can carry only tags or deletions.
    if (files == root.end() || !files->is_array())
        refuse("files mancante o non è una lista");
    for (const Json &record : *files) {
        if (!record.is_object())
            refuse("un file non è un oggetto");
        const auto id = record.find("id");
        if (id == record.end() || !id->is_string())
            refuse("un file senza id testuale");
        MergeRequest::File file;
        file.id = QString::fromStdString(id->get<std::string>());
        file.name = optionalText(record, "name");
        file.size = optionalNumber(record, "size");
        file.createdAt = optionalNumber(record, "created_at");
        // The test is on null and not on the value, so a latitude of 0 is kept. A whole number
        // such as 45 arrives as an integer and becomes 45.0. The two coordinates are read
        // independently, and one may be set without the other.
        if (const QVariant lat = optionalNumber(record, "lat"); !lat.isNull())
            file.lat = lat.toDouble();
        if (const QVariant lng = optionalNumber(record, "lng"); !lng.isNull())
            file.lng = lng.toDouble();
        // The type comes either as its integer code or as a name that codes::mediaTypeInt
        // translates. Null or absent keeps the field's default; anything else, such as 1.5 or
        // true, is refused.
        if (const auto type = record.find("media_type"); type != record.end() && type->is_number_integer())
            file.mediaType = int(type->get<qint64>());
        else if (type != record.end() && type->is_string())
            file.mediaType = codes::mediaTypeInt(QString::fromStdString(type->get<std::string>()));
        else if (type != record.end() && !type->is_null())
            refuse("media_type non valido");
        file.path = optionalText(record, "path");
        file.folder = optionalText(record, "folder");
        file.description = optionalText(record, "file_description");
        request.files << file;
    }
    // Both fields have to be present and text, since a tag without its file's id could not be
    // attached. One bad tag refuses the whole batch.
    if (const auto tags = root.find("tags"); tags != root.end() && !tags->is_null()) {
        if (!tags->is_array())
            refuse("tags non è una lista");
        for (const Json &tag : *tags) {
            if (!tag.is_object() || !tag.contains("file_id") || !tag["file_id"].is_string() || !tag.contains("tag")
                || !tag["tag"].is_string())
                refuse("un tag senza file_id o tag testuali");
            request.tags.push_back({QString::fromStdString(tag["file_id"].get<std::string>()),
                                    QString::fromStdString(tag["tag"].get<std::string>())});
        }
    }
    // Null or absent keeps the request's default; a number such as 1 is refused and not read as
    // true.
    if (const auto last = root.find("is_last"); last != root.end() && !last->is_null()) {
        if (!last->is_boolean())
            refuse("is_last non è un booleano");
        request.isLast = last->get<bool>();
    }
    if (const auto ts = root.find("last_sync_ts"); ts != root.end() && !ts->is_null() && !ts->is_number_integer())
        refuse("last_sync_ts non è un intero");
    request.deletedIds = hashList(root, "deleted_ids");
    request.deletedEverywhereIds = hashList(root, "deleted_everywhere_ids");
    request.phoneCopyRemovedIds = hashList(root, "phone_copy_removed_ids");
    // An object from volume serial to time. Entries that are null, zero or negative are left out,
    // so {"A": 1700, "B": 0, "C": null} gives only A with 1700, while a text or a fraction refuses
    // the body.
    if (const auto seen = root.find("otg_last_seen"); seen != root.end() && !seen->is_null()) {
        if (!seen->is_object())
            refuse("otg_last_seen non è un oggetto");
        for (auto it = seen->begin(); it != seen->end(); ++it) {
            if (it->is_null())
                continue;
            if (!it->is_number_integer())
                refuse("otg_last_seen: un valore non è un intero");
            if (it->get<qint64>() > 0)
                request.otgLastSeen.push_back({QString::fromStdString(it.key()), it->get<qint64>()});
        }
    }
    return request;
}

} // namespace ombrisca::phonelink
