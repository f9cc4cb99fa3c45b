/*
 * Centres a bold title over a wrapped grey text, for a place with nothing else to show; both stay
 * empty until setTexts is called.
 */
#include "ui/body_panels.h"

#include <QLabel>
#include <QVBoxLayout>

#include "core/base/i18n.h"

namespace ombrisca::ui {

namespace {

QLabel *titleLabel(QWidget *parent)
{
    auto *label = new QLabel(parent);
    QFont font = label->font();
    font.setBold(true);
    font.setPointSizeF(font.pointSizeF() * 1.2);
    label->setFont(font);
    label->setTextFormat(Qt::PlainText);
    return label;
}

} // namespace

PlaceholderPanel::PlaceholderPanel(const QString &name, QWidget *parent) : QWidget(parent)
{
    setObjectName(name);
    auto *layout = new QVBoxLayout(this);
    // The free height is split one part above and two below, so the texts sit higher than the
    // middle.
    layout->addStretch(1);
    m_title = titleLabel(this);
    m_title->setAlignment(Qt::AlignCenter);
    layout->addWidget(m_title);
    m_text = new QLabel(this);
    m_text->setAlignment(Qt::AlignCenter);
    m_text->setWordWrap(true);
    m_text->setStyleSheet(QStringLiteral("color: #9aa0b4;"));
    layout->addWidget(m_text);
    layout->addStretch(2);
}

void PlaceholderPanel::setTexts(const QString &title, const QString &text)
{
    m_title->setText(title);
    m_text->setText(text);
}

} // namespace ombrisca::ui
