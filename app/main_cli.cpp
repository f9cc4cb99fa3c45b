// ombrisca-cli: maintenance and scripting commands over the same core.

#include <QCoreApplication>

#include <functional>
#include <iostream>
#include <map>
#include <string>

#include "app/cli/commands.h"
#include "core/base/file_names.h"

namespace {

// One row of the command table. run receives the arguments after the command's name, checks them
// itself, and returns the exit status of the process.
struct Command
{
    std::function<int(const QStringList &)> run;
    // Points to a string literal, which lives as long as the program, so nothing has to own or
    // free it. Where a command takes arguments, the text begins with their syntax, because usage()
    // puts it straight after the name.
    const char *help;
};

// Lists the commands in the map's order, sorted by name and not as the table is written: at-risk
// comes first and volumes last. The text goes to standard error even when help was asked for,
// which leaves standard output to the results of commands.
void usage(const std::map<std::string, Command> &commands)
{
    std::cerr << "usage: ombrisca-cli COMMAND [ARGS...]\n\ncommands:\n";
    for (const auto &[name, command] : commands)
        std::cerr << "  " << name << "  " << command.help << "\n";
}

} // namespace

int main(int argc, char **argv)
{
    // Has to exist before a command runs, because the sessions use timers and an event loop, which
    // need an application object.
    QCoreApplication app(argc, argv);
    // A new command needs one row here and its function; the lookup and the help text follow from
    // the table. Names must be unique, as the map would keep only one of two equal ones without
    // reporting it.
    const std::map<std::string, Command> commands = {
        {"db-info", {ombrisca::cli::dbInfo, "print the catalogue path, schema version and row counts as JSON"}},
        {"hash", {ombrisca::cli::hash, "PATH...  print the content hash of each file, like sha256sum"}},
        {"meta", {ombrisca::cli::meta, "PATH...  print class, dates and GPS position of each file as JSON lines"}},
        {"index", {ombrisca::cli::indexFolder, "FOLDER [--label NAME]  register a folder as a volume and catalogue it"}},
        {"scan", {ombrisca::cli::scanVolumes, "[--full]  rescan every connected volume, one JSON line each"}},
        {"volumes", {ombrisca::cli::listVolumes, "list every volume, whether it is connected and its copies"}},
        {"volume-set",
         {ombrisca::cli::setVolume,
          "ID [--backup FOLDER | --no-backup] [--label TEXT] [--ignored yes|no]  edit a volume"}},
        {"search",
         {ombrisca::cli::searchFiles, "TEXT [--exact] [--geocode] [--log-level N]  find files by a part of their "
                                      "name, description, tags or copies' paths (--exact: by their whole name; "
                                      "--geocode: also those taken in the place the text names); one JSON line each"}},
        {"browse",
         {ombrisca::cli::browse, "[VOLUME_ID [FOLDER]]  list the volumes, or the folders and files of a volume's "
                                 "folder with their safe and unsafe counts, one JSON line each"}},
        {"at-risk", {ombrisca::cli::atRisk, "[--list]  count the files without a backup copy, and list them"}},
        {"backup", {ombrisca::cli::backup, "[VOLUME_ID]  copy every file not yet on the backup disk(s) there"}},
        {"import",
         {ombrisca::cli::importCard, "SOURCE [--volume ID]  copy the photos, videos and documents of a folder (a "
                                     "camera card) into an archive volume, sorted by type, and catalogue them"}},
        {"make-safe",
         {ombrisca::cli::makeSafe, "[--dry-run]  look for the files at risk on the connected disks and copy the "
                                   "single ones to a backup disk; forget those only on a phone"}},
        {"delete",
         {ombrisca::cli::deleteFiles, "[--everywhere] HASH...  delete files from this PC and the catalogue (and, "
                                      "everywhere, from the phone and backups later)"}},
        {"duplicates",
         {ombrisca::cli::duplicates,
          "[--kind content|renamed|time]  list duplicate photos and videos, one JSON line per group"}},
        {"db-export",
         {ombrisca::cli::dbExport, "[--password-file FILE|-]  save the whole catalogue into a ZIP archive (AES-256 "
                                   "with the password on the file's first line); prints its path"}},
        {"db-import",
         {ombrisca::cli::dbImport, "ARCHIVE [--password-file FILE|-]  replace the catalogue by an archive's; the "
                                   "current one is kept beside it"}},
        {"tags-export",
         {ombrisca::cli::tagsExport, "[--password-file FILE|-]  save tags and descriptions into a ZIP archive"}},
        {"tags-import",
         {ombrisca::cli::tagsImport, "ARCHIVE [--password-file FILE|-]  merge an archive's tags and descriptions "
                                     "into the catalogue; prints the counts"}},
        {"geotag", {ombrisca::cli::geotag, "HASH LAT LNG  give a file a position in the catalogue (the file is not changed)"}},
        {"issues-list", {ombrisca::cli::issuesList, "list the files that could not be read, one JSON line each"}},
        {"verify",
         {ombrisca::cli::verify, "[--apply]  re-hash every copy on this PC and the connected disks, one JSON line "
                                 "per damaged or missing copy; --apply repairs them from a good copy or asks the "
                                 "phone again (what is replaced goes to the Trash)"}},
        {"ghosts",
         {ombrisca::cli::ghosts, "[--remove]  list the files of which no copy has a path anywhere; --remove drops "
                                 "them from the catalogue"}},
        {"thumbs",
         {ombrisca::cli::thumbs, "[--stop-after N]  make the thumbnails of every file on this PC that has none yet"}},
    };
    // File names may be any bytes: each argument is kept byte for byte.
    QStringList args;
    // Starts at 1 to leave out the program's own name. The raw argv is read because
    // QCoreApplication::arguments() decodes the arguments as text, and bytes that are invalid in
    // that encoding would be lost.
    for (int i = 1; i < argc; ++i)
        args << ombrisca::decodeFileName(argv[i]);
    // The test for an empty list must come first, since first() may not be called on one. Help is
    // recognised only in the first place: "scan --help" goes to the scan command, which answers
    // with its own usage error.
    if (args.isEmpty() || args.first() == QLatin1String("--help") || args.first() == QLatin1String("-h")) {
        usage(commands);
        // A call without a command is a mistake and gives 2, while help that was asked for is a
        // success and gives 0.
        return args.isEmpty() ? 2 : 0;
    }
    // Takes the name off the list, so the command sees its own arguments alone: "search rome
    // --exact" hands "rome" and "--exact" to searchFiles().
    const std::string name = args.takeFirst().toStdString();
    // The match is exact: "Scan" or a shortened "vol" is an unknown command.
    const auto it = commands.find(name);
    // Has to come before the call below, because the end iterator must not be dereferenced.
    if (it == commands.end()) {
        std::cerr << "ombrisca-cli: unknown command '" << name << "'\n";
        usage(commands);
        return 2;
    }
    // The command's return value becomes the exit status unchanged. For thumbs, for one, that is 2
    // after wrong arguments.
    return it->second.run(args);
}
