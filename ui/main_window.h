#pragma once

#include <QMainWindow>

class QLabel;
class QStackedWidget;

namespace ombrisca {
class Ombrisca;
}

namespace ombrisca::ui {

// The single main window. It observes the state object and holds no logic:
// the start-up sequence, timers and flags all live in Ombrisca. Closing the
// window only hides it; the program keeps running until it is told to quit.
class MainWindow : public QMainWindow
{
    Q_OBJECT
public:
    static constexpr int kWidth = 1400;
    static constexpr int kHeight = 900;
    static constexpr int kMinWidth = 900;
    static constexpr int kMinHeight = 600;

    explicit MainWindow(Ombrisca &core, QWidget *parent = nullptr);
    ~MainWindow() override;

    // Every key event of the application passes here; returns whether it
    // was handled (only Escape is).
    bool handleKeyEvent(QEvent *event);

    // Shows a short message at the bottom of the window for a few seconds.
    void showShortMessage(const QString &text);

protected:
    void closeEvent(QCloseEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void updateFromState();
    void startAfterFirstFrame();

    Ombrisca &m_core;
    QStackedWidget *m_pages = nullptr;
    QWidget *m_startupPage = nullptr;
    QLabel *m_startupLabel = nullptr;
    QLabel *m_readyLabel = nullptr;
    QLabel *m_messageLabel = nullptr;
    bool m_sequenceScheduled = false;
};

} // namespace ombrisca::ui
