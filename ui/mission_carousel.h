#pragma once

#include <QList>
#include <QTimer>
#include <QWidget>

class QLabel;
class QPushButton;
class QStackedWidget;
class QToolButton;

namespace ombrisca::ui {

// The onboarding presentation: seven slides that change by themselves every
// 10 seconds (after the last back to the first), with arrows, a row of dots
// and a pause control. The texts are Italian only.
class MissionCarousel : public QWidget
{
    Q_OBJECT
public:
    static constexpr int kPages = 7;
    static constexpr int kIntervalMs = 10'000;
    static constexpr int kAutoAnimationMs = 450;
    static constexpr int kClickAnimationMs = 400;

    explicit MissionCarousel(QWidget *parent = nullptr);

    int page() const { return m_page; }
    bool paused() const { return m_paused; }
    bool timerActive() const { return m_timer.isActive(); }

    // What the arrows, the dots and the pause control do.
    void previous();
    void next();
    void goTo(int page);
    void togglePause();
    // One tick of the timer.
    void advance();

Q_SIGNALS:
    void pageChanged(int page);

protected:
    void hideEvent(QHideEvent *event) override;
    void showEvent(QShowEvent *event) override;

private:
    void setPage(int page, int animationMs, bool restartTimer);
    void updateControls();

    QStackedWidget *m_stack = nullptr;
    QToolButton *m_left = nullptr;
    QToolButton *m_right = nullptr;
    QToolButton *m_pause = nullptr;
    QList<QPushButton *> m_dots;
    QTimer m_timer;
    int m_page = 0;
    bool m_paused = false;
};

} // namespace ombrisca::ui
