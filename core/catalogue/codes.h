#pragma once

#include <QString>

#include <optional>

// The numeric codes stored in the catalogue and the device ids written into
// copies.device_id. The labels are the strings exchanged with the phone.

namespace ombrisca::codes {

namespace MediaType {
constexpr int Photo = 0;
constexpr int Video = 1;
constexpr int Audio = 2;
constexpr int Document = 3;
constexpr int Other = 4;
} // namespace MediaType

namespace CopyStatus {
constexpr int Ok = 0;      // on a backup volume: makes its file safe
constexpr int Local = 1;   // exists, but not on a backup volume
constexpr int Missing = 2; // recorded, but the file was not found any more
} // namespace CopyStatus

namespace VolumeType {
constexpr int Archive = 0;
constexpr int Backup = 1;
constexpr int Mobile = 2;
constexpr int Other = 3;
} // namespace VolumeType

// Device ids.
inline const QString kPcLocalDevice = QStringLiteral("pc_local");
inline const QString kDefaultPhoneDevice = QStringLiteral("android");
inline const QString kLocalSettingsDevice = QStringLiteral("local");

// "photo"/"image" → 0, "video" → 1, "audio" → 2, "document"/"pdf" → 3,
// anything else (also none) → 4; case-insensitive.
int mediaTypeInt(const std::optional<QString> &text);
// 0..4 → label; any other code → "other".
QString mediaTypeLabel(int code);
// 0..2 → "ok", "local", "missing"; any other code → "ok".
QString statusLabel(int code);
// 0..3 → "archive", "backup", "mobile", "other"; any other code → "other".
QString volumeTypeLabel(int code);

// The device id of a copy found on a volume that has no marker serial.
inline QString volumeDeviceId(qint64 volumeId) { return QString::number(volumeId); }

} // namespace ombrisca::codes
