/*
 * Asks a geocoding service over HTTP for the first place a text names and reduces the JSON answer
 * to checked optional fields. search() builds the address with requestUrl(), collects the body
 * under a time and a size limit, and hands a complete status-200 body to parseAnswer(). The signal
 * handlers and the coroutine share one ReplyState, whose flags record why a reply was aborted.
 * Failures end up as text in the result, and text from the network layer first passes through
 * withoutKey().
 */
#include "core/search/geocoder.h"

#include <QHostAddress>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>

#include <qcoro/qcoronetworkreply.h>

#include <cmath>
#include <stdexcept>
#include <utility>

#include "core/base/db_prefs.h"

namespace ombrisca::search {

namespace {

const QString kBaseUrlKey = QStringLiteral("geocoding_base_url");
const QString kServiceKey = QStringLiteral("map_service_key");
// Both the request and its logged form use this spelling; if they differed, loggedUrl() would no
// longer find the key to remove.
const QLatin1String kKeyItem("apiKey=");

// QNetworkAccessManager keeps at most this much unread; the rest waits in
// the socket until we read it.
constexpr qint64 kReadBufferBytes = 64 * 1024;

// Works on the text alone, without a name lookup: apart from "localhost", a host name does not
// parse as an address and counts as remote.
bool isLoopbackHost(const QString &host)
{
    if (host.compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0)
        return true;
    const QHostAddress address(host);
    return !address.isNull() && address.isLoopback();
}

std::optional<QString> textField(const QJsonObject &object, QLatin1String key)
{
    const QJsonValue value = object.value(key);
    // Blank text counts as absent, but other text is returned with its surrounding blanks.
    if (!value.isString() || value.toString().trimmed().isEmpty())
        return std::nullopt;
    return value.toString();
}

// The limit itself is accepted, so with a limit of 90 both -90 and 90 pass and 90.1 does not. A
// number sent as a JSON string is refused.
std::optional<double> numberField(const QJsonObject &object, QLatin1String key, double limit)
{
    const QJsonValue value = object.value(key);
    if (!value.isDouble())
        return std::nullopt;
    const double number = value.toDouble();
    if (!std::isfinite(number) || number < -limit || number > limit)
        return std::nullopt;
    return number;
}

// A box with its latitudes the wrong way round is the same box, and is
// turned round. One whose west edge lies east of its east edge may be a box
// across the 180th meridian, which no "between" can select: a swap would
// take the rest of the world instead, so such a box is dropped and the
// place's own position decides the area.
std::optional<GeoBox> boxField(const QJsonObject &properties)
{
    const QJsonValue value = properties.value(QLatin1String("bbox"));
    if (!value.isObject())
        return std::nullopt;
    const QJsonObject box = value.toObject();
    const auto lat1 = numberField(box, QLatin1String("lat1"), 90);
    const auto lat2 = numberField(box, QLatin1String("lat2"), 90);
    const auto lon1 = numberField(box, QLatin1String("lon1"), 180);
    const auto lon2 = numberField(box, QLatin1String("lon2"), 180);
    if (!lat1 || !lat2 || !lon1 || !lon2 || *lon1 > *lon2)
        return std::nullopt;
    GeoBox area{*lat1, *lat2, *lon1, *lon2};
    if (area.south > area.north)
        std::swap(area.south, area.north);
    return area;
}

// Whatever the network layer says may quote the address, and with it the
// key.
QString withoutKey(QString text, const QUrl &url, const QString &key)
{
    // The whole address is replaced before the bare key. The other way round, the key inside it
    // would already be changed and the address would no longer match.
    const QString logged = Geocoder::loggedUrl(url);
    text.replace(url.toString(QUrl::FullyEncoded), logged);
    text.replace(url.toString(), logged);
    // Replacing an empty string would insert the stars between all the characters.
    if (!key.isEmpty()) {
        text.replace(key, QLatin1String("***"));
        // A key with reserved characters looks different inside an address: "a+b" appears there as
        // "a%2Bb".
        text.replace(QString::fromLatin1(QUrl::toPercentEncoding(key)), QLatin1String("***"));
    }
    return text;
}

// What one reply has brought so far.
struct ReplyState
{
    QByteArray body;
    bool tooLarge = false;
    bool timedOut = false;
};

void drain(QNetworkReply *reply, ReplyState &state)
{
    while (!state.tooLarge && reply->bytesAvailable() > 0) {
        // Reads at most one byte past the limit. A body of exactly 1,048,576 bytes is kept; one
        // more byte makes it 1,048,577 and trips the test below, so memory use stays bounded.
        state.body += reply->read(Geocoder::kMaxBodyBytes + 1 - state.body.size());
        if (state.body.size() > Geocoder::kMaxBodyBytes) {
            // Set before abort(), which emits finished(): code reacting to that signal must
            // already find the reason.
            state.tooLarge = true;
            state.body.clear();
            reply->abort();
        }
    }
}

} // namespace

QCoro::Task<GeocoderConfig> readGeocoderConfig(DbPrefs &prefs)
{
    GeocoderConfig config;
    const auto base = co_await prefs.getString(kBaseUrlKey);
    const auto key = co_await prefs.getString(kServiceKey);
    // A blank setting keeps the default address already in config, while a missing key becomes an
    // empty string.
    if (base && !base->trimmed().isEmpty())
        config.baseUrl = base->trimmed();
    config.apiKey = key.value_or(QString()).trimmed();
    co_return config;
}

// Defined here because the unique_ptr member needs the complete QNetworkAccessManager type, which
// the header only declares.
Geocoder::Geocoder() = default;
Geocoder::~Geocoder() = default;

std::optional<QUrl> Geocoder::requestUrl(const QString &text, const GeocoderConfig &config, QString *why)
{
    const auto refuse = [why](const QString &reason) -> std::optional<QUrl> {
        if (why)
            *why = reason;
        return std::nullopt;
    };
    // Strict parsing makes a malformed address invalid instead of letting QUrl repair it into
    // something the user did not write.
    QUrl url(config.baseUrl.trimmed(), QUrl::StrictMode);
    const QString scheme = url.scheme().toLower();
    if (!url.isValid() || url.host().isEmpty() || (scheme != QLatin1String("https") && scheme != QLatin1String("http")))
        return refuse(QStringLiteral("indirizzo del servizio di geocodifica non valido: %1").arg(config.baseUrl));
    if (scheme == QLatin1String("http") && !isLoopbackHost(url.host()))
        return refuse(QStringLiteral("il servizio di geocodifica va raggiunto in HTTPS: %1").arg(url.host()));
    const QString trimmed = text.trimmed();
    if (trimmed.isEmpty())
        return refuse(QStringLiteral("testo vuoto"));
    // A base path of "/geo/" becomes "/geo/v1/geocode/search", and a lone "/" leaves no double
    // slash.
    QString path = url.path();
    while (path.endsWith(QLatin1Char('/')))
        path.chop(1);
    url.setPath(path + QStringLiteral("/v1/geocode/search"));
    // Every value fully percent-encoded: "+", "&" and "=" typed by the user
    // are text, not delimiters.
    const QByteArray query = "text=" + QUrl::toPercentEncoding(trimmed) + '&' + kKeyItem.data()
                             + QUrl::toPercentEncoding(config.apiKey) + "&limit=1&lang=it";
    // Replaces any query the configured address carried. Strict mode takes the text as already
    // encoded, so "%2B" stays as it is.
    url.setQuery(QString::fromLatin1(query), QUrl::StrictMode);
    url.setFragment(QString());
    return url;
}

QString Geocoder::loggedUrl(const QUrl &url)
{
    // The query is split in its encoded form, where a "&" typed by the user is "%26" and cannot
    // break an item in two. "text=Roma&apiKey=K&limit=1" comes out as "text=Roma&limit=1".
    QStringList kept;
    for (const QString &item : url.query(QUrl::FullyEncoded).split(QLatin1Char('&'), Qt::SkipEmptyParts)) {
        if (!item.startsWith(kKeyItem) && item != QLatin1String("apiKey"))
            kept << item;
    }
    QUrl shown = url;
    // A null string removes the query altogether; an empty one would leave a bare "?".
    shown.setQuery(kept.isEmpty() ? QString() : kept.join(QLatin1Char('&')), QUrl::StrictMode);
    // A user name or password in the configured address is kept for the request but must not reach
    // the log.
    shown.setUserInfo(QString());
    return shown.toString(QUrl::FullyEncoded);
}

std::optional<GeoPlace> Geocoder::parseAnswer(const QByteArray &body)
{
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(body, &error);
    if (error.error != QJsonParseError::NoError)
        throw std::runtime_error(QStringLiteral("JSON non valido (%1 a %2)")
                                     .arg(error.errorString())
                                     .arg(error.offset)
                                     .toStdString());
    // Valid JSON of another shape, such as an array at the top, yields no "features" and so means
    // no place rather than an error.
    const QJsonValue features = document.object().value(QLatin1String("features"));
    if (!features.isArray() || features.toArray().isEmpty())
        return std::nullopt;
    const QJsonValue first = features.toArray().first();
    const QJsonValue properties = first.toObject().value(QLatin1String("properties"));
    if (!first.isObject() || !properties.isObject())
        return std::nullopt;
    const QJsonObject p = properties.toObject();
    GeoPlace place;
    place.city = textField(p, QLatin1String("city"));
    place.country = textField(p, QLatin1String("country"));
    place.formatted = textField(p, QLatin1String("formatted"));
    place.lat = numberField(p, QLatin1String("lat"), 90);
    place.lon = numberField(p, QLatin1String("lon"), 180);
    place.resultType = textField(p, QLatin1String("result_type"));
    place.bbox = boxField(p);
    // Returned even when none of its fields were usable, so callers must test each one.
    return place;
}

QCoro::Task<GeocodeResult> Geocoder::search(QString text, GeocoderConfig config)
{
    GeocodeResult result;
    QString why;
    const std::optional<QUrl> url = requestUrl(text, config, &why);
    if (!url) {
        result.error = why;
        co_return result;
    }
    if (!m_net)
        m_net = std::make_unique<QNetworkAccessManager>();
    QNetworkRequest request(*url);
    request.setHeader(QNetworkRequest::UserAgentHeader, QByteArrayLiteral("Ombrisca/1.0"));
    request.setRawHeader("Accept", "application/json");
    // A redirect is not followed: it could take the key somewhere else.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);

    QNetworkReply *reply = m_net->get(request);
    // Every co_return releases the reply through deleteLater(), since Qt forbids deleting it
    // directly inside a slot for its finished() signal.
    const std::unique_ptr<QNetworkReply, void (*)(QNetworkReply *)> owned(reply,
                                                                          [](QNetworkReply *r) { r->deleteLater(); });
    reply->setReadBufferSize(kReadBufferBytes);
    // Shared with the handlers, because the reply lives on until its deferred deletion, after this
    // coroutine's own variables are gone.
    auto state = std::make_shared<ReplyState>();
    QObject::connect(reply, &QNetworkReply::readyRead, reply, [reply, state]() { drain(reply, *state); });
    QObject::connect(reply, &QNetworkReply::metaDataChanged, reply, [reply, state]() {
        const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
        // An announced length over the limit ends the request before the body is read. Without a
        // usable header, drain() finds the excess.
        if (length.isValid() && length.toLongLong() > kMaxBodyBytes && !state->tooLarge) {
            state->tooLarge = true;
            reply->abort();
        }
    });
    // The reply is the timer's context, so nothing fires once it is destroyed. One that has
    // finished but still awaits deletion is caught by isFinished().
    QTimer::singleShot(kTimeLimitMs, Qt::PreciseTimer, reply, [reply, state]() {
        if (!reply->isFinished()) {
            state->timedOut = true;
            reply->abort();
        }
    });
    co_await reply;
    // Collects what was still buffered when the reply finished.
    drain(reply, *state);

    // An abort also sets a network error and may come after the status line, so both flags are
    // checked first; the status then stays 0 and the message gives the real reason.
    if (state->timedOut) {
        result.error = QStringLiteral("nessuna risposta entro %1 s").arg(kTimeLimitMs / 1000);
        co_return result;
    }
    if (state->tooLarge) {
        result.error = QStringLiteral("risposta oltre %1 byte, interrotta").arg(kMaxBodyBytes);
        co_return result;
    }
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (!status.isValid()) {
        result.error = withoutKey(reply->errorString(), *url, config.apiKey);
        co_return result;
    }
    result.status = status.toInt();
    // Must precede the error test below: Qt reports a 404 as a network error too, but here it is
    // an answer, passed on as a status without error text. A redirect also ends here.
    if (result.status != 200)
        co_return result;
    if (reply->error() != QNetworkReply::NoError) {
        // The answer began but did not arrive whole.
        result.error = withoutKey(reply->errorString(), *url, config.apiKey);
        co_return result;
    }
    try {
        result.place = parseAnswer(state->body);
    } catch (const std::exception &e) {
        result.error = QString::fromUtf8(e.what());
    }
    co_return result;
}

} // namespace ombrisca::search
