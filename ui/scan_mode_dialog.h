#pragma once

#include <QDialog>
#include <QTimer>

#include <optional>

class QLabel;

namespace ombrisca::ui {

// Asked before every volume is scanned: all files, or new files only. Left
// alone it answers "new files only" three seconds after it is drawn.
class ScanModeDialog : public QDialog
{
    Q_OBJECT
public:
    explicit ScanModeDialog(QWidget *parent = nullptr);

    // True: all files; false: new files only; none: closed without a choice.
    std::optional<bool> answer() const { return m_answer; }
    int secondsLeft() const { return m_secondsLeft; }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    void choose(bool all);
    void showCountdown();

    QLabel *m_countdown = nullptr;
    QTimer m_timer;
    int m_secondsLeft = 3;
    bool m_counting = false;
    std::optional<bool> m_answer;
};

} // namespace ombrisca::ui
