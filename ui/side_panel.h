#pragma once

#include <QSet>
#include <QWidget>

#include <optional>

#include "core/geo/side_panel_view.h"

class QLabel;
class QMenu;
class QPushButton;
class QStackedWidget;

namespace ombrisca {
class Ombrisca;
}

namespace ombrisca::ui {

class AtRiskPanel;
class DashboardCards;
class GridThumbnails;
class ThumbnailGrid;
class ThumbnailGridModel;

// The side panel when no file is open in detail: a header that says what
// is listed (or the selection bar), the dashboard in the default view, and
// the grid of thumbnails; the at-risk list in the at-risk view. What it
// lists is the core's view state; it acts through the window actions.
class SidePanel : public QWidget
{
    Q_OBJECT
public:
    explicit SidePanel(Ombrisca &core, QWidget *parent = nullptr);

    // Redraws from the core's state; cheap when nothing it shows changed.
    void refresh();
    // Where the thumbnails come from (the loopback server and its key).
    void setThumbnailSource(const QString &baseUrl, const QString &key);

    // The context menu of a tile, put up at `globalPos`; it deletes itself
    // once closed. Null for a row without a file.
    QMenu *showContextMenu(int row, const QPoint &globalPos);
    // What a click on a tile does.
    void activateTile(int row);

    const geo::PanelListing &listing() const { return m_listing; }
    ThumbnailGrid *grid() const { return m_grid; }
    GridThumbnails *thumbnails() const { return m_thumbs; }
    DashboardCards *dashboard() const { return m_dashboard; }
    AtRiskPanel *atRiskPanel() const { return m_atRisk; }
    // The header's text as shown ("" where there is none).
    QString headerText() const;

private:
    void buildHeader();
    void updateHeader(qint64 unsafeCount);
    void logListing();
    void showUnavailable(const geo::PhotoPin &pin);

    Ombrisca &m_core;
    geo::PanelListing m_listing;
    QWidget *m_selectionBar = nullptr;
    QLabel *m_selectionText = nullptr;
    QPushButton *m_selectionClose = nullptr;
    QPushButton *m_selectionRemove = nullptr;
    QWidget *m_titleBar = nullptr;
    QLabel *m_titleIcon = nullptr;
    QLabel *m_titleText = nullptr;
    QLabel *m_titleUnsafe = nullptr;
    QWidget *m_riskBar = nullptr;
    QPushButton *m_riskBack = nullptr;
    QLabel *m_riskCount = nullptr;
    QPushButton *m_riskMakeSafe = nullptr;
    QWidget *m_divider = nullptr;
    QStackedWidget *m_body = nullptr;
    QWidget *m_gridPage = nullptr;
    QWidget *m_emptyPage = nullptr;
    QLabel *m_emptyText = nullptr;
    DashboardCards *m_dashboard = nullptr;
    GridThumbnails *m_thumbs = nullptr;
    ThumbnailGridModel *m_model = nullptr;
    ThumbnailGrid *m_grid = nullptr;
    AtRiskPanel *m_atRisk = nullptr;
    QString m_baseUrl;
    QString m_key;
    // What was last logged as listed.
    std::optional<std::tuple<bool, qsizetype, QString>> m_logged;
    // Files whose missing file was logged once this run.
    QSet<QString> m_thumbMissingLogged;
    // Where the grid was when a tile was opened in detail.
    std::optional<int> m_gridScrollOffset;
    QString m_shownLanguage;
};

} // namespace ombrisca::ui
