#pragma once

#include <QByteArray>
#include <QString>

#include <QList>

#include <qcoro/qcorotask.h>

#include <memory>
#include <optional>

#include "core/base/path_style.h"

namespace ombrisca::platform {

// The standard folders of the user profile (Pictures, Videos, Music,
// Documents, Desktop on every system we run on).
enum class UserFolder { Pictures, Videos, Music, Documents, Desktop };

// A mounted filesystem the program can catalogue: what a drive letter is on
// Windows. `root` is its drive root (the mount point; "" for the root
// filesystem). `type` uses the Windows drive-type codes the catalogue rules
// are written in: 2 removable, 3 fixed, 4 network, 5 optical.
struct Drive
{
    QString root;
    int type = 3;
    // The filesystem of the user profile: the program's "system drive",
    // whose standard folders are offered as volumes of their own.
    bool holdsProfile = false;

    bool operator==(const Drive &) const = default;
};

struct DriveDetails
{
    qint64 freeBytes = 0;
    qint64 totalBytes = 0;
    QString label;
    // A stable identity of the filesystem (its UUID, or one derived from the
    // network source or the machine when it has none); "" when unknown.
    QString serial;
};

// How opening a file with the desktop's default application ended.
struct OpenResult
{
    enum class Kind {
        Opened,        // an application took it (or is still starting)
        NotFound,      // no such file
        NoApplication, // nothing on this desktop opens it
    };
    Kind kind = Kind::Opened;
    // What the desktop said, for the log ("" when it said nothing).
    QString detail;
};

namespace DriveType {
constexpr int Removable = 2;
constexpr int Fixed = 3;
constexpr int Network = 4;
constexpr int Optical = 5;
} // namespace DriveType

// Everything the operating system gives the program goes through this
// interface, so the rest of the core never names a system facility. Linux is
// implemented in platform/linux; a Windows backend can implement the same
// methods. Later subsystems add methods here (drives, idle time, trash,
// autostart, notifications).
//
// Threading: the getters are safe from any thread; the shell actions
// (open/reveal) must be called from the main thread.
class Platform
{
public:
    virtual ~Platform() = default;

    // Parent of the application-data folder: on Linux $XDG_DATA_HOME, else
    // $HOME/.local/share; "" when neither is known (the caller then falls
    // back to a relative folder).
    virtual QString appDataBase() const = 0;

    // The user profile folder: $OMBRISCA_HOME, else $HOME, else the account's
    // home from the password database.
    virtual QString userProfileDir() const = 0;

    // A standard folder of the user profile (XDG user folders on Linux).
    virtual QString userFolder(UserFolder folder) const = 0;

    // The system temporary folder ($TMPDIR, else /tmp).
    virtual QString tempDir() const = 0;

    // How absolute paths are written here and where their drive root ends.
    virtual paths::PathStyle pathStyle() const = 0;

    // The drive root of an absolute path: on Linux the mount point of the
    // filesystem holding it ("" for the root filesystem).
    virtual QString driveRootOf(const QString &absolutePath) const = 0;

    // The drives mounted now, each filesystem once, in mount order. (The
    // defaults here, no drives, serve test doubles that do not care.)
    virtual QList<Drive> drives() const { return {}; }

    // Size, free space, label and serial of a drive; none when it is not
    // mounted. May block on a dead network mount: call it off the event loop.
    virtual std::optional<DriveDetails> driveDetails(const QString &root) const
    {
        Q_UNUSED(root);
        return std::nullopt;
    }

    // How long the user has not touched keyboard or mouse, in milliseconds;
    // none when the desktop does not say (which callers read as "not idle").
    virtual QCoro::Task<std::optional<qint64>> idleTimeMs() { co_return std::nullopt; }

    // A desktop notification (title and body), a new one each time; fire and
    // forget. Does nothing where the desktop has no notification service.
    virtual void showNotification(const QString &title, const QString &body)
    {
        Q_UNUSED(title);
        Q_UNUSED(body);
    }

    // Makes the desktop attribute notifications to the program (a menu entry
    // and an icon, written when missing). `iconSvg` is the program's icon.
    virtual void setUpNotifications(const QByteArray &iconSvg) { Q_UNUSED(iconSvg); }

    // Start at log-on, minimised. Any failure reads as "off"; setting returns
    // whether it took.
    virtual bool isStartupEnabled() const { return false; }
    virtual bool setStartupEnabled(bool enabled)
    {
        Q_UNUSED(enabled);
        return false;
    }

    // Shell actions. They never run a command line; they return false when
    // nothing could be opened.
    virtual bool openFolder(const QString &folder) = 0;
    virtual bool openFile(const QString &file) = 0;
    // Opens a file like openFile() and waits (a few seconds at most) until
    // the desktop has said whether an application took it, so that the user
    // can be told when none did. The default has only openFile()'s answer.
    virtual QCoro::Task<OpenResult> openFileAndWait(const QString &file);
    // Shows the file selected in the file manager, or its folder when the
    // file manager cannot select.
    virtual bool revealFile(const QString &file) = 0;

    // Hands memory the program has freed back to the system. The allocator
    // keeps what a large batch of work freed for later use, which after a
    // reload of a large catalogue is hundreds of megabytes nobody uses.
    virtual void releaseFreedMemory() {}
    // Makes large buffers (a reload's lists, the map's records) go back to
    // the system as soon as they are freed. Left to itself the allocator
    // raises that bound after the first large buffer is freed, and from then
    // on keeps every later one on its heap. Called once, at start.
    virtual void returnLargeBuffersAtOnce() {}

    // Moves a file to the desktop's trash, where the user can restore it.
    // Returns "" on success, else why the file was left where it is.
    virtual QString moveToTrash(const QString &file)
    {
        Q_UNUSED(file);
        return QStringLiteral("no trash on this system");
    }
};

// The platform of this process (the Linux backend unless a test replaced it).
Platform &current();

// Replaces the process's platform; tests use it to script shell actions.
// Passing nullptr restores the default backend.
void setCurrent(std::unique_ptr<Platform> platform);

} // namespace ombrisca::platform
