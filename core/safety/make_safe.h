#pragma once

#include <QHash>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

#include "core/base/async.h"
#include "core/catalogue/at_risk.h"
#include "core/catalogue/records.h"
#include "core/volumes/volume_context.h"

namespace ombrisca {
class UserPrompts;
}

namespace ombrisca::safety {

// What the make-safe procedure will look at.
struct MakeSafePlan
{
    QList<catalogue::MakeSafeCandidate> candidates;
    QList<catalogue::PhoneOnlyFile> phoneOnly;
    bool isEmpty() const { return candidates.isEmpty() && phoneOnly.isEmpty(); }
};

// How it went.
struct MakeSafeResult
{
    qint64 candidates = 0;
    qint64 foundOnBackup = 0;  // found with its content on a backup volume
    qint64 foundElsewhere = 0; // found with its content on another volume
                               // (re-registered, still at risk)
    qint64 nameMismatches = 0; // a camera-style namesake with other content: not counted as safe
    qint64 copies = 0;         // copied to (or found whole in) a backup folder
    qint64 removed = 0;        // known only from a phone: forgotten
    qint64 errors = 0;

    qint64 madeSafe() const { return foundOnBackup + copies; }
    bool changedSomething() const { return madeSafe() > 0 || foundElsewhere > 0 || removed > 0; }
    // The result dialog's lines, separated by blank lines.
    QString text() const;
};

// The at-risk view's "Metti al sicuro" / "Make safe": each file at risk is
// looked for on the connected volumes by its name and recorded where its
// content is found; a file that lies in one place only is copied to the
// first connected backup volume; files known only from a phone are
// forgotten (the phone sends them again). Only the catalogued content ever
// counts: a namesake with other content is reported, never recorded, and a
// copy never takes the name of a file of other content.
//
// Main thread only; listing, hashing and copying run on the thread pool.
class MakeSafe : public QObject
{
    Q_OBJECT
public:
    explicit MakeSafe(volumes::VolumeContext context, QObject *parent = nullptr);

    void setPrompts(UserPrompts *prompts) { m_prompts = prompts; }
    std::function<void(const QString &hash)> dropThumbnail;
    // After a run that changed something: the pins are reloaded and the
    // at-risk view is left.
    std::function<QCoro::Task<>()> afterChange;

    // The whole procedure with its questions and its result message. None
    // when there was nothing to do or the user did not go on.
    QCoro::Task<std::optional<MakeSafeResult>> makeUnsafeFilesSecure();

    // Its parts, for callers that ask their own way (the command line).
    QCoro::Task<MakeSafePlan> plan();
    QCoro::Task<MakeSafeResult> run(MakeSafePlan plan);

private:
    struct VolumeIndex;
    QCoro::Task<> removePhoneOnly(const QList<catalogue::PhoneOnlyFile> &files, MakeSafeResult &result);
    QCoro::Task<> handleCandidate(const catalogue::MakeSafeCandidate &candidate, QList<VolumeIndex> &volumes,
                                  const QList<catalogue::Volume> &all, MakeSafeResult &result);
    static QString storedPath(const catalogue::Volume &volume, const QString &absolutePath);
    QCoro::Task<bool> isKnownLive(qint64 fileId, const catalogue::Volume &volume, const QString &absolutePath);
    QCoro::Task<bool> recordCopy(qint64 fileId, const catalogue::Volume &volume, const QString &absolutePath);

    volumes::VolumeContext m_ctx;
    UserPrompts *m_prompts = nullptr;
};

// Whether a name looks like a camera's own ("IMG_20240101_0001.jpg").
bool isCameraStyleName(const QString &name);

} // namespace ombrisca::safety
