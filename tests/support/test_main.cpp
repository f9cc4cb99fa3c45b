#include <QCoreApplication>
#include <gtest/gtest.h>

// Core tests need an event loop for coroutines, timers and queued replies
// from the database worker.
int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
