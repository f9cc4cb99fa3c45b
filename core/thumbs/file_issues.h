#pragma once

#include <QDateTime>
#include <QHash>
#include <QList>
#include <QString>

#include <qcoro/qcorotask.h>

#include <functional>
#include <string>

#include "core/base/stores.h"

namespace ombrisca::thumbs {

// One file the program could not handle, as the quick guide lists it.
struct FileIssue
{
    QString hash;
    QString name;
    QString reason; // "pregenFail", "hashMismatch" or "fileMissing"
    QString ts;     // local date and time, ISO 8601
    QString path;   // the affected copy; may be empty

    bool operator==(const FileIssue &) const = default;
    // One JSON object, keys in the order hash, name, reason, ts, path (the
    // path only when there is one).
    std::string toJson() const;
};

// The small record of files that cannot be handled however often the program
// tries (settings `file_issues` and `file_fail_counts`), and the daily
// reminder about them. Unreadable settings count as empty.
//
// Each change is a read, a change and a write of one setting across awaits:
// changes are made one at a time, so concurrent callers (the HEIC workers of
// a pre-generation) lose none. Main thread only.
class FileIssues
{
public:
    static inline const QString kPregenFail = QStringLiteral("pregenFail");
    static inline const QString kHashMismatch = QStringLiteral("hashMismatch");
    static inline const QString kFileMissing = QStringLiteral("fileMissing");
    // From this many failed thumbnail attempts on, a file is not tried again.
    static constexpr int kMaxThumbnailFailures = 3;

    // `now` gives the local time (tests fix it).
    explicit FileIssues(const Stores &stores, std::function<QDateTime()> now = &QDateTime::currentDateTime);

    // Adds an issue unless one with the same hash and reason exists; an
    // empty hash is ignored.
    QCoro::Task<> addFileIssue(QString hash, QString name, QString path, QString reason);
    QCoro::Task<QList<FileIssue>> getFileIssues();
    // Every issue of the file, whatever its reason. Its fail count stays.
    QCoro::Task<> removeFileIssue(QString hash);

    // One more failed thumbnail attempt; the third makes a "pregenFail"
    // issue. Ignored without a hash or a name.
    QCoro::Task<> recordPregenFail(QString hash, QString name, QString path);
    // Failed thumbnail attempts per hash.
    QCoro::Task<QHash<QString, int>> failCounts();

    // "Resetta avvisi": no issues, no counts, and no reminder today.
    QCoro::Task<> resetAll();

    // Once a day while there are issues, a desktop notification; true when
    // it was shown.
    QCoro::Task<bool> checkFileIssuesNotification();
    // Its title and text for `count` issues.
    static QString notificationTitle(qsizetype count);
    static QString notificationText();

    static QList<FileIssue> parseIssues(const QString &json);
    static QString serializeIssues(const QList<FileIssue> &issues);
    static QHash<QString, int> parseFailCounts(const QString &json);

private:
    class Turn;
    QCoro::Task<> waitForTurn();
    QCoro::Task<QList<FileIssue>> readIssues();
    QCoro::Task<> storeIssues(const QList<FileIssue> &issues);
    QCoro::Task<> addUnlocked(QString hash, QString name, QString path, QString reason);

    const Stores &m_stores;
    std::function<QDateTime()> m_now;
    bool m_changing = false;
};

} // namespace ombrisca::thumbs
