#pragma once

#include <QAbstractTableModel>
#include <QDateTime>
#include <QWidget>

#include "core/safety/volume_browser.h"

class QLabel;
class QMenu;
class QPushButton;
class QTableView;
class QToolButton;

namespace ombrisca::ui {

class Spinner;
class ThumbnailFetcher;

// The second line of a volume: how long ago it was scanned, in whole days,
// and its colour (green up to a week, orange up to a month, red beyond or
// never).
struct ScanAgeText
{
    QString text;
    QString color;
};
ScanAgeText scanAgeText(std::optional<qint64> lastScannedMs, const QDateTime &now);

// The rows of a browser level, each cell worked out when it is drawn.
class VolumeBrowserModel : public QAbstractTableModel
{
    Q_OBJECT
public:
    enum Column { Name, Size, Date, Figures, Status, Action, ColumnCount };
    // The entry's safety chips (folders) or count (volumes, files), for the
    // figures column's painter.
    static constexpr int FiguresRole = Qt::UserRole + 1;
    // A volume's scan age line under its name.
    static constexpr int SecondLineRole = Qt::UserRole + 2;
    static constexpr int SecondLineColorRole = Qt::UserRole + 3;

    explicit VolumeBrowserModel(ThumbnailFetcher *thumbs, QObject *parent = nullptr);

    void setEntries(const QList<safety::BrowserEntry> &entries);
    const QList<safety::BrowserEntry> &entries() const { return m_entries; }
    void setSort(safety::BrowserSort key, bool ascending);

    int rowCount(const QModelIndex &parent = {}) const override;
    int columnCount(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

private:
    QVariant decoration(const safety::BrowserEntry &e) const;
    void thumbnailReady(const QString &hash);

    QList<safety::BrowserEntry> m_entries;
    ThumbnailFetcher *m_thumbs;
    safety::BrowserSort m_sort = safety::BrowserSort::Name;
    bool m_ascending = true;
    mutable QHash<QString, int> m_rowOf;
};

// The volume browser in the side panel: a breadcrumb with close, up, show
// on map and geotag buttons over the level's volumes, folders and files.
class VolumeBrowserPanel : public QWidget
{
    Q_OBJECT
public:
    explicit VolumeBrowserPanel(safety::VolumeBrowser &browser, QWidget *parent = nullptr);

    // Where the thumbnails come from (the loopback server and its key).
    void setThumbnailSource(const QString &baseUrl, const QString &key);
    // Whether a geotag waits for its click (the geotag button cancels it then).
    void setGeotagWaiting(bool waiting);
    void retranslate();

    QTableView *table() const { return m_table; }
    VolumeBrowserModel *model() const { return m_model; }
    // The context menu of a file row, put up at `globalPos` (none for other
    // rows); it deletes itself once closed.
    QMenu *showContextMenu(int row, const QPoint &globalPos);
    int scrollOffset() const;

Q_SIGNALS:
    void closeRequested();
    void upRequested();
    void showOnMapRequested();
    void geotagFolderRequested();
    void cancelGeotagRequested();
    void entryActivated(const ombrisca::safety::BrowserEntry &entry, int scrollOffset);
    void scanRequested(const ombrisca::safety::BrowserEntry &volume);
    void deleteRequested(const ombrisca::safety::BrowserEntry &file);
    void openWithRequested(const ombrisca::safety::BrowserEntry &file);
    void geotagFileRequested(const ombrisca::safety::BrowserEntry &file);

private:
    void refresh();
    void onClicked(const QModelIndex &index);

    safety::VolumeBrowser &m_browser;
    ThumbnailFetcher *m_thumbs = nullptr;
    VolumeBrowserModel *m_model = nullptr;
    QToolButton *m_close = nullptr;
    QToolButton *m_up = nullptr;
    QLabel *m_breadcrumb = nullptr;
    QToolButton *m_showOnMap = nullptr;
    QPushButton *m_geotag = nullptr;
    QTableView *m_table = nullptr;
    Spinner *m_spinner = nullptr;
    bool m_geotagWaiting = false;
    // The level shown, to put the list back where it was after "up".
    int m_shownDepth = -1;
};

} // namespace ombrisca::ui
