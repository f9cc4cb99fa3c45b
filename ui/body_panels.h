#pragma once

#include <QWidget>

#include <optional>

#include "core/geo/photo_pin.h"

class QLabel;
class QPushButton;

namespace ombrisca::ui {

// A panel that says what will be here.
class PlaceholderPanel : public QWidget
{
    Q_OBJECT
public:
    explicit PlaceholderPanel(const QString &name, QWidget *parent = nullptr);
    void setTexts(const QString &title, const QString &text);

private:
    QLabel *m_title = nullptr;
    QLabel *m_text = nullptr;
};

} // namespace ombrisca::ui
