/*
 * Keeps two JSON texts in the preferences store: a list of problems with files, and a count of
 * failures per file hash. Each change reads the whole value, edits it in memory and writes it
 * back, so the changing methods first wait for their turn and then hold a flag until they finish.
 * Repeated failures feed the list: once a hash's count reaches the limit, the same call also adds
 * an issue. Plain reads take no turn. The notification check reads the list and hands the current
 * day to the daily notification helper.
 */
#include "core/thumbs/file_issues.h"

#include <nlohmann/json.hpp>

#include <utility>

#include "core/base/async.h"
#include "core/base/db_prefs.h"
#include "core/platform/daily_notification.h"

namespace ombrisca::thumbs {

namespace {

const QString kIssuesKey = QStringLiteral("file_issues");
const QString kFailCountsKey = QStringLiteral("file_fail_counts");
const QString kNotifDayKey = QStringLiteral("file_issues_notif_day");

std::string utf8(const QString &text)
{
    return text.toStdString();
}

QString text(const nlohmann::json &object, const char *key)
{
    const auto it = object.find(key);
    // A missing key and a value that is not a string both give an empty text, so one odd field
    // does not cost the whole entry.
    return it != object.end() && it->is_string() ? QString::fromStdString(it->get<std::string>()) : QString();
}

nlohmann::ordered_json toObject(const FileIssue &issue)
{
    nlohmann::ordered_json object;
    object["hash"] = utf8(issue.hash);
    object["name"] = utf8(issue.name);
    object["reason"] = utf8(issue.reason);
    object["ts"] = utf8(issue.ts);
    // An absent path reads back as an empty text, so leaving it out loses nothing.
    if (!issue.path.isEmpty())
        object["path"] = utf8(issue.path);
    return object;
}

} // namespace

std::string FileIssue::toJson() const
{
    return toObject(*this).dump();
}

// Held while one change of the two settings is under way.
class FileIssues::Turn
{
public:
    explicit Turn(bool &flag) : m_flag(flag) { m_flag = true; }
    // Runs on every way out of the coroutine, early returns and exceptions included; a flag left
    // set would keep later changes waiting forever.
    ~Turn() { m_flag = false; }
    Turn(const Turn &) = delete;
    Turn &operator=(const Turn &) = delete;

private:
    bool &m_flag;
};

FileIssues::FileIssues(const Stores &stores, std::function<QDateTime()> now) : m_stores(stores), m_now(std::move(now))
{
}

QList<FileIssue> FileIssues::parseIssues(const QString &json)
{
    QList<FileIssue> issues;
    // With exceptions turned off, broken JSON gives a discarded value, which is not an array and
    // so ends as an empty list.
    const nlohmann::json doc = nlohmann::json::parse(json.toStdString(), nullptr, false);
    if (!doc.is_array())
        return issues;
    for (const nlohmann::json &item : doc) {
        if (!item.is_object())
            continue;
        issues.append({text(item, "hash"), text(item, "name"), text(item, "reason"), text(item, "ts"),
                       text(item, "path")});
    }
    return issues;
}

QString FileIssues::serializeIssues(const QList<FileIssue> &issues)
{
    nlohmann::ordered_json array = nlohmann::ordered_json::array();
    for (const FileIssue &issue : issues)
        array.push_back(toObject(issue));
    return QString::fromStdString(array.dump());
}

QHash<QString, int> FileIssues::parseFailCounts(const QString &json)
{
    QHash<QString, int> counts;
    const nlohmann::json doc = nlohmann::json::parse(json.toStdString(), nullptr, false);
    if (!doc.is_object())
        return counts;
    for (const auto &[hash, value] : doc.items()) {
        // Only whole numbers count: from {"a": 2, "b": "2", "c": 2.5} just "a" is kept.
        if (value.is_number_integer())
            counts.insert(QString::fromStdString(hash), int(value.get<qint64>()));
    }
    return counts;
}

QCoro::Task<> FileIssues::waitForTurn()
{
    // The flag is a plain bool, so this relies on callers sharing one thread. Callers must
    // construct the Turn right after this returns, with no other co_await between, or two of them
    // could both find the flag clear.
    while (m_changing)
        co_await async::sleepMs(1);
}

QCoro::Task<QList<FileIssue>> FileIssues::readIssues()
{
    const auto stored = co_await m_stores.prefs()->getString(kIssuesKey);
    co_return stored ? parseIssues(*stored) : QList<FileIssue>();
}

QCoro::Task<> FileIssues::storeIssues(const QList<FileIssue> &issues)
{
    co_await m_stores.prefs()->setString(kIssuesKey, serializeIssues(issues));
}

// The caller must already hold the turn. An issue is unique by hash and reason together: a repeat
// keeps the first entry's name, path and time, while another reason for the same hash adds a
// second entry.
QCoro::Task<> FileIssues::addUnlocked(QString hash, QString name, QString path, QString reason)
{
    QList<FileIssue> issues = co_await readIssues();
    for (const FileIssue &issue : issues) {
        if (issue.hash == hash && issue.reason == reason)
            co_return;
    }
    // The values follow the order of the fields, with the path last, not the order of the
    // parameters; as they are all strings, a swap would still compile.
    issues.append({hash, name, reason, m_now().toString(Qt::ISODate), path});
    co_await storeIssues(issues);
}

QCoro::Task<> FileIssues::addFileIssue(QString hash, QString name, QString path, QString reason)
{
    if (hash.isEmpty())
        co_return;
    co_await waitForTurn();
    const Turn turn(m_changing);
    co_await addUnlocked(std::move(hash), std::move(name), std::move(path), std::move(reason));
}

QCoro::Task<QList<FileIssue>> FileIssues::getFileIssues()
{
    co_return co_await readIssues();
}

QCoro::Task<> FileIssues::removeFileIssue(QString hash)
{
    co_await waitForTurn();
    const Turn turn(m_changing);
    QList<FileIssue> issues = co_await readIssues();
    // Drops the hash's issues whatever their reason. Its failure count stays, so a file already at
    // the limit is listed again on its next failure.
    issues.removeIf([&hash](const FileIssue &issue) { return issue.hash == hash; });
    co_await storeIssues(issues);
}

QCoro::Task<QHash<QString, int>> FileIssues::failCounts()
{
    const auto stored = co_await m_stores.prefs()->getString(kFailCountsKey);
    co_return stored ? parseFailCounts(*stored) : QHash<QString, int>();
}

QCoro::Task<> FileIssues::recordPregenFail(QString hash, QString name, QString path)
{
    if (hash.isEmpty() || name.isEmpty())
        co_return;
    co_await waitForTurn();
    const Turn turn(m_changing);
    const auto stored = co_await m_stores.prefs()->getString(kFailCountsKey);
    nlohmann::ordered_json counts = nlohmann::ordered_json::object();
    if (stored) {
        // Entries of another shape are dropped with the rest of a bad value.
        for (const auto &[key, value] : parseFailCounts(*stored).asKeyValueRange())
            counts[utf8(key)] = value;
    }
    const std::string key = utf8(hash);
    // A hash not seen before starts at 1; a stored 2 becomes 3, and it is the new value that is
    // compared with the limit.
    const int count = (counts.contains(key) ? counts[key].get<int>() : 0) + 1;
    counts[key] = count;
    co_await m_stores.prefs()->setString(kFailCountsKey, QString::fromStdString(counts.dump()));
    // Calling addFileIssue here would wait for the turn this call itself holds, and never end.
    // Failures past the limit come here too, but the duplicate check keeps a single entry.
    if (count >= kMaxThumbnailFailures)
        co_await addUnlocked(std::move(hash), std::move(name), std::move(path), kPregenFail);
}

QCoro::Task<> FileIssues::resetAll()
{
    co_await waitForTurn();
    const Turn turn(m_changing);
    DbPrefs &prefs = *m_stores.prefs();
    co_await prefs.removeSetting(kIssuesKey);
    co_await prefs.removeSetting(kFailCountsKey);
    // The day is set to today rather than removed, in the same ISO form that
    // checkFileIssuesNotification passes on.
    co_await prefs.setString(kNotifDayKey, m_now().date().toString(Qt::ISODate));
}

QString FileIssues::notificationTitle(qsizetype count)
{
    // One issue gives "1 file con problema", two give "2 file con problemi"; "file" itself does
    // not change in the plural.
    return QStringLiteral("Ombrisca – ") + QString::number(count) + QLatin1Char(' ')
           + (count == 1 ? QStringLiteral("file con problema") : QStringLiteral("file con problemi"));
}

QString FileIssues::notificationText()
{
    return QStringLiteral("Apri Guida → Avvisi per i dettagli.");
}

QCoro::Task<bool> FileIssues::checkFileIssuesNotification()
{
    const QList<FileIssue> issues = co_await readIssues();
    // With no issues the helper is not called at all, so this path leaves the stored day as it
    // was.
    if (issues.isEmpty())
        co_return false;
    co_return co_await platform::showDailyNotification(*m_stores.prefs(), kNotifDayKey,
                                                       m_now().date().toString(Qt::ISODate),
                                                       notificationTitle(issues.size()), notificationText());
}

} // namespace ombrisca::thumbs
