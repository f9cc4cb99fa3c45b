// pregen_run HELPER
//
// One thumbnail pre-generation run over the catalogue of the profile in
// OMBRISCA_DATA_DIR / OMBRISCA_HOME (made beforehand with ombrisca-cli
// index), with HELPER as the batch helper, while a 2-millisecond timer on the
// same event loop measures how long the loop was kept from running. Prints
// one JSON line: the run's counts, its seconds, and the longest and the 99th
// percentile gap between timer ticks beyond their interval.

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <vector>

#include "core/base/async.h"
#include "core/base/log_service.h"
#include "core/catalogue/catalogue.h"
#include "core/lifecycle/ombrisca.h"
#include "core/platform/app_paths.h"
#include "core/thumbs/thumb_pregen.h"
#include "core/volumes/volume_registry.h"

using namespace ombrisca;

int main(int argc, char **argv)
{
    QCoreApplication qapp(argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: pregen_run HELPER\n");
        return 2;
    }
    LogService::init(ensureAppDataDir);
    Ombrisca app;
    app.appDataDir = ensureAppDataDir();
    app.setDb(catalogue::openCatalogue(catalogue::defaultCataloguePath()));
    app.setPrefs(std::make_unique<DbPrefs>(*app.db()));
    app.onHostCreated(Ombrisca::StartupScan::Off);
    app.thumbPregen().helperPath = QString::fromLocal8Bit(argv[1]);

    constexpr int kTickMs = 2;
    QElapsedTimer sinceTick;
    std::vector<qint64> lateness;
    QTimer probe;
    probe.setTimerType(Qt::PreciseTimer);
    probe.setInterval(kTickMs);
    QObject::connect(&probe, &QTimer::timeout, [&]() {
        if (sinceTick.isValid())
            lateness.push_back(std::max<qint64>(0, sinceTick.nsecsElapsed() / 1000 - kTickMs * 1000));
        sinceTick.start();
    });

    auto run = [&]() -> QCoro::Task<thumbs::ThumbPregen::Counts> {
        co_await app.volumeRegistry().findConnectedVolumes();
        probe.start();
        co_return co_await app.thumbPregen().startThumbnailPreGeneration();
    };
    QElapsedTimer clock;
    clock.start();
    const thumbs::ThumbPregen::Counts c = async::blockOn(run());
    const double seconds = clock.nsecsElapsed() / 1e9;
    probe.stop();
    std::sort(lateness.begin(), lateness.end());
    const double maxStallMs = lateness.empty() ? 0 : lateness.back() / 1000.0;
    const double p99StallMs = lateness.empty() ? 0 : lateness[lateness.size() * 99 / 100] / 1000.0;
    std::printf("{\"total\":%lld,\"generated\":%lld,\"skipped\":%lld,\"present\":%lld,\"seconds\":%.3f,"
                "\"max_stall_ms\":%.1f,\"p99_stall_ms\":%.1f}\n",
                qint64(c.total), qint64(c.generated), qint64(c.skipped), qint64(c.alreadyPresent), seconds, maxStallMs,
                p99StallMs);
    app.onHostDestroyed();
    return c.ran ? 0 : 1;
}
