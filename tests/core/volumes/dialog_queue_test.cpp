#include "core/volumes/dialog_queue.h"

#include <QTest>

#include <gtest/gtest.h>

using namespace ombrisca;

namespace {

// Many drives at once, some of whose questions are answered on the spot
// (the automatic answers) and some after a while (a dialog): each runs alone,
// in the order they came, and every one of them ends.
TEST(VolumeDialogQueue, RunsEveryActionAloneInOrder)
{
    volumes::VolumeDialogQueue queue;
    QStringList order;
    int running = 0;
    int mostAtOnce = 0;
    int finished = 0;
    for (int i = 0; i < 12; ++i) {
        const bool waits = i % 4 == 1;
        async::launch(
            [](volumes::VolumeDialogQueue *q, int n, bool slow, QStringList *seen, int *now, int *most,
               int *ended) -> QCoro::Task<> {
                co_await q->run([=]() -> QCoro::Task<> {
                    *most = std::max(*most, ++*now);
                    *seen << QString::number(n);
                    if (slow)
                        co_await async::sleepMs(20);
                    --*now;
                    if (n == 6)
                        throw std::runtime_error("a dialog that failed");
                });
                ++*ended;
            }(&queue, i, waits, &order, &running, &mostAtOnce, &finished),
            QStringLiteral("dialog"));
    }
    EXPECT_TRUE(QTest::qWaitFor([&]() { return finished == 12; }, 5'000)) << finished;
    EXPECT_EQ(order.join(QLatin1Char(' ')), QStringLiteral("0 1 2 3 4 5 6 7 8 9 10 11"));
    EXPECT_EQ(mostAtOnce, 1);
    // After all that, a new one runs at once.
    bool ran = false;
    async::launch([](volumes::VolumeDialogQueue *q, bool *flag) -> QCoro::Task<> {
        co_await q->run([flag]() -> QCoro::Task<> {
            *flag = true;
            co_return;
        });
    }(&queue, &ran),
                  QStringLiteral("dialog"));
    EXPECT_TRUE(QTest::qWaitFor([&]() { return ran; }, 1'000));
}

} // namespace
