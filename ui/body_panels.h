#pragma once

#include <QWidget>

#include "core/geo/photo_pin.h"

class QLabel;
class QListWidget;
class QPushButton;

namespace ombrisca::ui {

// The side panel's file list: what the panel lists now, newest first, by
// name and date. Picking a file opens its detail.
class PinListPanel : public QWidget
{
    Q_OBJECT
public:
    static constexpr int kMaxRows = 2000;
    explicit PinListPanel(QWidget *parent = nullptr);
    // Shows the list; redraws only when it is another list or its size
    // changed.
    void setPins(const geo::PinList &pins);

Q_SIGNALS:
    void pinActivated(const geo::PinRef &pin);

private:
    QLabel *m_header = nullptr;
    QListWidget *m_list = nullptr;
    geo::PinList m_pins;
    qsizetype m_shownSize = -1;
    QString m_shownLanguage;
};

// One file in detail: name, date, places, safety and the path of its best
// copy, with a button that opens it.
class DetailPanel : public QWidget
{
    Q_OBJECT
public:
    explicit DetailPanel(QWidget *parent = nullptr);
    void setPin(const geo::PinRef &pin, const QString &resolvedPath);

Q_SIGNALS:
    void closeRequested();
    void openRequested(const QString &hash);

private:
    geo::PinRef m_pin;
    QLabel *m_title = nullptr;
    QLabel *m_facts = nullptr;
    QPushButton *m_open = nullptr;
    QPushButton *m_close = nullptr;
};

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
