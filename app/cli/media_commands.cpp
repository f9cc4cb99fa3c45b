#include "app/cli/commands.h"

#include <QtConcurrent/QtConcurrentMap>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <string>
#include <variant>

#include "core/base/file_names.h"
#include "core/media/content_hash.h"
#include "core/media/file_probe.h"

namespace ombrisca::cli {

namespace {

// Files are handled in parallel in slices, and printed in the order given.
constexpr qsizetype kSlice = 256;

template<typename Result, typename F>
void forEachInOrder(const QStringList &paths, F work, const std::function<void(const Result &)> &print)
{
    for (qsizetype start = 0; start < paths.size(); start += kSlice) {
        const QStringList slice = paths.mid(start, kSlice);
        const QList<Result> results = QtConcurrent::blockingMapped<QList<Result>>(slice, work);
        for (const Result &r : results)
            print(r);
        std::fflush(stdout);
    }
}

nlohmann::ordered_json optionalMs(const std::optional<qint64> &ms)
{
    return ms ? nlohmann::ordered_json(*ms) : nlohmann::ordered_json(nullptr);
}

nlohmann::ordered_json optionalReal(const std::optional<double> &value)
{
    return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}

} // namespace

// Like sha256sum: "<hash>  <path>" per file. A file that cannot be read is
// reported on stderr and makes the exit code 1; the others are still hashed.
int hash(const QStringList &args)
{
    if (args.isEmpty())
        return fail(QStringLiteral("usage: ombrisca-cli hash PATH..."));
    using Result = std::variant<QString, QString>; // hash, or error text
    int failures = 0;
    forEachInOrder<std::pair<QString, Result>>(
        args,
        [](const QString &path) -> std::pair<QString, Result> {
            try {
                return {path, Result(std::in_place_index<0>, media::quickHashFilePath(path))};
            } catch (const std::exception &e) {
                return {path, Result(std::in_place_index<1>, QString::fromUtf8(e.what()))};
            }
        },
        [&failures](const std::pair<QString, Result> &r) {
            if (r.second.index() == 0) {
                // The name as the file system has it, as sha256sum prints it.
                std::printf("%s  %s\n", std::get<0>(r.second).toUtf8().constData(), encodeFileName(r.first).constData());
            } else {
                ++failures;
                std::fflush(stdout);
                std::fprintf(stderr, "ombrisca-cli: %s\n", std::get<1>(r.second).toUtf8().constData());
            }
        });
    return failures == 0 ? 0 : 1;
}

// One JSON object per line with what the file's name, EXIF block and MP4
// header tell; times in milliseconds since the epoch, unknown values null.
int meta(const QStringList &args)
{
    if (args.isEmpty())
        return fail(QStringLiteral("usage: ombrisca-cli meta PATH..."));
    forEachInOrder<std::string>(
        args,
        [](const QString &path) -> std::string {
            const media::FileFacts facts = media::describeFile(path);
            nlohmann::ordered_json line;
            line["path"] = path.toStdString();
            line["class"] = media::FileTypes::className(facts.fileClass).toStdString();
            line["date_from_name"] = optionalMs(facts.dateFromName);
            nlohmann::ordered_json exif;
            exif["dateTaken"] = optionalMs(facts.exif.dateTaken
                                               ? std::optional<qint64>(facts.exif.dateTaken->toMSecsSinceEpoch())
                                               : std::nullopt);
            exif["lat"] = optionalReal(facts.exif.lat);
            exif["lng"] = optionalReal(facts.exif.lng);
            line["exif"] = exif;
            line["mp4_creation"] = optionalMs(facts.mp4Creation);
            // Paths from the file system need not be valid UTF-8.
            return line.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
        },
        [](const std::string &line) { std::printf("%s\n", line.c_str()); });
    return 0;
}

} // namespace ombrisca::cli
