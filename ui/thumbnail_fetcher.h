#pragma once

#include <QCache>
#include <QList>
#include <QObject>
#include <QPixmap>
#include <QSet>
#include <QSize>
#include <QString>

class QNetworkAccessManager;
class QNetworkReply;

namespace ombrisca::ui {

// Thumbnails for the window's own lists, by content hash, from the program's
// loopback server (the route the map page uses). Asked for by the rows being
// drawn, so only what is on screen is fetched; the last ones asked go first,
// and a long scroll drops what was asked before it. Kept per hash for the
// run, within a memory budget.
class ThumbnailFetcher : public QObject
{
    Q_OBJECT
public:
    static constexpr int kMaxInFlight = 4;
    static constexpr int kMaxWaiting = 64;

    // `size` is the box the thumbnails are scaled to fit.
    explicit ThumbnailFetcher(QSize size, QObject *parent = nullptr);

    // Where the server is: "http://127.0.0.1:PORT" and this run's key. A new
    // place forgets which files had no thumbnail (the server may know better
    // now).
    void setSource(const QString &baseUrl, const QString &key);

    // The thumbnail once it has come; until then a null pixmap, and the
    // thumbnail is asked for (once).
    QPixmap thumbnail(const QString &hash);
    QSize size() const { return m_size; }

Q_SIGNALS:
    void ready(const QString &hash);

private:
    void pump();
    void finished(QNetworkReply *reply, const QString &hash);

    QSize m_size;
    QString m_baseUrl;
    QString m_key;
    QNetworkAccessManager *m_net = nullptr;
    QCache<QString, QPixmap> m_cache;
    QSet<QString> m_missing; // the server has none to give
    QList<QString> m_waiting; // oldest first
    QSet<QString> m_inFlight;
};

} // namespace ombrisca::ui
