/*
 * Reads and writes typed values as text rows of `settings`. Typed getters fetch through getSetting
 * and then decode; typed setters turn the value into text and go through setSetting, both with the
 * device id given at construction. Callers that pass another id share the same two statements. A
 * missing row gives none, so the default is the caller's to choose.
 */
#include "core/base/db_prefs.h"

#include <QDate>

namespace ombrisca {

DbPrefs::DbPrefs(Database &db, QString deviceId) : m_db(db), m_deviceId(std::move(deviceId)) {}

std::optional<qint64> DbPrefs::decodeInt(const std::optional<QString> &text)
{
    if (!text)
        return std::nullopt;
    // The whole text must be the number: "12abc" is not 12.
    bool ok = false;
    const qint64 value = text->trimmed().toLongLong(&ok, 10);
    // The parse sees trimmed text, so this comparison is what refuses " 12"; text beyond the
    // qint64 range fails through ok.
    if (!ok || text->trimmed() != *text)
        return std::nullopt;
    return value;
}

std::optional<bool> DbPrefs::decodeBool(const std::optional<QString> &text)
{
    if (!text)
        return std::nullopt;
    // Any other text that is present, even "TRUE" or an empty one, reads as false; none means
    // there was no value.
    return *text == QLatin1String("1") || *text == QLatin1String("true");
}

QString DbPrefs::today()
{
    return QDate::currentDate().toString(Qt::ISODate);
}

// The key is taken by value so that it stays alive in the coroutine while the query is suspended.
QCoro::Task<std::optional<QString>> DbPrefs::getString(QString key)
{
    co_return co_await getSetting(std::move(key), m_deviceId);
}

QCoro::Task<std::optional<qint64>> DbPrefs::getInt(QString key)
{
    co_return decodeInt(co_await getSetting(std::move(key), m_deviceId));
}

QCoro::Task<std::optional<bool>> DbPrefs::getBool(QString key)
{
    co_return decodeBool(co_await getSetting(std::move(key), m_deviceId));
}

QCoro::Task<> DbPrefs::setString(QString key, QString value)
{
    co_await setSetting(std::move(key), std::move(value), m_deviceId);
}

QCoro::Task<> DbPrefs::setInt(QString key, qint64 value)
{
    co_await setSetting(std::move(key), QString::number(value), m_deviceId);
}

QCoro::Task<> DbPrefs::setBool(QString key, bool value)
{
    co_await setSetting(std::move(key), encodeBool(value), m_deviceId);
}

QCoro::Task<> DbPrefs::remove(QString key)
{
    co_await m_db.execute(QStringLiteral("DELETE FROM settings WHERE device_id = ? AND key = ?"),
                          sql::params(m_deviceId, std::move(key)));
}

QCoro::Task<std::optional<QString>> DbPrefs::getSetting(QString key, QString deviceId)
{
    const auto rows = co_await m_db.query(QStringLiteral("SELECT value FROM settings WHERE device_id = ? AND key = ?"),
                                          sql::params(std::move(deviceId), std::move(key)));
    if (rows.isEmpty())
        co_return std::nullopt;
    co_return rows.first().optString(u"value");
}

QCoro::Task<> DbPrefs::setSetting(QString key, QString value, QString deviceId)
{
    // Overwriting relies on (device_id, key) being unique: without that, a second write would add
    // a row.
    co_await m_db.execute(QStringLiteral("INSERT OR REPLACE INTO settings (device_id, key, value) VALUES (?, ?, ?)"),
                          sql::params(std::move(deviceId), std::move(key), std::move(value)));
}

QCoro::Task<> DbPrefs::removeSetting(QString key)
{
    // Bound to "local" whatever m_deviceId holds, unlike remove().
    co_await m_db.execute(QStringLiteral("DELETE FROM settings WHERE device_id = ? AND key = ?"),
                          sql::params(QStringLiteral("local"), std::move(key)));
}

} // namespace ombrisca
