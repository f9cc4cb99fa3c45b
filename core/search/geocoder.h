#pragma once

#include <QByteArray>
#include <QString>
#include <QUrl>

#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

class QNetworkAccessManager;

namespace ombrisca {
class DbPrefs;
}

namespace ombrisca::search {

// An area on the map, in degrees; south <= north and west <= east.
struct GeoBox
{
    double south = 0;
    double north = 0;
    double west = 0;
    double east = 0;

    bool operator==(const GeoBox &) const = default;
};

// What the geocoding service says about the place a text names. The answer
// comes from outside: a field that is missing, of the wrong type, not a
// finite number or out of range is absent here, never guessed.
struct GeoPlace
{
    std::optional<QString> city;
    std::optional<QString> country;
    std::optional<QString> formatted;
    std::optional<double> lat; // -90..90
    std::optional<double> lon; // -180..180
    std::optional<QString> resultType;
    std::optional<GeoBox> bbox;

    bool operator==(const GeoPlace &) const = default;
};

struct GeocodeResult
{
    // The HTTP status; 0 when no answer came (no network, time limit, a body
    // over the size limit).
    int status = 0;
    // The first place of a status-200 answer; none when the answer lists no
    // place.
    std::optional<GeoPlace> place;
    // Why there is no usable answer, when the request or the body failed
    // (not for a status other than 200, which is an answer). Never holds
    // the key.
    std::optional<QString> error;
};

// Where the service is and the key it takes.
struct GeocoderConfig
{
    static constexpr auto kDefaultBaseUrl = "https://api.geoapify.com";

    QString baseUrl = QString::fromLatin1(kDefaultBaseUrl);
    QString apiKey;
};

// The service's address (setting `geocoding_base_url`, default
// kDefaultBaseUrl when absent or blank) and the key (`map_service_key`, the
// one the map's tiles take).
QCoro::Task<GeocoderConfig> readGeocoderConfig(DbPrefs &prefs);

// The place lookup of the search: one GET of "{base}/v1/geocode/search" for
// the first place the text names, in Italian. The whole request, body
// included, has 5 seconds; a body over 1 MiB is aborted where it passes the
// limit. Plain HTTP is taken only for a service on this machine: anywhere
// else the key would cross the network in the clear.
//
// Main thread only (its network access lives there).
class Geocoder
{
public:
    static constexpr int kTimeLimitMs = 5000;
    static constexpr qint64 kMaxBodyBytes = 1 << 20;

    Geocoder();
    ~Geocoder();
    Geocoder(const Geocoder &) = delete;
    Geocoder &operator=(const Geocoder &) = delete;

    // Asks the service about `text` (without its surrounding blanks). Does
    // not throw: a failure is the result's error.
    QCoro::Task<GeocodeResult> search(QString text, GeocoderConfig config);

    // The request's address; none (and `why` says why) for an address that
    // is not a usable service.
    static std::optional<QUrl> requestUrl(const QString &text, const GeocoderConfig &config, QString *why = nullptr);
    // The same address as it may be logged: without the key.
    static QString loggedUrl(const QUrl &url);
    // The place in a status-200 body; none when it lists no place. Throws
    // std::runtime_error for a body that is not JSON.
    static std::optional<GeoPlace> parseAnswer(const QByteArray &body);

private:
    std::unique_ptr<QNetworkAccessManager> m_net;
};

} // namespace ombrisca::search
