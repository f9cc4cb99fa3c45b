#pragma once

#include <QString>

#include <optional>

#include "core/base/database.h"

namespace ombrisca {

// The program's one settings mechanism: text rows of the catalogue's
// `settings` table, keyed by (device_id, key). The program's own settings
// live under device id "local"; values about a paired phone under the
// phone's id. Settings therefore travel with the catalogue.
//
// Encodings: text as is; integers as decimal text; booleans "1"/"0" (a
// stored "true" also reads as true); lists and maps as JSON text; days as
// "YYYY-MM-DD". Every operation is one statement on the database worker; there
// is no cache, so a read right after a write sees the new value.
class DbPrefs
{
public:
    DbPrefs(Database &db, QString deviceId = QStringLiteral("local"));

    const QString &deviceId() const { return m_deviceId; }

    QCoro::Task<std::optional<QString>> getString(QString key);
    QCoro::Task<std::optional<qint64>> getInt(QString key);
    QCoro::Task<std::optional<bool>> getBool(QString key);

    QCoro::Task<> setString(QString key, QString value);
    QCoro::Task<> setInt(QString key, qint64 value);
    QCoro::Task<> setBool(QString key, bool value);

    QCoro::Task<> remove(QString key);

    // The same rows for any device id (the phone subsystems keep per-phone
    // values with these).
    QCoro::Task<std::optional<QString>> getSetting(QString key, QString deviceId);
    QCoro::Task<> setSetting(QString key, QString value, QString deviceId);
    // Deletes the row of device id "local".
    QCoro::Task<> removeSetting(QString key);

    // The value encodings, shared with code that reads settings rows in bulk.
    static std::optional<qint64> decodeInt(const std::optional<QString> &text);
    static std::optional<bool> decodeBool(const std::optional<QString> &text);
    static QString encodeBool(bool value) { return value ? QStringLiteral("1") : QStringLiteral("0"); }
    // Today's local date as stored in "day" settings.
    static QString today();

private:
    Database &m_db;
    QString m_deviceId;
};

} // namespace ombrisca
