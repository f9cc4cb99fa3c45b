/*
 * Lists the volumes, edits one of them, and counts or lists the files at risk. Each command checks
 * its arguments, then that the catalogue file exists, and only then opens a Catalogue session. The
 * two volume commands have the registry find the connected volumes before they print, because
 * volumeLine reads the connection state from app.volumeRoots. Results are JSON lines on standard
 * output; an exception during the work becomes an error message and exit code 1.
 */
#include "app/cli/commands.h"

#include <QFileInfo>

#include <nlohmann/json.hpp>

#include <iostream>

#include "core/base/log_service.h"
#include "core/catalogue/at_risk.h"
#include "core/catalogue/catalogue.h"
#include "core/catalogue/catalogue_ops.h"
#include "core/catalogue/records.h"
#include "core/lifecycle/ombrisca.h"
#include "core/platform/app_paths.h"
#include "core/volumes/volume_queries.h"
#include "core/volumes/volume_registry.h"

namespace ombrisca::cli {

namespace {

// The program state these commands read and edit, with the volumes that are
// connected now entered where the window's drive watcher would have put them.
struct Catalogue
{
    // Gives access to the database that db() returns by reference, so such a reference must not be
    // used after the session is gone.
    Ombrisca app;

    // No host is created here, unlike in the session of the scan commands: these commands do not
    // scan, and it is the scan that writes only while a host exists.
    Catalogue()
    {
        LogService::init(ensureAppDataDir);
        app.appDataDir = ensureAppDataDir();
        app.setDb(catalogue::openCatalogue(catalogue::defaultCataloguePath()));
    }

    Database &db() { return *app.db(); }
};

// These commands never create a catalogue: asking about one that is not
// there is a mistake worth telling.
std::optional<QString> missingCatalogue()
{
    const QString path = catalogue::defaultCataloguePath();
    // A folder at this path counts as missing too, while a link to a regular file counts as
    // present.
    if (QFileInfo(path).isFile())
        return std::nullopt;
    return QStringLiteral("no catalogue at %1").arg(path);
}

std::string text(const QString &value)
{
    return value.toStdString();
}

// A name that is not UTF-8 is printed with replacement characters rather
// than failing the whole line.
std::string dumped(const nlohmann::ordered_json &line)
{
    return line.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// An unset value becomes null and an empty string stays an empty string, so a reader can tell the
// two apart.
nlohmann::ordered_json optionalText(const std::optional<QString> &value)
{
    return value ? nlohmann::ordered_json(value->toStdString()) : nlohmann::ordered_json(nullptr);
}

// The number of copies is passed in because getting it takes an awaited query, and this is a plain
// function.
nlohmann::ordered_json volumeLine(const catalogue::Volume &volume, const paths::VolumeRoots &roots, qint64 copies)
{
    const auto root = roots.constFind(volume.id);
    // An entry in roots is the only sign of a connection used here. If the map has not been filled
    // yet, each volume looks disconnected.
    const bool connected = root != roots.cend();
    nlohmann::ordered_json out;
    out["id"] = volume.id;
    out["label"] = text(volume.label);
    out["serial"] = optionalText(volume.serialNumber);
    out["type"] = volume.type;
    out["is_backup"] = volume.isBackup;
    out["backup_path"] = optionalText(volume.backupPath);
    out["scan_from"] = optionalText(volume.scanFrom);
    out["ignored"] = volume.ignored;
    out["connected"] = connected;
    // The root filesystem's drive root is "": written as the folder it is.
    out["mount_point"] = connected ? nlohmann::ordered_json(text(root->driveRoot.isEmpty() ? QStringLiteral("/")
                                                                                            : root->driveRoot))
                                   : nlohmann::ordered_json(nullptr);
    out["copies"] = copies;
    return out;
}

} // namespace

int listVolumes(const QStringList &args)
{
    if (!args.isEmpty())
        return fail(QStringLiteral("volumes takes no arguments"));
    if (const auto missing = missingCatalogue())
        return fail(*missing);
    try {
        Catalogue session;
        // The coroutine reaches its captures through this closure object, so the closure has to
        // live until blockOn returns.
        auto run = [&]() -> QCoro::Task<> {
            co_await session.app.volumeRegistry().findConnectedVolumes();
            for (const sql::Row &row : co_await volumes::volume_queries::allVolumes(session.db())) {
                const auto volume = catalogue::Volume::fromRow(row);
                // The size query is awaited inside the loop, so the lines come out in the order of
                // the rows and each appears as soon as it is ready.
                const catalogue::CatalogueSize onVolume = co_await catalogue::sizeOnVolume(session.db(), volume.id);
                std::cout << dumped(volumeLine(volume, session.app.volumeRoots, onVolume.copies)) << std::endl;
            }
        };
        async::blockOn(run());
        return 0;
    } catch (const std::exception &e) {
        return fail(QString::fromUtf8(e.what()));
    }
}

// Gathers the options into one VolumeEdit and lets the registry apply it. The printed line is
// built from the row read back afterwards, so it shows what is stored, not what was asked for.
int setVolume(const QStringList &args)
{
    const QString usage =
        QStringLiteral("usage: volume-set ID [--backup FOLDER | --no-backup] [--label TEXT] [--ignored yes|no]");
    if (args.isEmpty())
        return fail(usage);
    bool isNumber = false;
    const qint64 id = args.first().toLongLong(&isNumber);
    // Text such as "12a" fails the conversion, and numbers below 1 are turned away before the
    // catalogue is opened.
    if (!isNumber || id <= 0)
        return fail(QStringLiteral("not a volume id: %1").arg(args.first()));
    volumes::VolumeEdit edit;
    // Starts at 1 because the id is at 0. An option with a value moves i past that value: "3
    // --label Trip --no-backup" takes two rounds, with i at 1 and then at 3.
    for (qsizetype i = 1; i < args.size(); ++i) {
        const QString &option = args[i];
        const bool hasValue = i + 1 < args.size();
        // A second --backup fails this test and ends in the usage error, whereas a repeated
        // --label or --ignored replaces the earlier value. A value is taken as it stands, even if
        // it begins with two dashes.
        if (option == QLatin1String("--backup") && hasValue && !edit.backupFolder) {
            edit.backupFolder = args[++i];
        } else if (option == QLatin1String("--no-backup")) {
            edit.clearBackup = true;
        } else if (option == QLatin1String("--label") && hasValue) {
            edit.label = args[++i];
        } else if (option == QLatin1String("--ignored") && hasValue) {
            const QString value = args[++i];
            if (value != QLatin1String("yes") && value != QLatin1String("no"))
                return fail(QStringLiteral("--ignored takes yes or no, not %1").arg(value));
            edit.ignored = value == QLatin1String("yes");
        } else {
            // An option that needs a value but stands last also lands here, because hasValue is
            // then false.
            return fail(usage);
        }
    }
    // Checked after the loop, so it does not matter which of the two was given first.
    if (edit.backupFolder && edit.clearBackup)
        return fail(QStringLiteral("--backup and --no-backup exclude each other"));
    // An edit that would change nothing is refused: "volume-set 3" alone gives the usage text.
    if (!edit.backupFolder && !edit.clearBackup && !edit.label && !edit.ignored)
        return fail(usage);
    if (const auto missing = missingCatalogue())
        return fail(*missing);
    try {
        Catalogue session;
        auto run = [&]() -> QCoro::Task<int> {
            volumes::VolumeRegistry &registry = session.app.volumeRegistry();
            co_await registry.findConnectedVolumes();
            const volumes::VolumeEditResult result = co_await registry.editVolume(id, edit);
            // fail prints the registry's message and returns 1, which passes through blockOn and
            // becomes the exit code.
            if (!result.ok())
                co_return fail(result.message);
            const auto row = co_await volumes::volume_queries::volumeRow(session.db(), id);
            if (!row)
                co_return fail(QStringLiteral("volume %1 vanished while it was edited").arg(id));
            const catalogue::CatalogueSize onVolume = co_await catalogue::sizeOnVolume(session.db(), id);
            std::cout << dumped(volumeLine(catalogue::Volume::fromRow(*row), session.app.volumeRoots, onVolume.copies))
                      << std::endl;
            co_return 0;
        };
        return async::blockOn(run());
    } catch (const std::exception &e) {
        return fail(QString::fromUtf8(e.what()));
    }
}

// The answer comes from the catalogue alone. No connected volumes are looked up, so it does not
// depend on which disks are attached now.
int atRisk(const QStringList &args)
{
    bool list = false;
    for (const QString &arg : args) {
        if (arg == QLatin1String("--list"))
            list = true;
        else
            return fail(QStringLiteral("usage: at-risk [--list]"));
    }
    if (const auto missing = missingCatalogue())
        return fail(*missing);
    try {
        Catalogue session;
        struct Found
        {
            qint64 count = 0;
            // Stays empty without --list, so the printing loop below needs no test of its own.
            QList<catalogue::AtRiskEntry> entries;
        };
        // The count and the list from one snapshot, so they always agree.
        const Found found = async::blockOn(session.db().transaction([list](sql::Connection &c) {
            Found f;
            f.count = catalogue::countAtRisk(c);
            if (list)
                f.entries = catalogue::atRiskEntries(c);
            return f;
        }));
        // The count has a line to itself ahead of the entries: with --list and 2 files at risk,
        // three lines are printed.
        nlohmann::ordered_json head;
        head["count"] = found.count;
        std::cout << dumped(head) << "\n";
        for (const catalogue::AtRiskEntry &entry : found.entries) {
            nlohmann::ordered_json out;
            out["hash"] = text(entry.hash);
            out["name"] = text(entry.name);
            out["size"] = entry.size;
            out["created_at"] = entry.createdAt ? nlohmann::ordered_json(*entry.createdAt) : nlohmann::ordered_json();
            out["path"] = text(entry.path);
            out["copies"] = entry.copies;
            out["has_vol_copy"] = entry.hasVolCopy;
            std::cout << dumped(out) << "\n";
        }
        // The lines above end in a plain newline and are flushed once here, which spares a long
        // list one flush per file.
        std::cout << std::flush;
        return 0;
    } catch (const std::exception &e) {
        return fail(QString::fromUtf8(e.what()));
    }
}

} // namespace ombrisca::cli
