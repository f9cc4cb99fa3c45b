#include "app/cli/commands.h"

#include <QFileInfo>

#include <nlohmann/json.hpp>

#include <iostream>

#include "core/catalogue/catalogue.h"
#include "core/catalogue/schema.h"

namespace ombrisca::cli {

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
    const QString path = catalogue::defaultCataloguePath();
    if (!QFileInfo(path).isFile())
        return fail(QStringLiteral("no catalogue at %1").arg(path));
    try {
        auto connection = sql::Connection::open(path, {.readOnly = true});
        nlohmann::ordered_json out;
        out["path"] = QFileInfo(path).absoluteFilePath().toStdString();
        out["user_version"] = connection->userVersion();
        nlohmann::ordered_json tables = nlohmann::ordered_json::object();
        for (const QString &table : catalogue::tableNames(*connection)) {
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

} // namespace ombrisca::cli
