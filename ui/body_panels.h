#pragma once

#include <QWidget>

#include <optional>

#include "core/geo/photo_pin.h"

class QLabel;
class QPushButton;

namespace ombrisca::ui {

// One file in detail: name, date, places, safety and the path of its best
// copy, with a button that opens it, one that places it on the map (where
// the map can be shown) and one that deletes it from this PC.
class DetailPanel : public QWidget
{
    Q_OBJECT
public:
    explicit DetailPanel(QWidget *parent = nullptr);
    void setPin(const geo::PinRef &pin, const QString &resolvedPath);
    // Whether a file can be placed on the map here (the map can be shown).
    void setGeotagAvailable(bool available);

Q_SIGNALS:
    void closeRequested();
    void openRequested(const QString &hash);
    void geotagRequested(const geo::PinRef &pin);
    void deleteFromPcRequested(const QString &hash, const QString &path, const QString &name);

private:
    geo::PinRef m_pin;
    QString m_resolvedPath;
    QLabel *m_title = nullptr;
    QLabel *m_facts = nullptr;
    QPushButton *m_open = nullptr;
    QPushButton *m_geotag = nullptr;
    QPushButton *m_deleteFromPc = nullptr;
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
