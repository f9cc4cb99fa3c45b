/*
 * Shows three cards side by side, each an icon with a title and a subtitle, filled from the
 * dashboard's figures. DashboardCards builds them and pushes new content through setFigures; a
 * card only displays what it is given and reports a click while it is clickable. The risk card
 * alone has its click passed on, and its colour and clickability are decided together from the
 * unsafe count.
 */
#include "ui/dashboard_cards.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QVBoxLayout>

#include "ui/icons.h"

namespace ombrisca::ui {

namespace {
const QColor kNeutral(0xb8, 0xbe, 0xd0);
const QColor kGreen(0x3c, 0xcf, 0x5a);
const QColor kOrange(0xff, 0x8c, 0x1a);

} // namespace

DashboardCard::DashboardCard(const QString &name, QWidget *parent) : QWidget(parent)
{
    setObjectName(name);
    // A subclass of QWidget paints a style sheet background only with this attribute.
    setAttribute(Qt::WA_StyledBackground);
    // The selector names this object, so the background and rounded corners do not reach the
    // labels inside.
    setStyleSheet(QStringLiteral("#%1 { background: #1b1f2a; border-radius: 8px; }").arg(name));
    auto *layout = new QHBoxLayout(this);
    layout->setContentsMargins(12, 10, 12, 10);
    layout->setSpacing(10);
    m_icon = new QLabel(this);
    m_icon->setFixedSize(28, 28);
    layout->addWidget(m_icon, 0, Qt::AlignVCenter);
    auto *texts = new QVBoxLayout();
    texts->setSpacing(2);
    m_title = new QLabel(this);
    m_title->setObjectName(QStringLiteral("cardTitle"));
    m_title->setTextFormat(Qt::PlainText);
    QFont bold = m_title->font();
    bold.setBold(true);
    m_title->setFont(bold);
    m_title->setStyleSheet(QStringLiteral("color: #e6e8f0;"));
    m_subtitle = new QLabel(this);
    m_subtitle->setObjectName(QStringLiteral("cardSubtitle"));
    m_subtitle->setTextFormat(Qt::PlainText);
    m_subtitle->setStyleSheet(QStringLiteral("color: #9aa0b4;"));
    // A narrow window shortens the texts rather than the cards.
    for (QLabel *label : {m_title, m_subtitle})
        label->setMinimumWidth(1);
    texts->addWidget(m_title);
    texts->addWidget(m_subtitle);
    layout->addLayout(texts, 1);
}

void DashboardCard::setContent(const QString &icon, const QColor &iconColour, const QString &title,
                               const QString &subtitle)
{
    m_colour = iconColour;
    m_icon->setPixmap(tintedIcon(icon, iconColour, 28));
    m_title->setText(title);
    // The label may be narrower than its text, so the tooltip keeps the full title readable.
    m_title->setToolTip(title);
    m_subtitle->setText(subtitle);
}

void DashboardCard::setClickable(bool clickable)
{
    m_clickable = clickable;
    setCursor(clickable ? Qt::PointingHandCursor : Qt::ArrowCursor);
}

QString DashboardCard::title() const
{
    return m_title->text();
}

QString DashboardCard::subtitle() const
{
    return m_subtitle->text();
}

void DashboardCard::mouseReleaseEvent(QMouseEvent *event)
{
    // The release must fall inside the card, so pressing it and sliding off before letting go
    // cancels the click.
    if (m_clickable && event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()))
        Q_EMIT clicked();
    QWidget::mouseReleaseEvent(event);
}

DashboardCards::DashboardCards(QWidget *parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("dashboard"));
    auto *layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(8);
    m_catalogue = new DashboardCard(QStringLiteral("catalogueCard"), this);
    m_risk = new DashboardCard(QStringLiteral("riskCard"), this);
    m_backup = new DashboardCard(QStringLiteral("backupCard"), this);
    for (DashboardCard *card : {m_catalogue, m_risk, m_backup})
        layout->addWidget(card, 1);
    connect(m_risk, &DashboardCard::clicked, this, &DashboardCards::atRiskClicked);
}

void DashboardCards::setFigures(const geo::DashboardFigures &figures, std::optional<qint64> unsafeCount, qint64 nowMs)
{
    namespace texts = geo::dashboard_texts;
    m_catalogue->setContent(QStringLiteral("folder"), kNeutral, texts::catalogueTitle(figures.fileCount, figures.copyCount),
                            texts::formatSize(figures.totalBytes));
    // Three cases: a missing count gives a neutral card with an ellipsis, 0 a green one, and 1 or
    // more an orange one that can be clicked.
    const bool atRisk = unsafeCount && *unsafeCount >= 1;
    if (unsafeCount)
        m_risk->setContent(QStringLiteral("warning"), atRisk ? kOrange : kGreen, texts::riskTitle(*unsafeCount),
                           texts::riskSubtitle(*unsafeCount, figures.unsafeBytes));
    else
        m_risk->setContent(QStringLiteral("warning"), kNeutral, QStringLiteral("…"), QString());
    // Set on every call, so a card that was clickable stops being so once the count falls to 0 or
    // is missing.
    m_risk->setClickable(atRisk);
    m_backup->setContent(QStringLiteral("backup"), kNeutral, texts::backupTitle(),
                         texts::formatDaysAgo(figures.lastBackupMs, nowMs));
}

} // namespace ombrisca::ui
