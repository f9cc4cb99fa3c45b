// ombrisca-cli: maintenance and scripting commands over the same core.

#include <QCoreApplication>
#include <QFileInfo>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <functional>
#include <iostream>
#include <map>
#include <string>

#include "core/catalogue/catalogue.h"
#include "core/catalogue/schema.h"

namespace {

using Command = std::function<int(const QStringList &args)>;

int fail(const QString &message)
{
    std::cerr << "ombrisca-cli: " << message.toStdString() << std::endl;
    return 1;
}

// Prints the catalogue's path, schema version and the row count of every
// table as one JSON object. Opens the file read-only, so it is safe while the
// program runs.
int dbInfo(const QStringList &args)
{
    if (!args.isEmpty())
        return fail(QStringLiteral("db-info takes no arguments"));
    const QString path = ombrisca::catalogue::defaultCataloguePath();
    if (!QFileInfo(path).isFile())
        return fail(QStringLiteral("no catalogue at %1").arg(path));
    try {
        auto connection = ombrisca::sql::Connection::open(path, {.readOnly = true});
        nlohmann::ordered_json out;
        out["path"] = QFileInfo(path).absoluteFilePath().toStdString();
        out["user_version"] = connection->userVersion();
        nlohmann::ordered_json tables = nlohmann::ordered_json::object();
        for (const QString &table : ombrisca::catalogue::tableNames(*connection)) {
            // Table names come from sqlite_master, not from the user; quote
            // them anyway so an odd name cannot change the statement.
            QString quoted = table;
            quoted.replace(QLatin1Char('"'), QLatin1String("\"\""));
            const auto rows = connection->query(QStringLiteral("SELECT COUNT(*) AS cnt FROM \"%1\"").arg(quoted));
            tables[table.toStdString()] = rows.isEmpty() ? 0 : rows.first().intOr(u"cnt", 0);
        }
        out["tables"] = tables;
        std::cout << out.dump() << std::endl;
        return 0;
    } catch (const std::exception &e) {
        return fail(QString::fromUtf8(e.what()));
    }
}

void usage(const std::map<std::string, std::pair<Command, std::string>> &commands)
{
    std::cerr << "usage: ombrisca-cli COMMAND [ARGS...]\n\ncommands:\n";
    for (const auto &[name, entry] : commands)
        std::cerr << "  " << name << "  " << entry.second << "\n";
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const std::map<std::string, std::pair<Command, std::string>> commands = {
        {"db-info", {dbInfo, "print the catalogue path, schema version and row counts as JSON"}},
    };
    QStringList args = QCoreApplication::arguments().mid(1);
    if (args.isEmpty() || args.first() == QLatin1String("--help") || args.first() == QLatin1String("-h")) {
        usage(commands);
        return args.isEmpty() ? 2 : 0;
    }
    const std::string name = args.takeFirst().toStdString();
    const auto it = commands.find(name);
    if (it == commands.end()) {
        std::cerr << "ombrisca-cli: unknown command '" << name << "'\n";
        usage(commands);
        return 2;
    }
    return it->second.first(args);
}
