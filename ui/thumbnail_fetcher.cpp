#include "ui/thumbnail_fetcher.h"

#include <QImage>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QUrl>
#include <QUrlQuery>

namespace ombrisca::ui {

namespace {
// Some thousands of small thumbnails; a long list scrolled end to end
// fetches again what fell out.
constexpr int kCacheBytes = 48 * 1024 * 1024;
} // namespace

ThumbnailFetcher::ThumbnailFetcher(QSize size, QObject *parent)
    : QObject(parent), m_size(size), m_net(new QNetworkAccessManager(this)), m_cache(kCacheBytes)
{
    // The server is this program's own, on the loopback: never through a
    // proxy the desktop may have set.
    m_net->setProxy(QNetworkProxy::NoProxy);
}

void ThumbnailFetcher::setSource(const QString &baseUrl, const QString &key)
{
    if (baseUrl == m_baseUrl && key == m_key)
        return;
    m_baseUrl = baseUrl;
    m_key = key;
    m_missing.clear();
}

QPixmap ThumbnailFetcher::thumbnail(const QString &hash)
{
    if (const QPixmap *cached = m_cache.object(hash))
        return *cached;
    if (hash.isEmpty() || m_baseUrl.isEmpty() || m_missing.contains(hash) || m_inFlight.contains(hash))
        return {};
    // Asked again: it is on screen now, so it moves to the front.
    m_waiting.removeOne(hash);
    m_waiting.append(hash);
    while (m_waiting.size() > kMaxWaiting)
        m_waiting.removeFirst();
    pump();
    return {};
}

void ThumbnailFetcher::pump()
{
    while (m_inFlight.size() < kMaxInFlight && !m_waiting.isEmpty()) {
        const QString hash = m_waiting.takeLast();
        QUrl url(m_baseUrl + QStringLiteral("/thumbnail"));
        QUrlQuery query;
        query.addQueryItem(QStringLiteral("id"), QString::fromLatin1(QUrl::toPercentEncoding(hash)));
        query.addQueryItem(QStringLiteral("k"), QString::fromLatin1(QUrl::toPercentEncoding(m_key)));
        url.setQuery(query);
        QNetworkReply *reply = m_net->get(QNetworkRequest(url));
        m_inFlight.insert(hash);
        connect(reply, &QNetworkReply::finished, this, [this, reply, hash]() { finished(reply, hash); });
    }
}

void ThumbnailFetcher::finished(QNetworkReply *reply, const QString &hash)
{
    reply->deleteLater();
    m_inFlight.remove(hash);
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    QImage image;
    if (reply->error() == QNetworkReply::NoError)
        image.loadFromData(reply->readAll());
    if (!image.isNull()) {
        auto *pixmap = new QPixmap(QPixmap::fromImage(
            image.scaled(m_size, Qt::KeepAspectRatio, Qt::SmoothTransformation)));
        m_cache.insert(hash, pixmap, int(qMin<qint64>(pixmap->width() * pixmap->height() * 4, kCacheBytes)));
        Q_EMIT ready(hash);
    } else if (status >= 400 || reply->error() == QNetworkReply::NoError) {
        // The server answered and has nothing (or nothing readable): not
        // asked again. A server not reachable yet is asked next time.
        m_missing.insert(hash);
    }
    pump();
}

} // namespace ombrisca::ui
