/*
 * Drives a real thumbnail grid over a loopback HTTP server and a disk check that can be held back,
 * then asserts on columns, requests, memory and repainting. Grid ties the model, the thumbnail
 * loader and the view together; the model gets its list before the view is built on it. The server
 * runs on the test's own event loop, so its request count moves only while a test waits or
 * otherwise lets events through. SlowDisk is shared between the model's checks and the test, which
 * opens it to let the answers out.
 */
#include "core/geo/side_panel_view.h"
#include "ui/thumbnail_grid.h"
#include "window_fixture.h"

#include <QScrollBar>
#include <QTcpServer>
#include <QTcpSocket>

#include <condition_variable>
#include <mutex>

using namespace ombrisca;

namespace {

// A stand-in for the loopback server: holds every request unanswered, or
// answers each with the same JPEG (404 for the hashes it is told to lack).
class StubThumbServer : public QObject
{
public:
    explicit StubThumbServer(bool answer) : m_answer(answer)
    {
        // No port is given, so the system picks a free one and test runs side by side do not
        // collide; baseUrl() reads the port back.
        EXPECT_TRUE(m_server.listen(QHostAddress::LocalHost));
        connect(&m_server, &QTcpServer::newConnection, this, [this]() {
            // One newConnection signal can stand for several sockets, so the queue is drained
            // until it gives null.
            while (QTcpSocket *socket = m_server.nextPendingConnection())
                connect(socket, &QTcpSocket::readyRead, this, [this, socket]() { serve(socket); });
        });
        // Wider than high on purpose: a square thumbnail can then only come from cropping or
        // squeezing.
        jpeg = test::jpegOf(QColor(0x40, 0x80, 0xc0), QSize(320, 240));
    }
    QString baseUrl() const { return QStringLiteral("http://127.0.0.1:%1").arg(m_server.serverPort()); }

    QByteArray jpeg;
    QSet<QString> lacking;
    // Counts requests whose headers arrived in full, including those left unanswered or answered
    // with 404.
    int requests = 0;

private:
    // Collects bytes per socket and handles each finished request head. The signal says nothing
    // about where a request ends, so half a head stays in the buffer until the next call.
    void serve(QTcpSocket *socket)
    {
        QByteArray &buffer = m_buffers[socket];
        buffer += socket->readAll();
        qsizetype end;
        // A loop, because one read can bring several requests on a kept connection. The blank line
        // ends the head and its four bytes are removed with it; no body is expected, so what
        // follows is the next request.
        while ((end = buffer.indexOf("\r\n\r\n")) >= 0) {
            const QByteArray head = buffer.left(end);
            buffer.remove(0, end + 4);
            ++requests;
            // Already counted above, but never answered: the connection stays open and the
            // client's slot stays taken, which lets a test see the limit on requests in flight.
            if (!m_answer)
                continue;
            // The hash is looked for anywhere in the request head, so the layout of the URL does
            // not matter here.
            const bool lacks = std::any_of(lacking.cbegin(), lacking.cend(),
                                           [&head](const QString &hash) { return head.contains(hash.toLatin1()); });
            const QByteArray body = lacks ? QByteArray("nessuna") : jpeg;
            // Content-Length tells the client where the body ends, since the connection is not
            // closed after an answer.
            socket->write((lacks ? "HTTP/1.1 404 Not Found\r\n" : "HTTP/1.1 200 OK\r\nContent-Type: image/jpeg\r\n")
                          + QByteArray("Content-Length: ") + QByteArray::number(body.size()) + "\r\n\r\n" + body);
        }
    }

    bool m_answer;
    QTcpServer m_server;
    QHash<QTcpSocket *, QByteArray> m_buffers;
};

// `n` photos; with a folder, each in it with its only copy.
geo::PinList manyPins(int n, const QString &folder = {})
{
    geo::Pins pins;
    for (int i = 0; i < n; ++i) {
        auto pin = std::make_shared<geo::PhotoPin>();
        // Padded to six digits: row 1 becomes h000001, and no id is the beginning of another,
        // which the server's text search relies on.
        pin->id = QStringLiteral("h%1").arg(i, 6, 10, QLatin1Char('0'));
        pin->name = QStringLiteral("IMG_%1.jpg").arg(i);
        pin->mediaType = QStringLiteral("photo");
        if (!folder.isEmpty()) {
            // Joined as it is, so the folder must end in a slash: "/photos/" gives
            // "/photos/IMG_1.jpg".
            pin->path = folder + pin->name;
            pin->copies = 1;
        }
        pins << pin;
    }
    return geo::makePinList(pins);
}

// A disk that answers only when let (or after ten seconds).
class SlowDisk
{
public:
    // Returns true once the disk is open, false if the ten seconds run out first.
    bool wait()
    {
        std::unique_lock lock(m_mutex);
        // Counted before blocking, so asked() tells that a check has begun, not that it has an
        // answer.
        ++m_asked;
        // The lock is released while waiting, which lets setOpen() and asked() in; the predicate
        // guards against waking without cause.
        return m_open.wait_for(lock, std::chrono::seconds(10), [this]() { return m_isOpen; });
    }
    void setOpen(bool open)
    {
        {
            // The inner scope ends the lock before the notification, so a woken thread does not
            // run straight into a held mutex.
            const std::lock_guard lock(m_mutex);
            m_isOpen = open;
        }
        m_open.notify_all();
    }
    int asked()
    {
        const std::lock_guard lock(m_mutex);
        return m_asked;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_open;
    bool m_isOpen = false;
    int m_asked = 0;
};

struct Grid
{
    explicit Grid(qint64 budget, int files, const std::function<void(ui::ThumbnailGridModel &)> &prepare = {},
                  const QString &folder = {})
    {
        thumbs = new GridThumbnailsHolder(budget);
        // Runs before setPins(), so the hooks it installs are in place when the list arrives.
        if (prepare)
            prepare(model);
        model.setPins(manyPins(files, folder));
        view = std::make_unique<ui::ThumbnailGrid>(&model, thumbs->thumbs);
        view->resize(600, 400);
        view->show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(view.get()));
    }
    struct GridThumbnailsHolder
    {
        explicit GridThumbnailsHolder(qint64 budget) : thumbs(new ui::GridThumbnails(budget)) {}
        ~GridThumbnailsHolder() { delete thumbs; }
        ui::GridThumbnails *thumbs;
    };
    ~Grid()
    {
        // The loader is deleted in this body, before the members are destroyed, so the view that
        // was given its pointer has to go first by hand. The model is a member declared before the
        // view and outlives it anyway.
        view.reset();
        delete thumbs;
    }
    void scrollTo(int value)
    {
        view->verticalScrollBar()->setValue(value);
        // Lets the event loop run, so that the new position is painted and its requests go out
        // before the next step.
        QTest::qWait(50);
    }
    ui::ThumbnailGridModel model;
    GridThumbnailsHolder *thumbs = nullptr;
    std::unique_ptr<ui::ThumbnailGrid> view;
};

} // namespace

TEST(ThumbnailGridLayout, ColumnsFollowThePanelWidth)
{
    // The pairs fit one column per whole 140 pixels, held between 3 and 20: 560 gives 4 and 2799
    // gives 19, while 300 would give 2 and is raised to 3, and 5000 would give 35 and is cut to
    // 20.
    for (const auto &[width, columns] : std::vector<std::pair<int, int>>{
             {300, 3}, {440, 3}, {560, 4}, {1400, 10}, {2799, 19}, {3000, 20}, {5000, 20}}) {
        SCOPED_TRACE(width);
        EXPECT_EQ(geo::gridColumns(width), columns);
    }
    // The grid widget within the panel's margins: the same rule, and rows
    // of exactly that many tiles that fill the width.
    Grid grid(ui::GridThumbnails::kDefaultBudget, 100);
    for (const int panel : {440, 900, 1400, 1917}) {
        SCOPED_TRACE(panel);
        // The grid is 16 pixels narrower than the panel, yet the column count is still taken from
        // the panel's width.
        grid.view->resize(panel - 16, 400);
        QTest::qWait(20);
        const int columns = geo::gridColumns(panel);
        EXPECT_EQ(grid.view->columns(), columns);
        const QRect first = grid.view->visualRect(grid.model.index(0));
        const QRect last = grid.view->visualRect(grid.model.index(columns - 1));
        const QRect next = grid.view->visualRect(grid.model.index(columns));
        EXPECT_EQ(last.top(), first.top()) << "a full first row";
        // QRect::bottom() is the last pixel row inside the rectangle, so one more is the first of
        // the next row, with no gap between them.
        EXPECT_EQ(next.top(), first.bottom() + 1) << "then the second";
        // Tiles are whole pixels wide, so up to a pixel per column may be left over, plus 16: with
        // 10 columns the row may end at most 26 pixels short of the viewport.
        EXPECT_GE(last.right() + 1 + columns, grid.view->viewport()->width() - 16) << "filling the width";
    }
}

// Only the tiles in sight are asked for; a long scroll drops what was asked
// for the rows left behind, even the requests already on their way.
TEST(ThumbnailGridLoading, AsksOnlyForTheTilesInSightAndDropsWhatScrolledAway)
{
    StubThumbServer server(false);
    Grid grid(ui::GridThumbnails::kDefaultBudget, 5'000);
    ui::GridThumbnails *thumbs = grid.thumbs->thumbs;
    thumbs->setSource(server.baseUrl(), QStringLiteral("k"), 1);
    grid.view->viewport()->update();
    // Nothing is answered, so no slot comes free and the count stops at the limit instead of
    // passing through it.
    ASSERT_TRUE(QTest::qWaitFor([&]() { return server.requests == ui::GridThumbnails::kMaxInFlight; }, 5000));
    const QSet<QString> top = grid.view->visibleHashes();
    EXPECT_LT(top.size(), 60);
    // QSet::contains() with a set is a subset test: one requested hash out of sight fails it.
    EXPECT_TRUE(top.contains(thumbs->requested())) << "only what is in sight is asked for";
    EXPECT_GT(thumbs->waiting(), 0);

    // Ten steps with the event loop running in between, so rows on the way are asked for and
    // dropped too; the last step lands exactly on the maximum.
    for (int step = 1; step <= 10; ++step)
        grid.scrollTo(grid.view->verticalScrollBar()->maximum() * step / 10);
    // Measured at the client this time: the server's count keeps growing with each request that
    // takes the place of an aborted one.
    ASSERT_TRUE(QTest::qWaitFor([&]() { return thumbs->inFlight() == ui::GridThumbnails::kMaxInFlight; }, 5000));
    const QSet<QString> bottom = grid.view->visibleHashes();
    EXPECT_FALSE(bottom.intersects(top));
    EXPECT_TRUE(bottom.contains(thumbs->requested())) << "nothing asked for the rows scrolled away is kept";
    EXPECT_GE(thumbs->aborted(), ui::GridThumbnails::kMaxInFlight) << "the first requests were cut off on their way";
    EXPECT_LT(thumbs->sent(), 200) << "a scroll through 5,000 files asks for a few screens of them";
}

// Thumbnails come in place of the placeholders; a file the server has none
// for keeps its placeholder and is not asked again; the memory they take
// stays within the budget however far the grid is scrolled.
TEST(ThumbnailGridLoading, FillsTilesAndKeepsWithinTheBudget)
{
    StubThumbServer server(true);
    // Bytes of one square thumbnail at four bytes a pixel; the budget below holds 40 of them for
    // 2,000 files, so scrolling must push some out.
    const qint64 one = qint64(ui::GridThumbnails::kSide) * ui::GridThumbnails::kSide * 4;
    Grid grid(40 * one, 2'000);
    ui::GridThumbnails *thumbs = grid.thumbs->thumbs;
    server.lacking = {QStringLiteral("h000001")};
    thumbs->setSource(server.baseUrl(), QStringLiteral("k"), 1);
    grid.view->viewport()->update();
    // True when each tile in sight but the lacking one has its picture and nothing is left on
    // request, which also waits for the 404 to be dealt with.
    const auto allHere = [&]() {
        for (const QString &hash : grid.view->visibleHashes()) {
            if (hash != QLatin1String("h000001") && !thumbs->thumbnail(hash, QString()))
                return false;
        }
        return thumbs->requested().isEmpty();
    };
    ASSERT_TRUE(QTest::qWaitFor(allHere, 10000));
    const QPixmap *shown = thumbs->thumbnail(QStringLiteral("h000000"), QString());
    ASSERT_NE(shown, nullptr);
    EXPECT_EQ(shown->size(), QSize(ui::GridThumbnails::kSide, ui::GridThumbnails::kSide)) << "cropped square";
    EXPECT_EQ(thumbs->thumbnail(QStringLiteral("h000001"), QString()), nullptr);
    const int asked = server.requests;
    grid.view->viewport()->repaint();
    // The repaint is immediate, but a request it wrongly caused would need the event loop to reach
    // the server.
    QTest::qWait(100);
    EXPECT_EQ(server.requests, asked) << "neither the one lacking nor those here are asked again";

    for (int step = 1; step <= 6; ++step) {
        grid.scrollTo(grid.view->verticalScrollBar()->maximum() * step / 6);
        ASSERT_TRUE(QTest::qWaitFor(allHere, 10000)) << step;
        EXPECT_LE(thumbs->cachedBytes(), thumbs->budgetBytes());
    }
    // More than 60 requests against room for 40 thumbnails: the budget check above did not pass
    // merely because little was loaded.
    EXPECT_GT(server.requests, 40 + 20) << "more than the budget holds was fetched";
}

// Whether a tile's file is there is asked off the event loop: a disk that
// takes its time holds no frame; the mark comes with the answer, and the
// answers about a list no longer shown mark nothing.
TEST(ThumbnailGridFacts, PaintingDoesNotWaitForTheDisk)
{
    // Declared before the grid and so destroyed after it, because the model's checks keep a
    // reference to it.
    SlowDisk disk;
    const QString lacking = QStringLiteral("/photos/IMG_1.jpg");
    QStringList logged;
    QElapsedTimer shown;
    shown.start();
    Grid grid(
        ui::GridThumbnails::kDefaultBudget, 200,
        [&](ui::ThumbnailGridModel &model) {
            // The wait only delays: the answer depends on the path alone, so even a timeout gives
            // the same result.
            model.fileExists = [&disk, lacking](const QString &path) {
                disk.wait();
                return path != lacking && !path.startsWith(QLatin1String("/gone/"));
            };
            model.onMissing = [&logged](const geo::PhotoPin &, const QString &path) { logged << path; };
        },
        QStringLiteral("/photos/"));
    // Opened the disk however the test ends: the model waits for its checks.
    const auto open = qScopeGuard([&disk]() { disk.setOpen(true); });
    ui::ThumbnailGridModel &model = grid.model;
    QSignalSpy painted(grid.view.get(), &ui::ThumbnailGrid::painted);
    // Timed from before the grid was built. The limit is half the disk's ten seconds, so one
    // blocked check in the first frame would break it.
    EXPECT_LT(shown.elapsed(), 5000) << "the first frame waited for the disk";
    ASSERT_TRUE(QTest::qWaitFor([&]() { return disk.asked() > 0; }, 5000)) << "the disk is asked";
    QElapsedTimer clock;
    clock.start();
    grid.view->viewport()->repaint();
    EXPECT_LT(clock.elapsed(), 1000) << "a frame waited for the disk";
    EXPECT_FALSE(painted.isEmpty());
    // Not yet known is kept apart from missing: until the answer comes, both flags are false.
    EXPECT_FALSE(model.factsAt(1).checked);
    EXPECT_FALSE(model.factsAt(1).missing);

    const QRect tile = grid.view->visualRect(model.index(1));
    const int side = grid.view->tileSide();
    const int badge = std::clamp(side / 6, 16, 28);
    const int half = ui::ThumbnailGrid::kGap / 2;
    // Inside the mark's circle, beside its "!".
    const QPoint mark(tile.left() + half + side - 1 - badge - 5 + badge / 4, tile.top() + half + 6 + badge / 2);
    const auto orange = [&]() {
        const QColor c = grid.view->viewport()->grab().toImage().pixelColor(mark);
        return c.red() > 200 && c.green() > 100 && c.green() < 180 && c.blue() < 90;
    };
    EXPECT_FALSE(orange());

    // Taken after the grab in orange(), and compared before the next one, so a paint caused by
    // grabbing does not pass for the grid's own.
    const qsizetype framesBefore = painted.size();
    disk.setOpen(true);
    ASSERT_TRUE(QTest::qWaitFor([&]() { return model.checksPending() == 0; }, 5000));
    EXPECT_TRUE(model.factsAt(1).missing);
    EXPECT_FALSE(model.factsAt(0).missing);
    EXPECT_EQ(logged, QStringList{lacking});
    EXPECT_TRUE(QTest::qWaitFor([&]() { return painted.size() > framesBefore; }, 2000)) << "drawn again by itself";
    EXPECT_TRUE(orange());

    // A list whose every file is gone, replaced while the disk is slow by
    // one whose files are all there.
    disk.setOpen(false);
    // The count only grows, so a new check shows as a rise over this value.
    const int before = disk.asked();
    model.setPins(manyPins(200, QStringLiteral("/gone/")));
    // Makes sure a check of the old list is held inside the disk when the list is replaced.
    ASSERT_TRUE(QTest::qWaitFor([&]() { return disk.asked() > before; }, 5000));
    // Ids and names are the same in both lists and only the paths differ, so a late answer matched
    // by id or row would mark the wrong photo here.
    model.setPins(manyPins(200, QStringLiteral("/here/")));
    grid.view->viewport()->repaint();
    disk.setOpen(true);
    ASSERT_TRUE(QTest::qWaitFor([&]() { return model.checksPending() == 0; }, 5000));
    EXPECT_TRUE(model.factsAt(0).checked);
    for (int row = 0; row < 8; ++row)
        EXPECT_FALSE(model.factsAt(row).missing) << row;
    EXPECT_EQ(logged.size(), 1) << "nothing of the list gone by";
}
