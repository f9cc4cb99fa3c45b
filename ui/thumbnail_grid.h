#pragma once

#include <QAbstractListModel>
#include <QCache>
#include <QHash>
#include <QListView>
#include <QPixmap>
#include <QSet>
#include <QStyledItemDelegate>
#include <QThreadPool>
#include <QTimer>

#include <atomic>
#include <functional>
#include <memory>
#include <vector>

#include "core/geo/photo_pin.h"

class QNetworkAccessManager;
class QNetworkReply;

namespace ombrisca::ui {

// Square thumbnails for the grid, by content hash, from the program's
// loopback server. Only what the grid asks for while drawing is fetched, the
// most recently asked first; what scrolled out of sight is dropped, even
// while on its way. Replies are decoded and cropped off the event loop, and
// the pictures are kept within a memory budget, the least recently used
// going first.
class GridThumbnails : public QObject
{
    Q_OBJECT
public:
    static constexpr int kSide = 200; // pixels of a cached thumbnail
    static constexpr qint64 kDefaultBudget = 200LL * 1024 * 1024;
    static constexpr int kMaxInFlight = 6;

    explicit GridThumbnails(qint64 budgetBytes = kDefaultBudget, QObject *parent = nullptr);

    // Where the server is ("http://127.0.0.1:PORT"), this run's key and the
    // cache version (a new version fetches everything again).
    void setSource(const QString &baseUrl, const QString &key, int version);

    // The thumbnail when it is here; otherwise null, and it is asked for
    // (`path` goes with the request, so the server can find the file).
    const QPixmap *thumbnail(const QString &hash, const QString &path);
    // Requests for any other file are dropped: they scrolled out of sight.
    void keepOnly(const QSet<QString> &visible);

    qint64 budgetBytes() const { return m_cache.maxCost(); }
    qint64 cachedBytes() const { return m_cache.totalCost(); }
    int waiting() const { return int(m_waiting.size()); }
    // The files asked for and not yet here (waiting or on their way).
    QSet<QString> requested() const;
    int inFlight() const { return int(m_inFlight.size()); }
    // Requests sent, and dropped before their answer (for the benchmark
    // and the tests).
    qint64 sent() const { return m_sent; }
    qint64 aborted() const { return m_aborted; }

    // A square crop of the picture, `side` pixels, filling the square.
    static QImage squareCrop(const QImage &image, int side);

Q_SIGNALS:
    void ready(const QString &hash);

private:
    void pump();
    void finished(QNetworkReply *reply, const QString &hash);

    QString m_baseUrl;
    QString m_key;
    int m_version = 0;
    QNetworkAccessManager *m_net = nullptr;
    QCache<QString, QPixmap> m_cache;
    QSet<QString> m_missing; // the server has none to give
    QList<std::pair<QString, QString>> m_waiting; // hash and path, oldest first
    QHash<QString, QNetworkReply *> m_inFlight;
    QSet<QString> m_decoding;
    qint64 m_sent = 0;
    qint64 m_aborted = 0;
    QTimer m_trimTimer;
};

// The files of the grid, one row per pin. A tile's facts are worked out when
// the tile is first drawn and kept for as long as the list is shown. Whether
// its file is there is asked of the disk off the event loop, for the tiles
// drawn together in one go: a disk that sleeps would otherwise hold every
// frame. The missing mark comes with the answer, and the tile is drawn again.
class ThumbnailGridModel : public QAbstractListModel
{
    Q_OBJECT
public:
    // What a tile shows beside its picture.
    struct TileFacts
    {
        QString path; // resolved on the drives connected now; "" when none
        bool document = false;
        bool video = false;
        bool missing = false; // the missing mark
        bool known = false; // worked out already
        bool checked = false; // the disk has answered (or need not be asked)
    };

    // Files asked of the disk in one go, the most recently drawn first.
    static constexpr int kMaxChecksWaiting = 512;

    explicit ThumbnailGridModel(QObject *parent = nullptr);
    ~ThumbnailGridModel() override;

    // The absolute path of a pin's file (probing the disk) and the
    // existence test; the window gives the pin loader's. `fileExists` is
    // called on a worker thread.
    std::function<QString(const geo::PhotoPin &)> resolvePath;
    std::function<bool(const QString &)> fileExists;
    // Called once per file whose file is missing (the log line).
    std::function<void(const geo::PhotoPin &, const QString &resolved)> onMissing;

    // A new list resets the grid; the same list object with the same size
    // only redraws.
    void setPins(const geo::PinList &pins);
    const geo::PinList &pins() const { return m_pins; }
    geo::PinRef pinAt(int row) const;
    const TileFacts &factsAt(int row) const;
    // Files waiting for the disk's answer (asked, or about to be).
    int checksPending() const { return int(m_unasked.size()) + m_checking; }

    void setSelection(const QSet<QString> &selection);
    const QSet<QString> &selection() const { return m_selection; }

    int rowCount(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role) const override;

private:
    void askDisk(int row, const QString &path) const;
    void sendChecks();
    void takeAnswers(quint64 list, const QList<std::pair<int, bool>> &answers);

    geo::PinList m_pins = geo::makePinList();
    int m_rows = 0; // the list's size when it was shown
    QSet<QString> m_selection;
    mutable std::vector<TileFacts> m_facts;
    // The check of the disk: rows not yet asked (newest last), whether a
    // batch is on its way, and the list it belongs to (a new list makes the
    // answers for the old one worthless, and stops their batch early).
    mutable QList<std::pair<int, QString>> m_unasked;
    mutable bool m_sendScheduled = false;
    int m_checking = 0;
    quint64 m_list = 0;
    std::shared_ptr<std::atomic<quint64>> m_currentList = std::make_shared<std::atomic<quint64>>(0);
    QThreadPool m_checkPool;
};

// Draws one tile: the thumbnail (or an icon), its overlays and the selection.
class ThumbnailTileDelegate : public QStyledItemDelegate
{
    Q_OBJECT
public:
    ThumbnailTileDelegate(ThumbnailGridModel *model, GridThumbnails *thumbs, QObject *parent = nullptr);
    void paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const override;
    QSize sizeHint(const QStyleOptionViewItem &option, const QModelIndex &index) const override;

    void setTileSize(int side) { m_side = side; }

private:
    const QPixmap &icon(const QString &name, int side) const;

    ThumbnailGridModel *m_model;
    GridThumbnails *m_thumbs;
    int m_side = 140;
    mutable QHash<QString, QPixmap> m_icons;
};

// The grid: as many columns as the width holds at 140 pixels each (3 to
// 20), 4-pixel gaps, scrolled by pixels with a visible scroll bar. Only the
// tiles in sight are drawn and have their thumbnails fetched.
class ThumbnailGrid : public QListView
{
    Q_OBJECT
public:
    static constexpr int kGap = 4;

    ThumbnailGrid(ThumbnailGridModel *model, GridThumbnails *thumbs, QWidget *parent = nullptr);

    ThumbnailGridModel *gridModel() const { return m_model; }
    int columns() const { return m_columns; }
    int tileSide() const { return m_side; }
    // The files of the rows in sight.
    QSet<QString> visibleHashes() const;

Q_SIGNALS:
    void tileClicked(int row);
    void tileContextMenu(int row, const QPoint &globalPos);
    // A frame of the grid was painted (the benchmark times them).
    void painted();

protected:
    void resizeEvent(QResizeEvent *event) override;
    void paintEvent(QPaintEvent *event) override;
    void scrollContentsBy(int dx, int dy) override;

private:
    void relayout();
    void dropOutOfSight();

    ThumbnailGridModel *m_model;
    GridThumbnails *m_thumbs;
    ThumbnailTileDelegate *m_delegate;
    int m_columns = 3;
    int m_side = 140;
    bool m_dropScheduled = false;
};

} // namespace ombrisca::ui
