#include "core/platform/platform.h"

#include "core/platform/linux/linux_platform.h"

#include <QFileInfo>

#include <mutex>
#include <utility>

namespace ombrisca::platform {

namespace {

std::mutex g_mutex;
std::unique_ptr<Platform> g_platform;

} // namespace

QCoro::Task<OpenResult> Platform::openFileAndWait(const QString &file)
{
    if (openFile(file))
        co_return OpenResult{OpenResult::Kind::Opened, {}};
    co_return OpenResult{QFileInfo::exists(file) ? OpenResult::Kind::NoApplication : OpenResult::Kind::NotFound, {}};
}

Platform &current()
{
    std::lock_guard lock(g_mutex);
    if (!g_platform)
        g_platform = std::make_unique<LinuxPlatform>();
    return *g_platform;
}

void setCurrent(std::unique_ptr<Platform> platform)
{
    // The old backend is destroyed outside the lock, in case its destructor
    // asks for the current platform.
    std::unique_ptr<Platform> old;
    {
        std::lock_guard lock(g_mutex);
        old = std::exchange(g_platform, std::move(platform));
    }
}

} // namespace ombrisca::platform
