/*
 * Answers the phone's HTTP requests: it decides who is asking, then hands the request to the
 * coroutine for its path. The servers call screen on the line and headers before reading a body,
 * and handle runs the same admission on the whole request before it picks a route. The catalogue
 * routes await a query on the database, build an ordered JSON object and turn an exception into a
 * fallback reply instead of letting it reach the server. The context and the last /stats counts
 * are what lives on between requests.
 */
#include "core/phonelink/routes/api_handler.h"

#include <QDateTime>
#include <QFile>
#include <QSet>

#include <nlohmann/json.hpp>
#include <openssl/crypto.h>

#include <algorithm>

#include "core/base/async.h"
#include "core/base/atomic_file.h"
#include "core/base/format.h"
#include "core/base/log_service.h"
#include "core/catalogue/at_risk.h"
#include "core/catalogue/catalogue_ops.h"
#include "core/phonelink/identity/pairing.h"
#include "core/phonelink/identity/trusted_devices.h"
#include "core/phonelink/routes/api_queries.h"
#include "core/phonelink/routes/merge.h"
#include "core/phonelink/routes/replies.h"
#include "core/phonelink/routes/route_bodies.h"
#include "core/volumes/volume_queries.h"

namespace ombrisca::phonelink {

namespace {

using Json = nlohmann::ordered_json;

// An error body "given as JSON text" goes out with the server's plain type.
HttpResponse jsonTextReply(const Json &body, int status)
{
    return HttpResponse::text(QByteArray::fromStdString(body.dump()), status);
}

HttpResponse unauthorized()
{
    return jsonReply({{"error", "unauthorized"}}, 403);
}

std::string utf8(const QString &text)
{
    return text.toStdString();
}

Json stringList(const QStringList &values)
{
    // Starting from an explicit array makes an empty list go out as []; a default Json is null and
    // would go out as null.
    Json list = Json::array();
    for (const QString &value : values)
        list.push_back(utf8(value));
    return list;
}

// A request of this program's own pages: it carries this run's key, and is
// addressed to the loopback by name or number (a page of another site whose
// name was made to resolve to 127.0.0.1 says its own name).
bool isOwnPage(const HttpRequest &request, const QByteArray &key)
{
    // An unset key admits nobody. Without this check a request with no k would pass: both sizes
    // are 0, and comparing 0 bytes finds no difference.
    if (key.isEmpty())
        return false;
    const QByteArray given = request.query.queryItemValue(QStringLiteral("k"), QUrl::FullyDecoded).toLatin1();
    // The sizes must be equal before the comparison, which reads key.size() bytes from both sides.
    // CRYPTO_memcmp takes the same time wherever the first difference lies, so timing does not
    // reveal a partly right key.
    if (given.size() != key.size() || CRYPTO_memcmp(given.constData(), key.constData(), size_t(key.size())) != 0)
        return false;
    const QString host = request.header("host").value_or(QString()).toLower();
    // The port is cut at the last colon: "localhost:8080" has it at index 9 and leaves
    // "localhost", while "localhost" alone gives -1 and is kept whole. A missing Host header
    // leaves an empty name, and "[::1]:8080" leaves "[::1]"; both are refused.
    const qsizetype colon = host.lastIndexOf(QLatin1Char(':'));
    const QString name = colon < 0 ? host : host.left(colon);
    return name == QLatin1String("127.0.0.1") || name == QLatin1String("localhost");
}

} // namespace

// Sorts a request by what it can prove from its path, peer, query and headers, without touching
// the body, so screen can call it before one has arrived.
ApiHandler::Admission ApiHandler::admission(const HttpRequest &request) const
{
    const QString &path = request.path;
    // Credentials come before the path: a paired phone asking for /pairing_code must come out as
    // Authorized, because pairingCode gives a fresh code only to such a caller. With no device
    // store nobody is Authorized.
    if (m_ctx.identity.trustedDevices
        && m_ctx.identity.trustedDevices->isValid(request.header("x-ombrisca-device-id"),
                                                  request.header("x-ombrisca-token")))
        return Admission::Authorized;
    if (path == QLatin1String("/pairing_code"))
        return Admission::Pairing;
    // The run's key opens only these two picture paths, and only from the loopback; a page with
    // the right key is still refused /files.
    if (request.peer.isLoopback() && (path == QLatin1String("/thumbnail") || path == QLatin1String("/image"))
        && isOwnPage(request, m_ctx.identity.loopbackKey))
        return Admission::OwnPage;
    return Admission::Refused;
}

HttpServer::GateVerdict ApiHandler::screen(const HttpRequest &head) const
{
    const Admission admitted = admission(head);
    if (admitted == Admission::Refused)
        return {unauthorized(), false};
    // Pairing and this program's pages send no body: one without the
    // phone's credentials may not bring one.
    if (admitted != Admission::Authorized && head.header("content-length").value_or(QStringLiteral("0")) != QLatin1String("0"))
        return {unauthorized(), false};
    // The pairing page is open to anyone: asking for it proves nothing.
    return {std::nullopt, admitted != Admission::Pairing};
}

QCoro::Task<HttpResponse> ApiHandler::handle(HttpRequest request)
{
    // The admission is worked out here rather than passed on from screen, whose verdict does not
    // tell a phone from one of this program's pages. It is taken before the request is moved away.
    const Admission admitted = admission(request);
    if (admitted == Admission::Refused)
        co_return unauthorized();
    const bool authorized = admitted == Admission::Authorized;
    // The phone's activity slows down work that competes with it for the
    // disk; this program's own pages asking for pictures are not the phone.
    if (authorized)
        m_ctx.activity.mark();
    if (request.path == QLatin1String("/pairing_code"))
        co_return co_await pairingCode(std::move(request), authorized);
    co_return co_await route(std::move(request));
}

QCoro::Task<HttpResponse> ApiHandler::route(HttpRequest request)
{
    // This refers into request, but each branch that moves the request returns in the same
    // statement, so path is not read afterwards.
    const QString &path = request.path;
    if (path == QLatin1String("/thumbnail"))
        co_return co_await m_media.thumbnail(std::move(request));
    if (path == QLatin1String("/thumbnails_batch"))
        co_return co_await m_media.thumbnailsBatch(std::move(request));
    if (path == QLatin1String("/image"))
        co_return co_await m_media.image(std::move(request));
    if (path == QLatin1String("/download"))
        co_return co_await m_media.download(std::move(request));
    if (path == QLatin1String("/merge"))
        co_return co_await m_merge.handle(std::move(request));
    if (path == QLatin1String("/needed"))
        co_return co_await needed(std::move(request));
    if (path == QLatin1String("/volumes"))
        co_return co_await volumes();
    if (path == QLatin1String("/files"))
        co_return co_await files(std::move(request));
    if (path == QLatin1String("/stats"))
        co_return co_await stats();
    if (path == QLatin1String("/unsafe_names"))
        co_return co_await unsafeNames();
    if (path == QLatin1String("/synced"))
        co_return co_await synced();
    if (path == QLatin1String("/safe_status"))
        co_return co_await safeStatus();
    if (path == QLatin1String("/safety"))
        co_return co_await safety();
    if (path == QLatin1String("/last_sync"))
        co_return co_await lastSync(std::move(request));
    if (path == QLatin1String("/update_device"))
        co_return co_await updateDevice(std::move(request));
    // The one route in this table tied to a method: a GET of /otg-keys falls through to the 404.
    if (path == QLatin1String("/otg-keys") && request.method == "POST")
        co_return co_await otgKeys(std::move(request));
    co_return HttpResponse::text("Not found", 404);
}

// One path serves both ends of pairing. A caller with an accepted code is enrolled and receives
// its token; otherwise a phone already paired receives a fresh code, and a stranger gets the 403.
// A paired phone that sends a code which is not accepted therefore also gets a fresh one.
QCoro::Task<HttpResponse> ApiHandler::pairingCode(HttpRequest request, bool authorized)
{
    const auto code = request.query.hasQueryItem(QStringLiteral("code"))
                          ? std::optional<QString>(request.query.queryItemValue(QStringLiteral("code"), QUrl::FullyDecoded))
                          : std::nullopt;
    const QString deviceId = request.query.queryItemValue(QStringLiteral("device_id"), QUrl::FullyDecoded);
    const QString deviceName = request.query.hasQueryItem(QStringLiteral("device_name"))
                                   ? request.query.queryItemValue(QStringLiteral("device_name"), QUrl::FullyDecoded)
                                   : QStringLiteral("dispositivo");
    if (m_ctx.identity.pairingCodes.present(code) == PairingCodes::Presentation::Accepted) {
        writeNewPrivateFile(pairedSignalPath(), "ok");
        if (deviceId.isEmpty() || !m_ctx.identity.trustedDevices)
            co_return jsonTextReply({{"error", "device_id mancante"}}, 400);
        // A device id is shown and logged everywhere: no control characters.
        if (std::any_of(deviceId.cbegin(), deviceId.cend(), [](QChar c) { return c.category() == QChar::Other_Control; }))
            co_return jsonTextReply({{"error", "device_id non valido"}}, 400);
        QString token;
        // pair writes the device to disk before it returns and throws when it cannot, so a token
        // goes out only for a pairing that was saved. On failure the client gets a general text
        // and the cause goes to the log.
        try {
            token = m_ctx.identity.trustedDevices->pair(deviceId, deviceName);
        } catch (const std::exception &e) {
            LogService::write(QStringLiteral("[Pairing] errore: %1").arg(QString::fromUtf8(e.what())));
            co_return jsonTextReply({{"error", "pairing non riuscito"}}, 500);
        }
        LogService::write(QStringLiteral("[Pairing] dispositivo accoppiato: %1").arg(deviceId));
        // The name is stored as a setting of this device only when the phone sent one of its own;
        // the default "dispositivo" would otherwise overwrite a name set earlier by
        // /update_device.
        if (!deviceName.isEmpty() && deviceName != QLatin1String("dispositivo") && m_ctx.prefs())
            co_await m_ctx.prefs()->setSetting(QStringLiteral("device_name"), deviceName, deviceId);
        co_return jsonReply({{"status", "ok"}, {"token", utf8(token)}, {"deviceId", utf8(deviceId)}});
    }
    if (!authorized)
        co_return unauthorized();
    const QString fresh = m_ctx.identity.pairingCodes.generate();
    co_return jsonReply({{"code", utf8(fresh)}, {"expires_in", 300}});
}

QCoro::Task<HttpResponse> ApiHandler::stats()
{
    try {
        // The lambda holds its own share of the cache, so the counts stay alive on the database
        // worker even if this handler goes away first.
        const auto [total, unsafe] = co_await m_ctx.db()->run([cache = m_stats](sql::Connection &connection) {
            // The stamp and both counts are read in one transaction, so they describe the same
            // state; otherwise a write landing between them could leave new counts filed under an
            // old stamp.
            return connection.readTransaction([&](sql::Connection &c) {
                const auto stamp = c.changeStamp();
                if (stamp != cache->stamp) {
                    cache->total = catalogue::countFiles(c);
                    cache->unsafe = catalogue::countAtRisk(c);
                    // Set last: if a count throws, the old stamp stays and the next request counts
                    // again instead of serving half-updated numbers.
                    cache->stamp = stamp;
                }
                return std::pair{cache->total, cache->unsafe};
            });
        });
        co_return jsonReply({{"total", total}, {"unsafe", unsafe}});
    } catch (const std::exception &) {
    }
    co_return jsonTextReply({{"total", 0}, {"unsafe", 0}}, 500);
}

QCoro::Task<HttpResponse> ApiHandler::unsafeNames()
{
    try {
        const QStringList names = co_await api_queries::atRiskNames(*m_ctx.db(), 200);
        co_return jsonReply({{"names", stringList(names)}});
    } catch (const std::exception &) {
    }
    co_return jsonTextReply({{"names", Json::array()}}, 500);
}

QCoro::Task<HttpResponse> ApiHandler::synced()
{
    try {
        const QStringList hashes = co_await api_queries::syncedHashes(*m_ctx.db());
        LogService::write(QStringLiteral("HTTP /synced: invio %1 id (solo file al sicuro)").arg(hashes.size()));
        co_return jsonReply({{"synced", stringList(hashes)}});
    } catch (const std::exception &) {
    }
    co_return jsonTextReply({{"synced", Json::array()}}, 500);
}

QCoro::Task<HttpResponse> ApiHandler::safeStatus()
{
    try {
        const QStringList hashes = co_await catalogue::safeHashes(*m_ctx.db());
        LogService::write(QStringLiteral("safe_status: %1 file sicuri (con is_backup=1)").arg(hashes.size()));
        co_return jsonReply({{"safe_ids", stringList(hashes)}});
    } catch (const std::exception &e) {
        // Unlike its neighbours this route fails with the exception's own text, not JSON, so a
        // client must look at the status before parsing.
        co_return HttpResponse::text(QByteArray(e.what()), 500);
    }
}

QCoro::Task<HttpResponse> ApiHandler::safety()
{
    try {
        const auto rows = co_await api_queries::placesPerFile(*m_ctx.db());
        QStringList sample;
        Json safety = Json::object();
        for (const auto &row : rows) {
            const QString hash = row.stringOr(u"hash");
            if (sample.size() < 3)
                sample << QStringLiteral("hash=%1 copies=%2").arg(argText(hash.left(8)), argText(row.intOr(u"n", 0)));
            safety[utf8(hash)] = row.intOr(u"n", 0);
        }
        LogService::write(QStringLiteral("Safety sample: %1").arg(sample.join(QStringLiteral(", "))));
        co_return jsonReply({{"safety", safety}});
    } catch (const std::exception &) {
    }
    co_return jsonReply({{"safety", Json::object()}});
}

// Gives the later of two times for the device: its last upload in the catalogue and the handshake
// kept in its settings. With an upload at 500 and a handshake at 900 it answers 900; with neither
// it answers 0.
QCoro::Task<HttpResponse> ApiHandler::lastSync(HttpRequest request)
{
    try {
        const QString device = request.query.queryItemValue(QStringLiteral("device_id"), QUrl::FullyDecoded);
        const qint64 uploaded = co_await api_queries::lastUpload(*m_ctx.db(), device);
        qint64 handshake = 0;
        if (m_ctx.prefs()) {
            bool ok = false;
            const auto stored = co_await m_ctx.prefs()->getSetting(QStringLiteral("last_sync_handshake"), device);
            // ok stays false both when nothing is stored and when the text is not a number, so the
            // check below turns either into 0 and the upload time decides alone.
            handshake = stored ? stored->toLongLong(&ok) : 0;
            if (!ok)
                handshake = 0;
        }
        const qint64 last = std::max(uploaded, handshake);
        LogService::write(QStringLiteral("last_sync per %1: %2 (upload=%3, handshake=%4)")
                              .arg(argText(device), argText(last), argText(uploaded), argText(handshake)));
        co_return jsonReply({{"last_sync", last}});
    } catch (const std::exception &) {
    }
    co_return jsonReply({{"last_sync", 0}});
}

// Answers {} whether or not a name was stored: an unreadable body, a missing name or absent
// preferences are passed over silently.
QCoro::Task<HttpResponse> ApiHandler::updateDevice(HttpRequest request)
{
    try {
        const auto name = parseDeviceNameBody(request.body);
        // The id comes from the header that admission has checked together with the token, not
        // from the body, so a phone can rename only itself.
        const QString device = request.header("x-ombrisca-device-id").value_or(QString());
        if (name && !name->isEmpty() && !device.isEmpty() && m_ctx.prefs()) {
            co_await m_ctx.prefs()->setSetting(QStringLiteral("device_name"), *name, device);
            LogService::write(QStringLiteral("[Device] Nome aggiornato: %1 → %2").arg(device, *name));
        }
    } catch (const std::exception &) {
    }
    co_return jsonReply(Json::object());
}

QCoro::Task<HttpResponse> ApiHandler::otgKeys(HttpRequest request)
{
    try {
        const QList<OtgKey> keys = parseOtgKeysBody(request.body);
        const qint64 now = QDateTime::currentMSecsSinceEpoch();
        for (const OtgKey &key : keys) {
            if (key.serial.isEmpty() || key.keyB64.isEmpty())
                continue;
            co_await api_queries::storeOtgKey(*m_ctx.db(), key.serial, key.keyB64, now);
        }
        // The number logged is that of the elements received, including those skipped above: 5
        // elements with 2 lacking a serial log 5 and store 3.
        LogService::write(QStringLiteral("[PC] chiavi OTG ricevute: %1").arg(keys.size()));
        co_return jsonReply({{"ok", true}});
    } catch (const std::exception &e) {
        co_return jsonTextReply({{"error", e.what()}}, 500);
    }
}

QCoro::Task<HttpResponse> ApiHandler::needed(HttpRequest request)
{
    try {
        // A batch of 200,000 files is decoded off the event loop.
        NeededRequest asked =
            co_await async::runPure([body = std::move(request.body)]() { return parseNeededBody(body); });
        // Each asked hash is looked up on its own: the cost follows the size
        // of the batch, not of the catalogue.
        const qsizetype askedCount = asked.ids.size();
        // The count was taken above because asked is moved into the lambda here. All lookups share
        // one read transaction, so a write arriving midway cannot make one reply mix two states of
        // the catalogue.
        const QStringList missing = co_await m_ctx.db()->run([asked = std::move(asked)](sql::Connection &connection) {
            return connection.readTransaction(
                [&](sql::Connection &c) { return api_queries::notHeldElsewhere(c, asked.ids, asked.deviceId); });
        });
        Json list = Json::array();
        for (const QString &id : missing)
            list.push_back(utf8(id));
        LogService::write(QStringLiteral("HTTP /needed: %1 file nuovi su %2").arg(argText(list.size()),
                                                                                  argText(askedCount)));
        co_return jsonReply({{"needed", list}});
    } catch (const std::exception &) {
    }
    // An empty list on its own would mean that nothing needs sending; the 500 keeps a failed
    // lookup from being read that way.
    co_return jsonTextReply({{"needed", Json::array()}}, 500);
}

QCoro::Task<HttpResponse> ApiHandler::volumes()
{
    try {
        const auto rows = co_await volumes::volume_queries::allVolumes(*m_ctx.db());
        Json list = Json::array();
        // An absent number goes out as null rather than 0, so that an unknown free size does not
        // look like a full disk.
        auto optionalInt = [](const sql::Row &row, QStringView column) -> Json {
            const auto value = row.optInt(column);
            return value ? Json(*value) : Json(nullptr);
        };
        for (const auto &row : rows) {
            const qint64 id = row.intOr(u"id", 0);
            const auto alias = row.optString(u"alias");
            Json volume;
            volume["id"] = id;
            volume["label"] = utf8(row.stringOr(u"label"));
            volume["alias"] = alias ? Json(utf8(*alias)) : Json(nullptr);
            volume["type"] = row.intOr(u"type", 0);
            volume["rootPath"] = utf8(row.stringOr(u"root_path"));
            volume["lastSeen"] = optionalInt(row, u"last_seen");
            volume["totalSize"] = optionalInt(row, u"total_size");
            volume["freeSize"] = optionalInt(row, u"free_size");
            volume["isBackup"] = row.intOr(u"is_backup", 0) != 0;
            // Taken from the context, not from the catalogue row: a volume with no entry in
            // volumeRoots is still listed, with connected false.
            volume["connected"] = m_ctx.volumeRoots.contains(id);
            list.push_back(std::move(volume));
        }
        co_return jsonReply({{"volumes", list}, {"tailscale_ip", utf8(tailscaleIp().value_or(QString()))}});
    } catch (const std::exception &) {
    }
    co_return jsonTextReply({{"volumes", Json::array()}}, 500);
}

QCoro::Task<HttpResponse> ApiHandler::files(HttpRequest request)
{
    const QString search = request.query.queryItemValue(QStringLiteral("search"), QUrl::FullyDecoded);
    try {
        const QString volumeId = request.query.queryItemValue(QStringLiteral("volumeId"), QUrl::FullyDecoded);
        const auto rows = co_await api_queries::listCopies(*m_ctx.db(), volumeId, search);
        static const char *const kMedia[] = {"photo", "video", "audio", "document"};
        Json list = Json::array();
        for (const auto &row : rows) {
            const auto media = row.optInt(u"media_type");
            const qint64 status = row.intOr(u"status", 0);
            const auto size = row.optInt(u"size");
            const auto volume = row.optInt(u"volume_id");
            Json copy;
            copy["id"] = row.intOr(u"cid", 0);
            copy["fileHash"] = utf8(row.stringOr(u"hash"));
            copy["name"] = utf8(row.stringOr(u"name"));
            copy["path"] = utf8(row.stringOr(u"path"));
            copy["folder"] = utf8(row.stringOr(u"folder"));
            copy["size"] = size ? Json(*size) : Json(nullptr);
            // The range is checked before indexing, and the order of kMedia must follow the stored
            // numbers: 1 gives "video", while an absent type, -1 or 7 gives "other".
            copy["mediaType"] = media && *media >= 0 && *media <= 3 ? kMedia[*media] : "other";
            copy["status"] = status == 1 ? "local" : status == 2 ? "missing" : "ok";
            copy["volumeId"] = volume ? Json(*volume) : Json(nullptr);
            copy["volAlias"] = utf8(row.stringOr(u"vol_alias"));
            copy["volLabel"] = utf8(row.stringOr(u"vol_label"));
            copy["devAlias"] = "";
            copy["devName"] = "";
            list.push_back(std::move(copy));
        }
        LogService::write(QStringLiteral("Search: %1, risultati: %2").arg(argText(search), argText(rows.size())));
        co_return jsonReply({{"files", list}});
    } catch (const std::exception &e) {
        LogService::write(QStringLiteral("Files error: %1").arg(QString::fromUtf8(e.what())));
    }
    co_return jsonTextReply({{"files", Json::array()}}, 500);
}

} // namespace ombrisca::phonelink
