#pragma once

#include <QTimer>
#include <QWidget>

namespace ombrisca::ui {

// A turning arc: something is going on and its end is not known.
class Spinner : public QWidget
{
    Q_OBJECT
public:
    explicit Spinner(int size = 36, QWidget *parent = nullptr);

protected:
    void paintEvent(QPaintEvent *event) override;
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;

private:
    QTimer m_timer;
    int m_angle = 0;
};

} // namespace ombrisca::ui
