/*
 * Tries the copies one at a time: cheap checks on device, volume and path come first, and only a
 * path that passes them goes to the desktop, whose answer decides between stopping and trying the
 * next.
 */
#include "core/geo/open_copy.h"

#include "core/base/file_names.h"
#include "core/catalogue/codes.h"
#include "core/platform/platform.h"

namespace ombrisca::geo {

// `roots` is held by reference and read again after each wait, so it must outlive the task; the
// other arguments live in the coroutine.
QCoro::Task<OpenAttempt> openFirstCopyOnDisk(QList<catalogue::LiveCopy> copies, const paths::VolumeRoots &roots,
                                             std::function<bool(const QString &)> fileExists)
{
    for (const catalogue::LiveCopy &copy : copies) {
        if (!copy.volumeId && copy.deviceId != codes::kPcLocalDevice)
            continue;
        if (copy.volumeId && !roots.contains(*copy.volumeId))
            continue;
        const QString path = paths::resolvePinPath(roots, copy.path, copy.scanFrom, copy.rootPath, copy.volumeId);
        if (path.isEmpty() || !(fileExists ? fileExists(path) : pathExists(path)))
            continue;
        const platform::OpenResult result = co_await platform::current().openFileAndWait(path);
        if (result.kind == platform::OpenResult::Kind::Opened)
            co_return OpenAttempt{OpenAttempt::Outcome::Opened, path, {}};
        if (result.kind == platform::OpenResult::Kind::NotFound)
            continue;
        co_return OpenAttempt{OpenAttempt::Outcome::NoApplication, path, result.detail};
    }
    // The default outcome is NoCopyOnDisk, which an empty list gives too.
    co_return OpenAttempt{};
}

} // namespace ombrisca::geo
