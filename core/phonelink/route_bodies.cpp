/*
 * Turns the JSON bodies sent by the phone into plain Qt values. Each parser first goes through
 * parseObject, which throws on malformed JSON or on anything but an object, then reads its fields:
 * required ones with at, which throws when they are missing, optional texts with a default or as
 * nullopt. No state is kept between calls, so a failure is just an exception for the calling
 * route.
 */
#include "core/phonelink/route_bodies.h"

#include <nlohmann/json.hpp>

#include <stdexcept>

namespace ombrisca::phonelink {

namespace {

nlohmann::json parseObject(const QByteArray &body)
{
    auto json = nlohmann::json::parse(body.constBegin(), body.constEnd());
    if (!json.is_object())
        throw std::invalid_argument("the body is not a JSON object");
    return json;
}

// A value of the wrong type counts as absent: {"serial": 5} gives the fallback, not an error.
QString textOr(const nlohmann::json &object, const char *key, const QString &fallback)
{
    const auto it = object.find(key);
    return it != object.end() && it->is_string() ? QString::fromStdString(it->get<std::string>()) : fallback;
}

} // namespace

NeededRequest parseNeededBody(const QByteArray &body)
{
    const auto json = parseObject(body);
    NeededRequest request;
    request.deviceId = textOr(json, "device_id", QStringLiteral("__none__"));
    const auto &files = json.at("files");
    if (!files.is_array())
        throw std::invalid_argument("files is not a list");
    request.ids.reserve(qsizetype(files.size()));
    // One bad element rejects the whole batch: at throws without an id, and get throws when the id
    // is not a text.
    for (const auto &file : files)
        request.ids << QString::fromStdString(file.at("id").get<std::string>());
    return request;
}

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

std::optional<QString> parseDeviceNameBody(const QByteArray &body)
{
    const auto json = parseObject(body);
    const auto name = json.find("device_name");
    if (name == json.end() || !name->is_string())
        return std::nullopt;
    return QString::fromStdString(name->get<std::string>());
}

} // namespace ombrisca::phonelink
