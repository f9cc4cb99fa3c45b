/*
 * Maps the stored numeric codes to their labels, and media type text back to a code. Several words
 * can share a code, so text need not survive a round trip: "pdf" becomes 3, which reads back as
 * "document". Each function ends in a fallback, so no input is rejected.
 */
#include "core/catalogue/codes.h"

namespace ombrisca::codes {

int mediaTypeInt(const std::optional<QString> &text)
{
    if (!text)
        return MediaType::Other;
    // Compares the whole text, so "PHOTO" matches "photo", but "photos" falls through to Other, as
    // does an empty text.
    const auto is = [&text](const char *label) {
        return text->compare(QLatin1String(label), Qt::CaseInsensitive) == 0;
    };
    if (is("photo") || is("image"))
        return MediaType::Photo;
    if (is("video"))
        return MediaType::Video;
    if (is("audio"))
        return MediaType::Audio;
    if (is("document") || is("pdf"))
        return MediaType::Document;
    return MediaType::Other;
}

QString mediaTypeLabel(int code)
{
    switch (code) {
    case MediaType::Photo:
        return QStringLiteral("photo");
    case MediaType::Video:
        return QStringLiteral("video");
    case MediaType::Audio:
        return QStringLiteral("audio");
    case MediaType::Document:
        return QStringLiteral("document");
    default:
        return QStringLiteral("other");
    }
}

QString statusLabel(int code)
{
    // An unknown code reads like the column's default, 0.
    switch (code) {
    case CopyStatus::Local:
        return QStringLiteral("local");
    case CopyStatus::Missing:
        return QStringLiteral("missing");
    default:
        return QStringLiteral("ok");
    }
}

QString volumeTypeLabel(int code)
{
    switch (code) {
    case VolumeType::Archive:
        return QStringLiteral("archive");
    case VolumeType::Backup:
        return QStringLiteral("backup");
    case VolumeType::Mobile:
        return QStringLiteral("mobile");
    // Also serves VolumeType::Other itself, code 3.
    default:
        return QStringLiteral("other");
    }
}

} // namespace ombrisca::codes
