#pragma once

#include <QWidget>

#include <optional>

#include "core/geo/photo_pin.h"

class QLabel;
class QListWidget;
class QMenu;
class QPushButton;

namespace ombrisca::ui {

// The side panel's file list: what the panel lists now, newest first, by
// name and date. Picking a file opens its detail; its context menu removes
// it from the catalogue.
class PinListPanel : public QWidget
{
    Q_OBJECT
public:
    static constexpr int kMaxRows = 2000;
    explicit PinListPanel(QWidget *parent = nullptr);
    // Shows the list; redraws only when it is another list or its size
    // changed.
    void setPins(const geo::PinList &pins);
    // The place a search found, shown in the header beside the count.
    void setPlace(const std::optional<QString> &place);

    // The context menu of a row, put up at `globalPos` (none for a row
    // without a file); it deletes itself once closed.
    QMenu *showContextMenu(int row, const QPoint &globalPos);

Q_SIGNALS:
    void pinActivated(const geo::PinRef &pin);
    void removeRequested(const QString &hash);

private:
    void updateHeader();

    QLabel *m_header = nullptr;
    QListWidget *m_list = nullptr;
    std::optional<QString> m_place;
    geo::PinList m_pins;
    qsizetype m_shownSize = -1;
    QString m_shownLanguage;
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
