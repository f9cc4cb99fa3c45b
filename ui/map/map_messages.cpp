#include "ui/map/map_messages.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>

#include "core/geo/map_link.h"

namespace ombrisca::ui {

QCoro::Task<> deliverMapMessage(geo::MapLink &link, QString text)
{
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(text.toUtf8(), &error);
    if (error.error != QJsonParseError::NoError || !doc.isObject())
        co_return;
    const QJsonObject message = doc.object();
    const QJsonValue typeValue = message.value(QLatin1String("type"));
    if (!typeValue.isUndefined() && !typeValue.isString())
        co_return;
    const QString type = typeValue.isString() ? typeValue.toString() : QStringLiteral("select");

    if (type == QLatin1String("pin")) {
        const QJsonValue idValue = message.value(QLatin1String("id"));
        if (!idValue.isUndefined() && !idValue.isString())
            co_return;
        co_await link.onPinClicked(idValue.toString());
        co_return;
    }

    if (type == QLatin1String("geotag")) {
        const QJsonValue lat = message.value(QLatin1String("lat"));
        const QJsonValue lng = message.value(QLatin1String("lng"));
        if (lat.isDouble() && lng.isDouble())
            co_await link.onGeotagClicked(lat.toDouble(), lng.toDouble());
        co_return;
    }

    double edges[4];
    const char *const keys[] = {"latMin", "latMax", "lngMin", "lngMax"};
    for (int i = 0; i < 4; ++i) {
        const QJsonValue value = message.value(QLatin1String(keys[i]));
        if (!value.isDouble())
            co_return;
        edges[i] = value.toDouble();
    }
    link.onViewReported(type, edges[0], edges[1], edges[2], edges[3]);
}

QString setPinsStatement(const QByteArray &records)
{
    return QStringLiteral("map.invalidateSize(); setPins(%1)").arg(QString::fromUtf8(records));
}

QString updatePinsStatement(const QByteArray &records)
{
    return QStringLiteral("updatePins(%1)").arg(QString::fromUtf8(records));
}

QString updatePinsNoFitStatement(const QByteArray &records)
{
    return QStringLiteral("updatePinsNoFit(%1)").arg(QString::fromUtf8(records));
}

} // namespace ombrisca::ui
