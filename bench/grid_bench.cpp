// Thumbnail grid benchmark.
//
// The main window on a catalogue of 100,000 files made by
// ombrisca-make-catalogue, every file's thumbnail already in the cache (the
// loopback server serves them as the program does), at 1400 × 900 on a
// virtual display, the grid in its default view (every file). Measures:
//
//   (a) the time from a pin reload to the grid's first painted frame of the
//       new list, against the reload alone (the lists replaced): plain
//       reloads, and reloads after every file changed (every pin made
//       again), alternating;
//   (b) the frame times while the grid is scrolled from top to bottom by
//       pages, each frame the scroll and its paint, with one 60 Hz frame of
//       the event loop between pages for the thumbnails to come in: median,
//       p99 and the longest; and the longest the event loop was held in
//       between (decoding and storing what came);
//   (c) the process's memory before and after that scroll, and what the
//       thumbnail cache holds against its budget.
//
//   grid_bench [FILES [ROUNDS]]   (run it under xvfb-run)

#include <QApplication>
#include <QBuffer>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QImage>
#include <QPainter>
#include <QProcess>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QTimer>

#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/base/async.h"
#include "core/geo/pin_loader.h"
#include "core/lifecycle/ombrisca.h"
#include "core/thumbs/thumb_cache.h"
#include "ui/main_window.h"
#include "ui/side_panel.h"
#include "ui/theme.h"
#include "ui/thumbnail_grid.h"

using namespace ombrisca;

namespace {

double percentile(std::vector<double> values, double p)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    const std::size_t i = std::min(values.size() - 1, std::size_t(p * double(values.size() - 1) + 0.5));
    return values[i];
}

long statusKiB(const char *key)
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(key, 0) == 0)
            return std::stol(line.substr(std::string(key).size()));
    }
    return -1;
}

void spin(int ms)
{
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < ms)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
}

bool waitFor(const std::function<bool()> &done, int ms)
{
    QElapsedTimer clock;
    clock.start();
    while (!done()) {
        if (clock.elapsed() > ms)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return true;
}

QByteArray jpeg(int variant)
{
    QImage image(240, 180, QImage::Format_RGB32);
    QPainter painter(&image);
    QLinearGradient gradient(0, 0, 240, 180);
    gradient.setColorAt(0, QColor::fromHsv(variant * 47 % 360, 170, 230));
    gradient.setColorAt(1, QColor::fromHsv((variant * 47 + 140) % 360, 200, 80));
    painter.fillRect(image.rect(), gradient);
    painter.end();
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "JPEG", 85);
    return bytes;
}

// A cached thumbnail for every file: a handful of real JPEGs, each linked
// under many files' names.
int fillThumbnailCache(const QString &db, const QString &folder)
{
    sqlite3 *handle = nullptr;
    if (sqlite3_open_v2(db.toUtf8().constData(), &handle, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK)
        return -1;
    QDir().mkpath(folder);
    std::vector<std::string> sources;
    for (int v = 0; v < 16; ++v) {
        const std::string path = (folder + QStringLiteral("/source_%1.jpg").arg(v)).toStdString();
        const QByteArray bytes = jpeg(v);
        std::ofstream(path, std::ios::binary).write(bytes.constData(), bytes.size());
        sources.push_back(path);
    }
    sqlite3_stmt *stmt = nullptr;
    sqlite3_prepare_v2(handle, "SELECT hash FROM files", -1, &stmt, nullptr);
    int n = 0;
    while (sqlite3_step(stmt) == SQLITE_ROW) {
        const QString hash = QString::fromUtf8(reinterpret_cast<const char *>(sqlite3_column_text(stmt, 0)));
        const QString dir = folder + QLatin1Char('/') + (hash.size() >= 2 ? hash.left(2) : QStringLiteral("xx"));
        QDir().mkpath(dir);
        std::error_code error;
        std::filesystem::create_hard_link(sources[std::size_t(n) % sources.size()],
                                          (dir + QLatin1Char('/') + hash + QStringLiteral(".jpg")).toStdString(), error);
        if (!error)
            ++n;
    }
    sqlite3_finalize(stmt);
    sqlite3_close(handle);
    return n;
}

} // namespace

int main(int argc, char **argv)
{
    const int files = argc > 1 ? std::atoi(argv[1]) : 100'000;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
    QTemporaryDir work;
    if (!work.isValid())
        return 1;
    const QString data = work.filePath(QStringLiteral("data"));
    const QString home = work.filePath(QStringLiteral("home"));
    QDir().mkpath(data);
    QDir().mkpath(home);
    qputenv("OMBRISCA_DATA_DIR", data.toUtf8());
    qputenv("OMBRISCA_HOME", home.toUtf8());
    qputenv("OMBRISCA_NO_MAP", "1");
    qputenv("OMBRISCA_PORT_OFFSET", "any");

    QApplication app(argc, argv);
    ui::applyTheme(app);
    const QString db = data + QStringLiteral("/ombrisca.db");
    {
        QProcess make;
        make.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        make.start(QStringLiteral(OMBRISCA_MAKE_CATALOGUE), {db, QString::number(files)});
        if (!make.waitForFinished(-1) || make.exitCode() != 0) {
            std::fprintf(stderr, "ombrisca-make-catalogue failed\n");
            return 1;
        }
    }
    const int cached = fillThumbnailCache(db, data + QStringLiteral("/thumbnails"));
    std::printf("catalogue of %d files, %d thumbnails cached\n", files, cached);
    {
        QFile flag(data + QStringLiteral("/eula_accepted.flag"));
        flag.open(QIODevice::WriteOnly);
        flag.write("2026-01-01T10:00:00");
    }

    auto core = std::make_unique<Ombrisca>();
    auto window = std::make_unique<ui::MainWindow>(*core);
    window->resize(ui::MainWindow::kWidth, ui::MainWindow::kHeight);
    window->show();
    if (!waitFor([&]() { return core->startupComplete; }, 60'000)) {
        std::fprintf(stderr, "start-up did not finish\n");
        return 1;
    }
    ui::SidePanel *panel = window->thumbnailPanel();
    ui::ThumbnailGrid *grid = panel->grid();
    ui::GridThumbnails *thumbs = panel->thumbnails();
    // The start-up scan and its reload come 4 seconds in: past them.
    spin(8'000);
    if (!waitFor([&]() { return grid->model()->rowCount() > files / 2; }, 60'000)) {
        std::fprintf(stderr, "the grid never listed the catalogue (%d rows)\n", grid->model()->rowCount());
        return 1;
    }
    std::printf("grid: %d files, %d columns of %d px\n", grid->model()->rowCount(), grid->columns(), grid->tileSide());

    // (a) Reload to first painted frame.
    std::vector<double> plain, plainReload, changed, changedReload;
    for (int round = 0; round < 2 * rounds; ++round) {
        const bool everyFile = round % 2 == 1;
        if (everyFile)
            async::blockOn(core->db()->execute(QStringLiteral("UPDATE files SET size = COALESCE(size, 0) + 1")));
        const geo::PinList before = core->pins().recentFiles;
        QElapsedTimer clock;
        double reloaded = -1, painted = -1;
        const auto connection = QObject::connect(grid, &ui::ThumbnailGrid::painted, [&]() {
            if (painted < 0 && core->pins().recentFiles != before && grid->gridModel()->pins() == core->pins().recentFiles)
                painted = double(clock.nsecsElapsed()) / 1e6;
        });
        clock.start();
        const auto reload = [&]() -> QCoro::Task<> {
            co_await core->pins().refreshPinsFromDb();
            reloaded = double(clock.nsecsElapsed()) / 1e6;
        };
        async::launch(reload(), QStringLiteral("bench"));
        waitFor([&]() { return reloaded >= 0 && painted >= 0; }, 60'000);
        QObject::disconnect(connection);
        (everyFile ? changed : plain).push_back(painted);
        (everyFile ? changedReload : plainReload).push_back(reloaded);
        spin(300);
    }
    const auto median = [](const std::vector<double> &v) { return percentile(v, 0.5); };
    std::printf("(a) reload to first painted frame: %.0f ms (the reload alone %.0f ms, ratio %.2f)\n", median(plain),
                median(plainReload), median(plain) / median(plainReload));
    std::printf("    after every file changed:       %.0f ms (the reload alone %.0f ms, ratio %.2f)\n", median(changed),
                median(changedReload), median(changed) / median(changedReload));

    // (b) Scrolling page by page.
    grid->scrollToTop();
    waitFor([&]() { return thumbs->requested().isEmpty(); }, 20'000);
    spin(500);
    const long rssBefore = statusKiB("VmRSS:");
    QScrollBar *bar = grid->verticalScrollBar();
    std::vector<double> frames, stalls;
    int pages = 0;
    const qint64 sentBefore = thumbs->sent();
    while (bar->value() < bar->maximum()) {
        QElapsedTimer frame;
        frame.start();
        bar->setValue(bar->value() + bar->pageStep());
        grid->viewport()->repaint();
        frames.push_back(double(frame.nsecsElapsed()) / 1e6);
        ++pages;
        // One 60 Hz frame for the event loop: replies, decoding results.
        QElapsedTimer slot;
        slot.start();
        double longest = 0;
        while (slot.elapsed() < 16) {
            QElapsedTimer step;
            step.start();
            QCoreApplication::processEvents(QEventLoop::AllEvents, 2);
            longest = std::max(longest, double(step.nsecsElapsed()) / 1e6);
        }
        stalls.push_back(longest);
    }
    std::printf("(b) %d pages of %d px: frame median %.2f ms, p99 %.2f ms, longest %.2f ms (budget 16.7, limit 33)\n",
                pages, bar->pageStep(), median(frames), percentile(frames, 0.99),
                *std::max_element(frames.begin(), frames.end()));
    std::printf("    event loop between frames, longest step: median %.2f ms, p99 %.2f ms\n", median(stalls),
                percentile(stalls, 0.99));
    std::printf("    thumbnails asked for %lld, dropped on their way %lld\n", thumbs->sent() - sentBefore,
                thumbs->aborted());

    // (c) Memory, once what the full cache let go has been given back.
    spin(3'000);
    const long rssAfter = statusKiB("VmRSS:");
    std::printf("(c) memory: %.0f MB before the scroll, %.0f MB after (+%.0f MB); thumbnail cache %.0f MB of its %.0f MB "
                "budget; peak %.0f MB\n",
                rssBefore / 1024.0, rssAfter / 1024.0, (rssAfter - rssBefore) / 1024.0,
                double(thumbs->cachedBytes()) / 1048576.0, double(thumbs->budgetBytes()) / 1048576.0,
                statusKiB("VmHWM:") / 1024.0);
    window.reset();
    core.reset();
    return 0;
}
