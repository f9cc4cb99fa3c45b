#include "ui/body_panels.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QMenu>
#include <QPushButton>
#include <QVBoxLayout>

#include "core/base/file_names.h"
#include "core/base/i18n.h"
#include "core/base/format.h"

namespace ombrisca::ui {

namespace {

QString dateText(const geo::PhotoPin &pin)
{
    return pin.dateText().left(16);
}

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

PinListPanel::PinListPanel(QWidget *parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("pinListPanel"));
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(12, 10, 12, 10);
    m_header = titleLabel(this);
    m_header->setObjectName(QStringLiteral("pinListHeader"));
    layout->addWidget(m_header);
    m_list = new QListWidget(this);
    m_list->setObjectName(QStringLiteral("pinList"));
    m_list->setUniformItemSizes(true);
    layout->addWidget(m_list, 1);
    connect(m_list, &QListWidget::itemActivated, this, [this](QListWidgetItem *item) {
        const int row = m_list->row(item);
        if (m_pins && row >= 0 && row < m_pins->size())
            Q_EMIT pinActivated(m_pins->at(row));
    });
    connect(m_list, &QListWidget::itemClicked, m_list, &QListWidget::itemActivated);
    m_list->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(m_list, &QListWidget::customContextMenuRequested, this, [this](const QPoint &pos) {
        if (QListWidgetItem *item = m_list->itemAt(pos))
            showContextMenu(m_list->row(item), m_list->viewport()->mapToGlobal(pos));
    });
}

void PinListPanel::setPlace(const std::optional<QString> &place)
{
    if (place == m_place)
        return;
    m_place = place;
    updateHeader();
}

void PinListPanel::updateHeader()
{
    QString text = tr2("%1 file", "%1 files").arg(m_shownSize < 0 ? 0 : m_shownSize);
    if (m_place)
        text += QStringLiteral("  ·  📍 ") + *m_place;
    m_header->setText(text);
}

QMenu *PinListPanel::showContextMenu(int row, const QPoint &globalPos)
{
    if (!m_pins || row < 0 || row >= std::min<qsizetype>(m_pins->size(), kMaxRows))
        return nullptr;
    const QString hash = m_pins->at(row)->id;
    auto *menu = new QMenu(this);
    menu->setObjectName(QStringLiteral("pinContextMenu"));
    menu->setAttribute(Qt::WA_DeleteOnClose);
    QAction *remove = menu->addAction(tr2("Rimuovi da Ombrisca", "Remove from Ombrisca"));
    remove->setObjectName(QStringLiteral("removeFromOmbrisca"));
    connect(remove, &QAction::triggered, this, [this, hash]() { Q_EMIT removeRequested(hash); });
    menu->popup(globalPos);
    return menu;
}

void PinListPanel::setPins(const geo::PinList &pins)
{
    const QString language = currentLanguage();
    if (pins == m_pins && pins && pins->size() == m_shownSize && language == m_shownLanguage)
        return;
    m_pins = pins;
    m_shownSize = pins ? pins->size() : 0;
    m_shownLanguage = language;
    updateHeader();
    m_list->clear();
    if (!pins)
        return;
    const qsizetype rows = std::min<qsizetype>(pins->size(), kMaxRows);
    for (qsizetype i = 0; i < rows; ++i) {
        const geo::PhotoPin &pin = *pins->at(i);
        auto *item = new QListWidgetItem(QStringLiteral("%1    %2").arg(displayFileName(pin.name), dateText(pin)), m_list);
        item->setForeground(pin.isSafe ? QColor(0x3c, 0xcf, 0x5a) : pin.hasPc() ? QColor(0xd0, 0xd4, 0xe4)
                                                                                : QColor(0xff, 0x66, 0x66));
    }
    if (pins->size() > rows) {
        auto *more = new QListWidgetItem(tr2("… e altri %1", "… and %1 more").arg(pins->size() - rows), m_list);
        more->setFlags(Qt::NoItemFlags);
    }
}

PlaceholderPanel::PlaceholderPanel(const QString &name, QWidget *parent) : QWidget(parent)
{
    setObjectName(name);
    auto *layout = new QVBoxLayout(this);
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
