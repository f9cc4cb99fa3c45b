// Runs one catalogue import on the profile of OMBRISCA_DATA_DIR and kills
// itself (SIGKILL, no clean-up of any kind) when the import reaches the
// named step: ARCHIVE PASSWORD STEP, with STEP one of extracted, checked,
// kept, replaced, reopened. The test that starts it looks at what is left.

#include <QCoreApplication>

#include <csignal>
#include <iostream>

#include "core/base/async.h"
#include "core/base/log_service.h"
#include "core/catalogue/catalogue.h"
#include "core/lifecycle/ombrisca.h"
#include "core/platform/app_paths.h"
#include "core/safety/catalogue_archive.h"

using namespace ombrisca;

int main(int argc, char **argv)
{
    QCoreApplication qt(argc, argv);
    if (argc != 4) {
        std::cerr << "usage: import_crash_harness ARCHIVE PASSWORD STEP\n";
        return 2;
    }
    const QString stepName = QString::fromUtf8(argv[3]);
    const QStringList names{QStringLiteral("extracted"), QStringLiteral("checked"), QStringLiteral("kept"),
                            QStringLiteral("replaced"), QStringLiteral("reopened")};
    if (!names.contains(stepName))
        return 2;
    const auto target = safety::ImportStep(names.indexOf(stepName));
    LogService::init(ensureAppDataDir);
    Ombrisca app;
    app.appDataDir = ensureAppDataDir();
    app.setDb(catalogue::openCatalogue(catalogue::defaultCataloguePath()));
    app.setPrefs(std::make_unique<DbPrefs>(*app.db()));
    app.onHostCreated(Ombrisca::StartupScan::Off);
    app.catalogueArchive().stepReached = [target](safety::ImportStep step) {
        if (step == target)
            std::raise(SIGKILL);
    };
    try {
        async::blockOn(app.catalogueArchive().importDatabase(QString::fromUtf8(argv[1]),
                                                             safety::ArchivePassword(QString::fromUtf8(argv[2]))));
    } catch (const std::exception &e) {
        std::cerr << "import failed: " << e.what() << "\n";
        return 1;
    }
    std::cerr << "import ended without reaching " << argv[3] << "\n";
    return 3;
}
