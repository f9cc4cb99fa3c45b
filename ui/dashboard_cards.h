#pragma once

#include <QWidget>

#include <optional>

#include "core/geo/dashboard.h"

class QLabel;

namespace ombrisca::ui {

// One card of the dashboard: an icon in its colour, a title and a subtitle;
// clickable only while it has an action.
class DashboardCard : public QWidget
{
    Q_OBJECT
public:
    explicit DashboardCard(const QString &name, QWidget *parent = nullptr);
    void setContent(const QString &icon, const QColor &iconColour, const QString &title, const QString &subtitle);
    void setClickable(bool clickable);
    bool isClickable() const { return m_clickable; }
    QString title() const;
    QString subtitle() const;
    QColor iconColour() const { return m_colour; }

Q_SIGNALS:
    void clicked();

protected:
    void mouseReleaseEvent(QMouseEvent *event) override;

private:
    QLabel *m_icon = nullptr;
    QLabel *m_title = nullptr;
    QLabel *m_subtitle = nullptr;
    QColor m_colour;
    bool m_clickable = false;
};

// The three cards above the grid in the default view: what the catalogue
// holds, what of it is at risk (a click opens the at-risk view) and when a
// backup disk was last seen.
class DashboardCards : public QWidget
{
    Q_OBJECT
public:
    explicit DashboardCards(QWidget *parent = nullptr);
    // `unsafeCount` none: not counted yet (the card says nothing rather
    // than "all safe"). `nowMs` is the time the last backup is counted from.
    void setFigures(const geo::DashboardFigures &figures, std::optional<qint64> unsafeCount, qint64 nowMs);

    DashboardCard *catalogueCard() const { return m_catalogue; }
    DashboardCard *riskCard() const { return m_risk; }
    DashboardCard *backupCard() const { return m_backup; }

Q_SIGNALS:
    void atRiskClicked();

private:
    DashboardCard *m_catalogue = nullptr;
    DashboardCard *m_risk = nullptr;
    DashboardCard *m_backup = nullptr;
};

} // namespace ombrisca::ui
