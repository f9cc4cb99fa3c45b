// bench_full_panel: how long the full image panel takes to show a picture of
// 24 megapixels (6000 × 4000 JPEG), from setting the file to the first frame
// painted with the picture, and how much memory showing a 50-megapixel
// picture costs the process.
//
// Measured in the same run, on the same files, for comparison:
//   decode whole   QImageReader::read() of the whole picture: what showing
//                  it would cost without decoding at the panel's size
//   decode to fit  QImageReader at the panel's size alone, without the panel
//   read bytes     reading the file's bytes: the floor of any decoding
// The pictures are made at start (noise over a gradient, so that they are as
// large as a camera's); the runs alternate between two pictures so that no
// run finds the previous one's decoded result. The files are in the system's
// file cache after the first run, as a file just looked at in the grid is.
// Each figure is the median of the runs. Needs a display (or
// QT_QPA_PLATFORM=offscreen).

#include "bench/bench_wait.h"
#include "core/geo/photo_pin.h"
#include "core/lifecycle/ombrisca.h"
#include "ui/full_image_panel.h"

#include <QApplication>
#include <QBuffer>
#include <QElapsedTimer>
#include <QFile>
#include <QImageReader>
#include <QPainter>
#include <QTemporaryDir>
#include <QThread>

#include <malloc.h>

#include <algorithm>
#include <cstdio>
#include <random>

namespace {

using ombrisca::bench::waitFor;

constexpr int kRuns = 9;
constexpr int kWaitMs = 30'000;

// A camera-like picture: a gradient with fine noise over it.
bool writePicture(const QString &path, QSize size, int seed)
{
    QImage image(size, QImage::Format_RGB32);
    {
        QPainter p(&image);
        QLinearGradient g(0, 0, size.width(), size.height());
        g.setColorAt(0, QColor::fromHsv(seed * 40 % 360, 120, 200));
        g.setColorAt(1, QColor::fromHsv((seed * 40 + 180) % 360, 160, 60));
        p.fillRect(image.rect(), g);
    }
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> noise(-12, 12);
    for (int y = 0; y < size.height(); ++y) {
        auto *line = reinterpret_cast<QRgb *>(image.scanLine(y));
        for (int x = 0; x < size.width(); ++x) {
            const int n = noise(rng);
            const QRgb c = line[x];
            line[x] = qRgb(std::clamp(qRed(c) + n, 0, 255), std::clamp(qGreen(c) + n, 0, 255),
                           std::clamp(qBlue(c) + n, 0, 255));
        }
    }
    return image.save(path, "JPEG", 92);
}

long kibOf(const char *field)
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith(field))
            return line.mid(int(qstrlen(field))).trimmed().split(' ').value(0).toLong();
    }
    return -1;
}

// The process's peak memory starts again from what is resident now, after
// handing freed memory back to the system.
void resetPeak()
{
    malloc_trim(0);
    QFile clear(QStringLiteral("/proc/self/clear_refs"));
    if (!clear.open(QIODevice::WriteOnly) || clear.write("5") != 1)
        std::fprintf(stderr, "the peak memory could not be reset\n");
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

ombrisca::geo::PinRef pinFor(const QString &path, int i)
{
    auto pin = std::make_shared<ombrisca::geo::PhotoPin>();
    pin->id = QStringLiteral("%1").arg(i, 20, 16, QLatin1Char('0'));
    pin->name = QFileInfo(path).fileName();
    pin->path = path;
    pin->size = double(QFileInfo(path).size());
    pin->copies = 1;
    pin->mediaType = QStringLiteral("photo");
    return pin;
}

} // namespace

int main(int argc, char **argv)
{
    QTemporaryDir work;
    qputenv("OMBRISCA_DATA_DIR", work.filePath(QStringLiteral("data")).toUtf8());
    qputenv("OMBRISCA_HOME", work.filePath(QStringLiteral("home")).toUtf8());
    QApplication app(argc, argv);

    std::printf("making the pictures...\n");
    const QStringList pictures24 = {work.filePath(QStringLiteral("a24.jpg")), work.filePath(QStringLiteral("b24.jpg"))};
    const QString picture50 = work.filePath(QStringLiteral("c50.jpg"));
    for (int i = 0; i < 2; ++i) {
        if (!writePicture(pictures24[i], QSize(6000, 4000), i + 1))
            return 1;
    }
    if (!writePicture(picture50, QSize(8660, 5774), 3))
        return 1;
    std::printf("24 MP pictures: %.1f MB each; 50 MP picture: %.1f MB\n", QFileInfo(pictures24[0]).size() / 1e6,
                QFileInfo(picture50).size() / 1e6);

    ombrisca::Ombrisca core;
    QWidget window;
    window.resize(1400, 900);
    auto *panel = new ombrisca::ui::FullImagePanel(core, &window);
    panel->setGeometry(window.rect());
    window.show();
    if (!waitFor([&]() { return window.isVisible(); }, kWaitMs))
        return 1;
    ombrisca::ui::PreviewView *preview = panel->preview();
    bool painted = false;
    QObject::connect(preview, &ombrisca::ui::PreviewView::imagePainted, [&]() { painted = true; });

    // Memory first, before anything here decodes a picture whole.
    const auto show = [&](const QString &path, int id) -> double {
        painted = false;
        QElapsedTimer clock;
        clock.start();
        panel->setPin(pinFor(path, id));
        if (!waitFor([&]() { return painted; }, kWaitMs))
            return -1;
        return double(clock.nsecsElapsed()) / 1e6;
    };
    show(pictures24[0], 100); // warms the code paths and the file cache
    // The peak starts again from what is resident now (making the pictures
    // took hundreds of MB, handed back first).
    resetPeak();
    const long rssBefore = kibOf("VmRSS:");
    const long peakBefore = kibOf("VmHWM:");
    const double shown50 = show(picture50, 101);
    waitFor([]() { return false; }, 300);
    const long rssAfter = kibOf("VmRSS:");
    const long peakAfter = kibOf("VmHWM:");
    std::printf("50 MP picture: shown in %.0f ms (%dx%d decoded); memory +%.1f MB resident, peak +%.1f MB\n",
                shown50, preview->imageSize().width(), preview->imageSize().height(), (rssAfter - rssBefore) / 1024.0,
                (peakAfter - peakBefore) / 1024.0);
    // The same measure around decoding it whole, as a check of the measure.
    {
        resetPeak();
        const long wholeBefore = kibOf("VmHWM:");
        QImageReader reader(picture50);
        reader.setAllocationLimit(0); // Qt refuses pictures this large by default
        const QImage whole = reader.read();
        std::printf("50 MP picture decoded whole (%s): peak +%.1f MB\n", whole.isNull() ? "failed" : "done",
                    (kibOf("VmHWM:") - wholeBefore) / 1024.0);
    }
    malloc_trim(0);

    std::vector<double> panelMs, wholeMs, fitMs, readMs;
    for (int run = 0; run < kRuns; ++run) {
        const QString &path = pictures24[run % 2];
        const double ms = show(path, run);
        if (ms < 0) {
            std::fprintf(stderr, "the picture was not shown\n");
            return 1;
        }
        panelMs.push_back(ms);
        QElapsedTimer clock;
        clock.start();
        QImageReader reader(path);
        const QImage whole = reader.read();
        wholeMs.push_back(double(clock.nsecsElapsed()) / 1e6);
        if (whole.isNull())
            return 1;
        clock.restart();
        QImageReader fit(path);
        fit.setScaledSize(preview->imageSize());
        if (fit.read().isNull())
            return 1;
        fitMs.push_back(double(clock.nsecsElapsed()) / 1e6);
        clock.restart();
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly) || file.readAll().isEmpty())
            return 1;
        readMs.push_back(double(clock.nsecsElapsed()) / 1e6);
    }
    std::printf("24 MP JPEG, panel %dx%d, median of %d runs:\n", preview->width(), preview->height(), kRuns);
    std::printf("  panel shows it   %7.1f ms (decoded at %dx%d)\n", median(panelMs), preview->imageSize().width(),
                preview->imageSize().height());
    std::printf("  decode whole     %7.1f ms (%.2fx the panel)\n", median(wholeMs), median(wholeMs) / median(panelMs));
    std::printf("  decode to fit    %7.1f ms\n", median(fitMs));
    std::printf("  read bytes       %7.1f ms\n", median(readMs));
    return median(panelMs) < 300 ? 0 : 2;
}
