#include "core/phonelink/upload_record.h"

#include <QDate>
#include <QDateTime>
#include <QDir>
#include <QRegularExpression>
#include <QStringList>

#include <nlohmann/json.hpp>

#include "core/catalogue/codes.h"

namespace ombrisca::phonelink {

namespace {

using Json = nlohmann::json;

std::optional<double> number(const Json &object, const char *key)
{
    const auto it = object.find(key);
    return it != object.end() && it->is_number() ? std::optional<double>(it->get<double>()) : std::nullopt;
}

// A piece of a path the phone names: no empty, "." or ".." names, and no
// separators of either kind.
bool isPlainName(const QString &name)
{
    return !name.isEmpty() && name != QLatin1String(".") && name != QLatin1String("..")
           && !name.contains(QLatin1Char('/')) && !name.contains(QLatin1Char('\\'));
}

} // namespace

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
    return it->is_number_float() ? qint64(it->get<double>()) : it->get<qint64>();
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

bool isWhatsAppRecord(const UploadRecord &record)
{
    return record.folder.toLower().contains(QLatin1String("whatsapp"));
}

std::optional<QString> uploadDestination(const QString &base, const UploadRecord &record, int currentYear)
{
    if (!isPlainName(record.name))
        return std::nullopt;
    const QString folder = record.folder;
    if (folder.startsWith(QLatin1Char('/')) || folder.startsWith(QLatin1Char('\\'))
        || (folder.size() >= 2 && folder[1] == QLatin1Char(':')))
        return std::nullopt;
    QStringList parts;
    for (const QString &part : folder.split(QRegularExpression(QStringLiteral("[/\\\\]")), Qt::SkipEmptyParts)) {
        if (part == QLatin1String(".."))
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
    return QDir(base).filePath(sub + QLatin1Char('/') + record.name);
}

QString partFilePath(const QString &destination, qint64 index)
{
    return destination + QStringLiteral(".c") + QString::number(index);
}

} // namespace ombrisca::phonelink
