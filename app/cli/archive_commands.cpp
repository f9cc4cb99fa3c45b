/*
 * Turns the command lines for saving and restoring the catalogue, or tags and descriptions alone,
 * into calls on the application's archive services. Arguments are checked before a session starts,
 * so a usage mistake costs nothing. Inside the session a coroutine reads the password, awaits the
 * archive service and prints one JSON object on standard output. Warnings and errors go to
 * standard error, which keeps standard output parseable.
 */
#include "app/cli/commands.h"
#include "app/cli/session.h"

#include <QFile>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <iostream>

#include "core/safety/catalogue_archive.h"
#include "core/safety/tags_archive.h"

namespace ombrisca::cli {

namespace {

// The options of the four commands: an archive (for the imports) and where
// the password is read from. A password is never an argument, which every
// user of the machine could read.
struct ArchiveArgs
{
    QString archive;
    std::optional<QString> passwordFile;
};

// Gives nothing for a second archive name, an unknown option or a missing archive, and the caller
// then prints its usage line. With --password-file given twice the last one wins.
std::optional<ArchiveArgs> parseArchiveArgs(const QStringList &args, bool needsArchive)
{
    ArchiveArgs parsed;
    for (qsizetype i = 0; i < args.size(); ++i) {
        // The value is taken as it stands, so "-" passes. As the last argument the option has no
        // value and falls through to the usage error, because names starting with "--" are not
        // accepted as archives.
        if (args[i] == QLatin1String("--password-file") && i + 1 < args.size())
            parsed.passwordFile = args[++i];
        else if (needsArchive && parsed.archive.isEmpty() && !args[i].startsWith(QLatin1String("--")))
            parsed.archive = args[i];
        else
            return std::nullopt;
    }
    if (needsArchive && parsed.archive.isEmpty())
        return std::nullopt;
    return parsed;
}

// The first line of the file (or of standard input for "-"), without its
// line end. Empty without a file: no password.
safety::ArchivePassword readPassword(const std::optional<QString> &file)
{
    if (!file)
        return {};
    QFile source;
    // Standard input is already open and is adopted by handle; a named file must have its name set
    // before it is opened.
    const bool opened = *file == QLatin1String("-") ? source.open(stdin, QIODevice::ReadOnly)
                                                     : (source.setFileName(*file), source.open(QIODevice::ReadOnly));
    if (!opened)
        throw safety::ArchiveError(QStringLiteral("cannot read the password file %1: %2").arg(*file, source.errorString()));
    // Reading stops at the first line end or at the 4096-byte limit, so a longer line is cut.
    QByteArray line = source.readLine(4096);
    // Both characters are stripped in any number, so "abc\r\n" and "abc\n" give the same password;
    // spaces are part of it.
    while (line.endsWith('\n') || line.endsWith('\r'))
        line.chop(1);
    QString text = QString::fromUtf8(line);
    // The raw bytes are overwritten as soon as they are decoded, and the decoded text once the
    // password object is built.
    line.fill('\0');
    safety::ArchivePassword password(text);
    safety::wipeText(text);
    return password;
}

// No indentation keeps the object on one line. The replace handler puts a substitute character
// where text is not valid UTF-8, where dump would otherwise throw.
void printJson(const nlohmann::ordered_json &out)
{
    std::cout << out.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) << std::endl;
}

std::string utf8(const QString &text)
{
    return text.toStdString();
}

} // namespace

int dbExport(const QStringList &args)
{
    const auto parsed = parseArchiveArgs(args, false);
    if (!parsed)
        return fail(QStringLiteral("usage: db-export [--password-file FILE|-]"));
    return runInSession([parsed](Ombrisca &app) -> QCoro::Task<int> {
        safety::ArchivePassword password = readPassword(parsed->passwordFile);
        // This test must come before the move below, which gives the password away. An empty
        // password is reported but does not stop the export.
        if (password.isEmpty())
            std::cerr << "ombrisca-cli: no password: the archive is not protected" << std::endl;
        const QString path = co_await app.catalogueArchive().exportDatabase(std::move(password));
        printJson({{"path", utf8(path)}});
        co_return 0;
    });
}

int dbImport(const QStringList &args)
{
    const auto parsed = parseArchiveArgs(args, true);
    if (!parsed)
        return fail(QStringLiteral("usage: db-import ARCHIVE [--password-file FILE|-]"));
    return runInSession([parsed](Ombrisca &app) -> QCoro::Task<int> {
        // The session ends with the import: what the program reads again
        // from a new catalogue (volumes, pins, counts) is for a window.
        app.catalogueArchive().afterReplace = nullptr;
        // The password argument is evaluated before importDatabase is entered, so an unreadable
        // password file ends the command with the catalogue untouched.
        const safety::CatalogueImport done =
            co_await app.catalogueArchive().importDatabase(parsed->archive, readPassword(parsed->passwordFile));
        printJson({{"imported", utf8(parsed->archive)}, {"kept", utf8(done.keptCopy)}});
        co_return 0;
    }, SessionStart::Bare);
}

int tagsExport(const QStringList &args)
{
    const auto parsed = parseArchiveArgs(args, false);
    if (!parsed)
        return fail(QStringLiteral("usage: tags-export [--password-file FILE|-]"));
    return runInSession([parsed](Ombrisca &app) -> QCoro::Task<int> {
        // Collecting comes first, so with nothing to export the command ends without reading a
        // password or writing an archive.
        safety::TagsAndDescriptions annotations = co_await app.tagsArchive().collect();
        if (annotations.isEmpty())
            co_return fail(QStringLiteral("Nessun dato da esportare: non ci sono tag o titoli nel database corrente."));
        // Both counts are taken now because write() receives the annotations by move, after which
        // their lists can't be relied on.
        const qint64 tags = annotations.tags.size();
        const qint64 descriptions = annotations.descriptions.size();
        const QString path =
            co_await app.tagsArchive().write(std::move(annotations), readPassword(parsed->passwordFile));
        printJson({{"path", utf8(path)}, {"tags", tags}, {"descriptions", descriptions}});
        co_return 0;
    });
}

int tagsImport(const QStringList &args)
{
    const auto parsed = parseArchiveArgs(args, true);
    if (!parsed)
        return fail(QStringLiteral("usage: tags-import ARCHIVE [--password-file FILE|-]"));
    return runInSession([parsed](Ombrisca &app) -> QCoro::Task<int> {
        const safety::TagsImport done =
            co_await app.tagsArchive().importArchive(parsed->archive, readPassword(parsed->passwordFile));
        printJson({{"tags", done.tags}, {"descriptions", done.descriptions}});
        co_return 0;
    });
}

} // namespace ombrisca::cli
