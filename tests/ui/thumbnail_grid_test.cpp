#include "core/geo/side_panel_view.h"
#include "ui/thumbnail_grid.h"
#include "window_fixture.h"

#include <QScrollBar>
#include <QTcpServer>
#include <QTcpSocket>

using namespace ombrisca;

namespace {

// A stand-in for the loopback server: holds every request unanswered, or
// answers each with the same JPEG (404 for the hashes it is told to lack).
class StubThumbServer : public QObject
{
public:
    explicit StubThumbServer(bool answer) : m_answer(answer)
    {
        EXPECT_TRUE(m_server.listen(QHostAddress::LocalHost));
        connect(&m_server, &QTcpServer::newConnection, this, [this]() {
            while (QTcpSocket *socket = m_server.nextPendingConnection())
                connect(socket, &QTcpSocket::readyRead, this, [this, socket]() { serve(socket); });
        });
        jpeg = test::jpegOf(QColor(0x40, 0x80, 0xc0), QSize(320, 240));
    }
    QString baseUrl() const { return QStringLiteral("http://127.0.0.1:%1").arg(m_server.serverPort()); }

    QByteArray jpeg;
    QSet<QString> lacking;
    int requests = 0;

private:
    void serve(QTcpSocket *socket)
    {
        QByteArray &buffer = m_buffers[socket];
        buffer += socket->readAll();
        qsizetype end;
        while ((end = buffer.indexOf("\r\n\r\n")) >= 0) {
            const QByteArray head = buffer.left(end);
            buffer.remove(0, end + 4);
            ++requests;
            if (!m_answer)
                continue;
            const bool lacks = std::any_of(lacking.cbegin(), lacking.cend(),
                                           [&head](const QString &hash) { return head.contains(hash.toLatin1()); });
            const QByteArray body = lacks ? QByteArray("nessuna") : jpeg;
            socket->write((lacks ? "HTTP/1.1 404 Not Found\r\n" : "HTTP/1.1 200 OK\r\nContent-Type: image/jpeg\r\n")
                          + QByteArray("Content-Length: ") + QByteArray::number(body.size()) + "\r\n\r\n" + body);
        }
    }

    bool m_answer;
    QTcpServer m_server;
    QHash<QTcpSocket *, QByteArray> m_buffers;
};

geo::PinList manyPins(int n)
{
    geo::Pins pins;
    for (int i = 0; i < n; ++i) {
        auto pin = std::make_shared<geo::PhotoPin>();
        pin->id = QStringLiteral("h%1").arg(i, 6, 10, QLatin1Char('0'));
        pin->name = QStringLiteral("IMG_%1.jpg").arg(i);
        pin->mediaType = QStringLiteral("photo");
        pins << pin;
    }
    return geo::makePinList(pins);
}

struct Grid
{
    explicit Grid(qint64 budget, int files)
    {
        thumbs = new GridThumbnailsHolder(budget);
        model.setPins(manyPins(files));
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
        view.reset();
        delete thumbs;
    }
    void scrollTo(int value)
    {
        view->verticalScrollBar()->setValue(value);
        QTest::qWait(50);
    }
    ui::ThumbnailGridModel model;
    GridThumbnailsHolder *thumbs = nullptr;
    std::unique_ptr<ui::ThumbnailGrid> view;
};

} // namespace

TEST(ThumbnailGridLayout, ColumnsFollowThePanelWidth)
{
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
        grid.view->resize(panel - 16, 400);
        QTest::qWait(20);
        const int columns = geo::gridColumns(panel);
        EXPECT_EQ(grid.view->columns(), columns);
        const QRect first = grid.view->visualRect(grid.model.index(0));
        const QRect last = grid.view->visualRect(grid.model.index(columns - 1));
        const QRect next = grid.view->visualRect(grid.model.index(columns));
        EXPECT_EQ(last.top(), first.top()) << "a full first row";
        EXPECT_EQ(next.top(), first.bottom() + 1) << "then the second";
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
    ASSERT_TRUE(QTest::qWaitFor([&]() { return server.requests == ui::GridThumbnails::kMaxInFlight; }, 5000));
    const QSet<QString> top = grid.view->visibleHashes();
    EXPECT_LT(top.size(), 60);
    EXPECT_TRUE(top.contains(thumbs->requested())) << "only what is in sight is asked for";
    EXPECT_GT(thumbs->waiting(), 0);

    for (int step = 1; step <= 10; ++step)
        grid.scrollTo(grid.view->verticalScrollBar()->maximum() * step / 10);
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
    const qint64 one = qint64(ui::GridThumbnails::kSide) * ui::GridThumbnails::kSide * 4;
    Grid grid(40 * one, 2'000);
    ui::GridThumbnails *thumbs = grid.thumbs->thumbs;
    server.lacking = {QStringLiteral("h000001")};
    thumbs->setSource(server.baseUrl(), QStringLiteral("k"), 1);
    grid.view->viewport()->update();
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
    QTest::qWait(100);
    EXPECT_EQ(server.requests, asked) << "neither the one lacking nor those here are asked again";

    for (int step = 1; step <= 6; ++step) {
        grid.scrollTo(grid.view->verticalScrollBar()->maximum() * step / 6);
        ASSERT_TRUE(QTest::qWaitFor(allHere, 10000)) << step;
        EXPECT_LE(thumbs->cachedBytes(), thumbs->budgetBytes());
    }
    EXPECT_GT(server.requests, 40 + 20) << "more than the budget holds was fetched";
}
