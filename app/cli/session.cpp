/*
 * Opens the program state a command needs, runs the command's coroutine to its end on this thread
 * and closes the state again. Exceptions from opening, from the volume search or from the work
 * itself become an error message and an exit code.
 */
#include "app/cli/session.h"
#include "app/cli/commands.h"

#include <QFileInfo>

#include "core/base/log_service.h"
#include "core/catalogue/catalogue.h"
#include "core/platform/app_paths.h"
#include "core/volumes/volume_registry.h"

namespace ombrisca::cli {

// The order matters: the preferences are built on the open database, and the host is created once
// both are in place.
RunningSession::RunningSession()
{
    LogService::init(ensureAppDataDir);
    app.appDataDir = ensureAppDataDir();
    app.setDb(catalogue::openCatalogue(catalogue::defaultCataloguePath()));
    app.setPrefs(std::make_unique<DbPrefs>(*app.db()));
    app.onHostCreated(Ombrisca::StartupScan::Off);
    app.setPrompts(&m_prompts);
}

RunningSession::~RunningSession()
{
    // m_prompts is destroyed before app, being declared after it, so app must let go of the
    // pointer first.
    app.setPrompts(nullptr);
    app.onHostDestroyed();
}

int runInSession(const std::function<QCoro::Task<int>(Ombrisca &app)> &work, SessionStart start)
{
    // Checked ahead of the session, whose constructor opens the catalogue at this same path.
    if (const auto missing = missingCatalogueFile())
        return fail(*missing);
    try {
        RunningSession session;
        auto run = [&]() -> QCoro::Task<int> {
            if (start == SessionStart::FindVolumes)
                co_await session.app.volumeRegistry().findConnectedVolumes();
            co_return co_await work(session.app);
        };
        // Blocks until the work is done, so the session and the closures the coroutines read from
        // outlive them.
        return async::blockOn(run());
    } catch (const std::exception &e) {
        return fail(QString::fromUtf8(e.what()));
    }
}

std::optional<QString> missingCatalogueFile()
{
    if (QFileInfo(catalogue::defaultCataloguePath()).isFile())
        return std::nullopt;
    return QStringLiteral("no catalogue at %1").arg(catalogue::defaultCataloguePath());
}

} // namespace ombrisca::cli
