#include "ui/map/map_view.h"

#include "core/base/format.h"
#include "core/base/log_service.h"
#include "core/platform/app_paths.h"

#include <QApplication>
#include <QDesktopServices>
#include <QEvent>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLibraryInfo>
#include <QPalette>
#include <QRegularExpression>
#include <QTimer>
#include <QVBoxLayout>
#include <QWebChannel>
#include <QWebEngineLoadingInfo>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineView>

#include <unistd.h>

#include <exception>
#include <optional>

// Resources compiled into a static library must be registered by hand.
static void initMapResources()
{
    static const bool done = [] {
        Q_INIT_RESOURCE(map_assets);
        return true;
    }();
    (void)done;
}

namespace ombrisca::ui {

namespace {

const char *const kLeafletJsPath = ":/assets/leaflet.js";
const char *const kLeafletCssPath = ":/assets/leaflet.css";
const char *const kPageJsPath = ":/assets/map/map.js";
const char *const kPageCssPath = ":/assets/map/map.css";
// Shipped inside QtWebEngine. A page given with setHtml() cannot load qrc:
// scripts, so its text goes into the page like the rest.
const char *const kWebChannelJsPath = ":/qtwebchannel/qwebchannel.js";

constexpr int kRetryAfterErrorMs = 2000;
// Chromium's net::ERR_ABORTED.
constexpr int kNetAborted = -3;

// Reads a text resource; on failure returns none and says why in `error`.
std::optional<QString> readText(const QString &path, QString *error)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        if (error)
            *error = path + QStringLiteral(": ") + file.errorString();
        return std::nullopt;
    }
    return QString::fromUtf8(file.readAll());
}

QString readPageResource(const char *path)
{
    initMapResources();
    QString error;
    if (auto text = readText(QString::fromLatin1(path), &error))
        return *text;
    LogService::write(QStringLiteral("[MAP] impossibile caricare la pagina della mappa: ") + error);
    return {};
}

// Text that goes inside a <script> or <style> element must not close it.
QString inlineSafe(QString text, const QString &tag)
{
    const QRegularExpression closing(QStringLiteral("</(%1)").arg(tag), QRegularExpression::CaseInsensitiveOption);
    return text.replace(closing, QStringLiteral("<\\/\\1"));
}

QString configScript(const MapPageConfig &config)
{
    const QJsonObject object{
        {QStringLiteral("thumbBaseUrl"), config.thumbBaseUrl},
        {QStringLiteral("thumbKey"), config.thumbKey},
        {QStringLiteral("tileBaseUrl"), config.tileBaseUrl},
        {QStringLiteral("apiKey"), config.apiKey},
    };
    QString json = QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
    // Inside JSON these characters only occur in strings, where the escaped
    // form reads back the same; none of them can now end the script element.
    json.replace(QLatin1Char('<'), QStringLiteral("\\u003c"))
        .replace(QLatin1Char('>'), QStringLiteral("\\u003e"))
        .replace(QLatin1Char('&'), QStringLiteral("\\u0026"))
        .replace(QChar(0x2028), QStringLiteral("\\u2028"))
        .replace(QChar(0x2029), QStringLiteral("\\u2029"));
    return QStringLiteral("window.MAP_CONFIG = ") + json + QStringLiteral(";");
}

QString hex4(ushort unit)
{
    return QStringLiteral("\\u%1").arg(unit, 4, 16, QLatin1Char('0'));
}

QString domainName(QWebEngineLoadingInfo::ErrorDomain domain)
{
    switch (domain) {
    case QWebEngineLoadingInfo::NoErrorDomain:
        return QStringLiteral("NoError");
    case QWebEngineLoadingInfo::InternalErrorDomain:
        return QStringLiteral("InternalError");
    case QWebEngineLoadingInfo::ConnectionErrorDomain:
        return QStringLiteral("ConnectionError");
    case QWebEngineLoadingInfo::CertificateErrorDomain:
        return QStringLiteral("CertificateError");
    case QWebEngineLoadingInfo::HttpErrorDomain:
        return QStringLiteral("HttpError");
    case QWebEngineLoadingInfo::FtpErrorDomain:
        return QStringLiteral("FtpError");
    case QWebEngineLoadingInfo::DnsErrorDomain:
        return QStringLiteral("DnsError");
    case QWebEngineLoadingInfo::HttpStatusCodeDomain:
        return QStringLiteral("HttpStatusCode");
    }
    return QStringLiteral("UnknownError");
}

QString terminationName(QWebEnginePage::RenderProcessTerminationStatus status)
{
    switch (status) {
    case QWebEnginePage::NormalTerminationStatus:
        return QStringLiteral("RenderProcessExited");
    case QWebEnginePage::AbnormalTerminationStatus:
        return QStringLiteral("RenderProcessFailed");
    case QWebEnginePage::CrashedTerminationStatus:
        return QStringLiteral("RenderProcessCrashed");
    case QWebEnginePage::KilledTerminationStatus:
        return QStringLiteral("RenderProcessKilled");
    }
    return QStringLiteral("RenderProcessTerminated");
}

// The page's links (the map's attribution) open in the user's browser; the
// map itself never navigates away.
class MapPage : public QWebEnginePage
{
public:
    using QWebEnginePage::QWebEnginePage;

protected:
    bool acceptNavigationRequest(const QUrl &url, NavigationType type, bool isMainFrame) override
    {
        if (type == NavigationTypeLinkClicked && isMainFrame) {
            if (url.scheme() == QLatin1String("http") || url.scheme() == QLatin1String("https"))
                QDesktopServices::openUrl(url);
            return false;
        }
        return QWebEnginePage::acceptNavigationRequest(url, type, isMainFrame);
    }

    void javaScriptConsoleMessage(
        JavaScriptConsoleMessageLevel level, const QString &message, int line, const QString &source) override
    {
        Q_UNUSED(source);
        // Below an error the page's console is the engine's chatter, not
        // ours to keep.
        if (level == ErrorMessageLevel)
            LogService::write(QStringLiteral("[MAP] errore nella pagina (riga %1): %2").arg(argText(line),
                                                                                            argText(message)));
    }
};

// The browser keeps its cache (thumbnails among it) in the application-data
// folder between runs; without that folder it keeps everything in memory.
QWebEngineProfile *createProfile(QObject *parent)
{
    try {
        ensureAppDataDir();
    } catch (const std::exception &e) {
        LogService::write(QStringLiteral("[MAP] cartella dei dati non disponibile, cache della mappa in memoria: ")
            + QString::fromUtf8(e.what()));
        return new QWebEngineProfile(parent);
    }
    auto *profile = new QWebEngineProfile(QStringLiteral("map"), parent);
    const QString dir = webEngineDataDir();
    profile->setPersistentStoragePath(dir + QStringLiteral("/storage"));
    profile->setCachePath(dir + QStringLiteral("/cache"));
    profile->setHttpCacheType(QWebEngineProfile::DiskHttpCache);
    profile->setPersistentCookiesPolicy(QWebEngineProfile::NoPersistentCookies);
    return profile;
}

bool fileIn(const QStringList &dirs, const QString &name, bool executable)
{
    for (const QString &dir : dirs) {
        const QFileInfo info(dir + QLatin1Char('/') + name);
        if (info.isFile() && (!executable || info.isExecutable()))
            return true;
    }
    return false;
}

} // namespace

bool checkWebEngineAvailable()
{
    // The view is a widget: it needs the widgets application and a real
    // window system (the "minimal" platform draws nothing at all).
    if (!qobject_cast<QApplication *>(QCoreApplication::instance()))
        return false;
    if (QGuiApplication::platformName() == QLatin1String("minimal"))
        return false;

    const QString appDir = QCoreApplication::applicationDirPath();
    const QString processPath = qEnvironmentVariable("QTWEBENGINE_PROCESS_PATH");
    const bool helperFound = !processPath.isEmpty()
        ? QFileInfo(processPath).isExecutable()
        : fileIn({QLibraryInfo::path(QLibraryInfo::LibraryExecutablesPath), appDir},
            QStringLiteral("QtWebEngineProcess"), true);
    if (!helperFound)
        return false;
    QStringList resourceDirs{QLibraryInfo::path(QLibraryInfo::DataPath) + QStringLiteral("/resources"), appDir};
    if (qEnvironmentVariableIsSet("QTWEBENGINE_RESOURCES_PATH"))
        resourceDirs.prepend(qEnvironmentVariable("QTWEBENGINE_RESOURCES_PATH"));
    if (!fileIn(resourceDirs, QStringLiteral("qtwebengine_resources.pak"), false))
        return false;

    // Chromium refuses to start its sandbox as root and then shows nothing.
    if (::geteuid() == 0 && qEnvironmentVariable("QTWEBENGINE_DISABLE_SANDBOX") != QLatin1String("1")
        && !qEnvironmentVariable("QTWEBENGINE_CHROMIUM_FLAGS").contains(QLatin1String("--no-sandbox")))
        return false;
    return true;
}

MapAssets preloadMapAssets()
{
    initMapResources();
    MapAssets assets;
    QString error;
    bool logged = false;
    auto load = [&](const char *path, QString &into) {
        if (auto text = readText(QString::fromLatin1(path), &error)) {
            into = *text;
        } else if (!logged) {
            LogService::write(QStringLiteral("[MAP] impossibile caricare leaflet da assets: ") + error);
            logged = true;
        }
    };
    load(kLeafletJsPath, assets.leafletJs);
    load(kLeafletCssPath, assets.leafletCss);
    return assets;
}

QString buildMapHtml(const MapAssets &assets, const MapPageConfig &config)
{
    const QString script = QStringLiteral("script");
    const QString style = QStringLiteral("style");
    QString html;
    html.reserve(assets.leafletJs.size() + assets.leafletCss.size() + 64 * 1024);
    html += QStringLiteral("<!DOCTYPE html>\n<html lang=\"it\">\n<head>\n"
                           "<meta charset=\"utf-8\">\n"
                           "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
                           // No icon: the browser would ask the thumbnail server for
                           // one, without its key, at every load.
                           "<link rel=\"icon\" href=\"data:,\">\n");
    html += QStringLiteral("<style>\n") + inlineSafe(assets.leafletCss, style) + QStringLiteral("\n</style>\n");
    html += QStringLiteral("<script>\n") + inlineSafe(assets.leafletJs, script) + QStringLiteral("\n</script>\n");
    html += QStringLiteral("<style>\n") + inlineSafe(readPageResource(kPageCssPath), style)
        + QStringLiteral("\n</style>\n</head>\n");
    html += QStringLiteral("<body>\n<div id=\"map\"></div>\n"
                           "<div id=\"instructions\">Shift+trascina per selezionare un'area \u2022 "
                           "Click per deselezionare</div>\n"
                           "<div id=\"geotag-banner\"></div>\n");
    initMapResources();
    QString error;
    const std::optional<QString> webChannelJs = readText(QString::fromLatin1(kWebChannelJsPath), &error);
    if (!webChannelJs)
        LogService::write(QStringLiteral("[MAP] impossibile caricare qwebchannel.js: ") + error);
    html += QStringLiteral("<script>\n") + inlineSafe(webChannelJs.value_or(QString()), script)
        + QStringLiteral("\n</script>\n");
    html += QStringLiteral("<script>\n") + configScript(config) + QStringLiteral("\n</script>\n");
    html += QStringLiteral("<script>\n") + inlineSafe(readPageResource(kPageJsPath), script)
        + QStringLiteral("\n</script>\n</body>\n</html>\n");
    return html;
}

QString jsStringLiteral(const QString &text)
{
    QString out;
    out.reserve(text.size() + 2);
    out += QLatin1Char('"');
    for (qsizetype i = 0; i < text.size(); ++i) {
        const ushort u = text.at(i).unicode();
        switch (u) {
        case '"':
            out += QStringLiteral("\\\"");
            continue;
        case '\\':
            out += QStringLiteral("\\\\");
            continue;
        case '\n':
            out += QStringLiteral("\\n");
            continue;
        case '\r':
            out += QStringLiteral("\\r");
            continue;
        case '\t':
            out += QStringLiteral("\\t");
            continue;
        default:
            break;
        }
        // "<" and ">" escaped too, so "</script>" or "<!--" inside a name
        // can never end or comment out a script element.
        if (u < 0x20 || u == 0x7f || u == '<' || u == '>' || u == 0x2028 || u == 0x2029) {
            out += hex4(u);
        } else if (QChar::isHighSurrogate(u) && i + 1 < text.size()
            && QChar::isLowSurrogate(text.at(i + 1).unicode())) {
            out += text.at(i);
            out += text.at(++i);
        } else if (QChar::isSurrogate(u)) {
            // A lone half of a pair: written out so the page gets the same
            // code unit instead of a replacement character.
            out += hex4(u);
        } else {
            out += QChar(u);
        }
    }
    out += QLatin1Char('"');
    return out;
}

QString geotagFileStatement(const QString &fileName)
{
    return QStringLiteral("geotagOn(")
        + jsStringLiteral(QStringLiteral("Clicca sulla mappa per posizionare: ") + fileName) + QStringLiteral(")");
}

QString geotagFolderStatement(const QString &folderLabel)
{
    return QStringLiteral("geotagOn(") + jsStringLiteral(QStringLiteral("Clicca sulla mappa: ") + folderLabel)
        + QStringLiteral(")");
}

QString geotagOffStatement()
{
    return QStringLiteral("geotagOff()");
}

void MapHostChannel::postMessage(const QString &text)
{
    Q_EMIT messagePosted(text);
}

MapView::MapView(MapAssets assets, MapPageConfig config, QWidget *parent)
    : QWidget(parent),
      m_assets(std::move(assets)),
      m_config(std::move(config))
{
    // Until the browser exists (or when it never can), a plain dark area.
    QPalette pal = palette();
    pal.setColor(QPalette::Window, kMapBackground);
    setPalette(pal);
    setAutoFillBackground(true);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    m_retryTimer = new QTimer(this);
    m_retryTimer->setSingleShot(true);
    m_retryTimer->setInterval(kRetryAfterErrorMs);
    connect(m_retryTimer, &QTimer::timeout, this, &MapView::loadPage);
}

MapView::~MapView()
{
    // The page must go before its profile, or the engine keeps the profile
    // alive behind our back.
    delete m_view;
    m_view = nullptr;
    delete m_profile;
    m_profile = nullptr;
}

void MapView::initMap()
{
    if (m_view)
        return;
    LogService::write(QStringLiteral("Inizializzazione mappa..."));
    m_html = buildMapHtml(m_assets, m_config);

    m_profile = createProfile(this);
    m_view = new QWebEngineView(this);
    auto *page = new MapPage(m_profile, m_view);
    page->setBackgroundColor(kMapBackground);
    m_view->setPage(page);
    layout()->addWidget(m_view);

    m_channel = new QWebChannel(this);
    m_host = new MapHostChannel(this);
    m_channel->registerObject(QStringLiteral("HostChannel"), m_host);
    page->setWebChannel(m_channel);
    connect(m_host, &MapHostChannel::messagePosted, this, &MapView::messagePosted);

    connect(page, &QWebEnginePage::loadingChanged, this, &MapView::onLoadingChanged);
    connect(page, &QWebEnginePage::renderProcessTerminated, this,
        [this](QWebEnginePage::RenderProcessTerminationStatus status, int exitCode) {
            loadFailed(exitCode, terminationName(status));
        });

    loadPage();
    // The first load happens before the window has its final size; once the
    // window has drawn its next frame the page is loaded again. The frame is
    // drawn while the window handles its update request.
    m_frameWatched = window();
    m_frameWatched->installEventFilter(this);
}

void MapView::loadPage()
{
    if (!m_view)
        return;
    const QUrl base = m_config.thumbBaseUrl.isEmpty() ? QUrl() : QUrl(m_config.thumbBaseUrl + QLatin1Char('/'));
    m_view->setHtml(m_html, base);
}

bool MapView::eventFilter(QObject *watched, QEvent *event)
{
    if (!m_firstFrameReloadDone && watched == m_frameWatched && event->type() == QEvent::UpdateRequest) {
        m_firstFrameReloadDone = true;
        m_frameWatched->removeEventFilter(this);
        // Queued, so that it runs once the frame being drawn is done; the
        // timer belongs to this widget, so nothing runs once it is gone.
        QTimer::singleShot(0, this, &MapView::loadPage);
    }
    return QWidget::eventFilter(watched, event);
}

void MapView::onLoadingChanged(const QWebEngineLoadingInfo &info)
{
    switch (info.status()) {
    case QWebEngineLoadingInfo::LoadSucceededStatus:
        Q_EMIT pageFinished();
        break;
    case QWebEngineLoadingInfo::LoadFailedStatus: {
        // A load replaced by a newer one (the reload after the first frame)
        // ends as aborted; that is no error.
        if (info.errorCode() == kNetAborted)
            break;
        const QString reason = info.errorString().isEmpty()
            ? domainName(info.errorDomain())
            : domainName(info.errorDomain()) + QStringLiteral(" ") + info.errorString();
        loadFailed(info.errorCode(), reason);
        break;
    }
    case QWebEngineLoadingInfo::LoadStartedStatus:
    case QWebEngineLoadingInfo::LoadStoppedStatus:
        break;
    }
}

void MapView::loadFailed(int code, const QString &type)
{
    LogService::write(QStringLiteral("WebView error [%1]: %2").arg(argText(code), argText(type)));
    m_retryTimer->start();
}

void MapView::runScript(const QString &statement)
{
    if (m_view)
        m_view->page()->runJavaScript(statement);
}

void MapView::setConfig(const MapPageConfig &config)
{
    if (config.thumbBaseUrl == m_config.thumbBaseUrl && config.thumbKey == m_config.thumbKey
        && config.tileBaseUrl == m_config.tileBaseUrl
        && config.apiKey == m_config.apiKey)
        return;
    m_config = config;
    if (!m_view)
        return;
    m_html = buildMapHtml(m_assets, m_config);
    loadPage();
}

} // namespace ombrisca::ui
