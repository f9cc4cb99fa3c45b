#pragma once

#include <QColor>
#include <QPointer>
#include <QString>
#include <QUrl>
#include <QWidget>

class QTimer;
class QWebEngineView;
class QWebEngineProfile;
class QWebEngineLoadingInfo;
class QWebChannel;

namespace ombrisca::ui {

// Where the page takes its pictures and tiles from. Built by the window
// from the settings and the loopback server's real port.
struct MapPageConfig
{
    // The loopback server the thumbnails come from, e.g. "http://127.0.0.1:54324".
    QString thumbBaseUrl;
    // This run's key the loopback server asks of the program's own pages.
    QString thumbKey;
    // The tile server; the page appends "/v1/tile/osm-bright/{z}/{x}/{y}.png?apiKey=…".
    QString tileBaseUrl = QStringLiteral("https://maps.geoapify.com");
    // The tile service key ("" = no tiles: the page draws on its dark
    // background and says that the key is missing).
    QString apiKey;
};

// The map library's script and style sheet, read from the program's assets.
struct MapAssets
{
    QString leafletJs;
    QString leafletCss;
};

// Whether the embedded browser can be used in this process (the library is
// there and a display is available).
bool checkWebEngineAvailable();

// Reads the library's two text assets. A failed read is logged once
// ("[MAP] impossibile caricare leaflet da assets: …") and leaves that text
// empty.
MapAssets preloadMapAssets();

// The whole page: library style and script inline, then the page's own style,
// the three elements, the config and the page's own script.
QString buildMapHtml(const MapAssets &assets, const MapPageConfig &config);

// A JavaScript string literal (with its quotes) that reads back exactly as
// `text`, safe to put inside a script statement.
QString jsStringLiteral(const QString &text);

// Statements for the page's geotag mode. On: the next click on the map is
// posted as {type:'geotag', lat, lng} and ends the mode; the banner names the
// file (or the folder) shown as plain text. Off: banner hidden, clicks as usual.
QString geotagFileStatement(const QString &fileName);
QString geotagFolderStatement(const QString &folderLabel);
QString geotagOffStatement();

// The page's background, also the browser's, so that no white shows while it
// loads.
inline const QColor kMapBackground{0x0f, 0x0f, 0x14};

// The object the page posts its messages through (registered as
// "HostChannel" on the web channel).
class MapHostChannel : public QObject
{
    Q_OBJECT
public:
    using QObject::QObject;
    Q_INVOKABLE void postMessage(const QString &text);
Q_SIGNALS:
    void messagePosted(const QString &text);
};

// The map area's browser: created once, loads the page, reloads it after the
// first frame and 2 s after every load error, and passes every message the
// page posts on. Statements are run without waiting for their result.
class MapView : public QWidget
{
    Q_OBJECT
public:
    MapView(MapAssets assets, MapPageConfig config, QWidget *parent = nullptr);
    ~MapView() override;

    // Creates the browser and loads the page (once; later calls do nothing).
    void initMap();
    bool initialized() const { return m_view != nullptr; }

    // Runs one script statement in the page (dropped before initMap()).
    void runScript(const QString &statement);

    // Changing the key or the tile server rebuilds the page and loads it again.
    void setConfig(const MapPageConfig &config);
    const MapPageConfig &config() const { return m_config; }

    // The browser widget (null before initMap()); tests send input to it.
    QWebEngineView *webView() const { return m_view; }

    // The load after the window's first frame has been asked for (the page
    // that finishes after it is the one that stays).
    bool reloadedAfterFirstFrame() const { return m_firstFrameReloadDone; }

Q_SIGNALS:
    // The page finished loading: everything it showed is gone, resend.
    void pageFinished();
    // One message the page posted (JSON text).
    void messagePosted(const QString &text);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void loadPage();
    void onLoadingChanged(const QWebEngineLoadingInfo &info);
    void loadFailed(int code, const QString &type);

    MapAssets m_assets;
    MapPageConfig m_config;
    QString m_html;
    QWebEngineProfile *m_profile = nullptr;
    QWebEngineView *m_view = nullptr;
    QWebChannel *m_channel = nullptr;
    MapHostChannel *m_host = nullptr;
    QTimer *m_retryTimer = nullptr;
    QPointer<QWidget> m_frameWatched;
    bool m_firstFrameReloadDone = false;
};

} // namespace ombrisca::ui
