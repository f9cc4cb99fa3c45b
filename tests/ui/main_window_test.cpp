#include "core/base/i18n.h"
#include "core/lifecycle/ombrisca.h"
#include "support/test_support.h"
#include "ui/main_window.h"

#include <QApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

using namespace ombrisca;

namespace {

QStringList labelTexts(const QWidget &window)
{
    QStringList texts;
    for (const QLabel *label : window.findChildren<QLabel *>()) {
        if (label->isVisibleTo(&window))
            texts << label->text();
    }
    return texts;
}

TEST(MainWindowTest, PreparesStartsUpAndHidesOnClose)
{
    test::TempProfile profile;
    setCurrentLanguage(QStringLiteral("en"));
    Ombrisca core;
    auto window = std::make_unique<ui::MainWindow>(core);
    EXPECT_EQ(window->size(), QSize(1400, 900));
    EXPECT_EQ(window->minimumSize(), QSize(900, 600));
    EXPECT_EQ(window->windowTitle(), QStringLiteral("Ombrisca b172"));
    EXPECT_TRUE(labelTexts(*window).contains(QStringLiteral("Starting up...")));

    QSignalSpy finished(&core, &Ombrisca::startupFinished);
    window->show();
    ASSERT_TRUE(finished.wait(10000));
    EXPECT_TRUE(core.startupComplete);
    QTest::qWait(50);
    EXPECT_FALSE(labelTexts(*window).contains(QStringLiteral("Starting up...")));

    // Escape is consumed even with nothing running; other keys are not.
    QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
    QKeyEvent letter(QEvent::KeyPress, Qt::Key_A, Qt::NoModifier);
    QKeyEvent escapeUp(QEvent::KeyRelease, Qt::Key_Escape, Qt::NoModifier);
    EXPECT_TRUE(window->handleKeyEvent(&escape));
    EXPECT_FALSE(window->handleKeyEvent(&letter));
    EXPECT_FALSE(window->handleKeyEvent(&escapeUp));

    // Closing hides the window; the program and its catalogue go on.
    EXPECT_FALSE(window->close()) << "the close request must be refused";
    EXPECT_FALSE(window->isVisible());
    EXPECT_TRUE(core.hostAlive());
    EXPECT_FALSE(core.db()->isClosed());

    window.reset();
    EXPECT_FALSE(core.hostAlive());
    EXPECT_TRUE(core.db()->isClosed());
}

} // namespace
