#include "ui/body_panels.h"

#include <QHBoxLayout>
#include <QLabel>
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

DetailPanel::DetailPanel(QWidget *parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("detailPanel"));
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(16, 12, 16, 12);
    auto *head = new QHBoxLayout();
    m_title = titleLabel(this);
    m_title->setWordWrap(true);
    head->addWidget(m_title, 1);
    m_close = new QPushButton(QStringLiteral("✕"), this);
    m_close->setObjectName(QStringLiteral("closeDetail"));
    m_close->setFlat(true);
    head->addWidget(m_close);
    layout->addLayout(head);
    m_facts = new QLabel(this);
    m_facts->setObjectName(QStringLiteral("detailFacts"));
    m_facts->setTextFormat(Qt::PlainText);
    m_facts->setWordWrap(true);
    m_facts->setTextInteractionFlags(Qt::TextSelectableByMouse);
    layout->addWidget(m_facts);
    auto *buttons = new QHBoxLayout();
    m_open = new QPushButton(this);
    m_open->setObjectName(QStringLiteral("openFile"));
    buttons->addWidget(m_open);
    m_geotag = new QPushButton(this);
    m_geotag->setObjectName(QStringLiteral("geotagFile"));
    buttons->addWidget(m_geotag);
    m_deleteFromPc = new QPushButton(this);
    m_deleteFromPc->setObjectName(QStringLiteral("deleteFromPc"));
    m_deleteFromPc->setStyleSheet(QStringLiteral("QPushButton:enabled { color: #ff6666; }"));
    buttons->addWidget(m_deleteFromPc);
    buttons->addStretch(1);
    layout->addLayout(buttons);
    layout->addStretch(1);
    connect(m_close, &QPushButton::clicked, this, &DetailPanel::closeRequested);
    connect(m_open, &QPushButton::clicked, this, [this]() {
        if (m_pin)
            Q_EMIT openRequested(m_pin->id);
    });
    connect(m_geotag, &QPushButton::clicked, this, [this]() {
        if (m_pin)
            Q_EMIT geotagRequested(m_pin);
    });
    connect(m_deleteFromPc, &QPushButton::clicked, this, [this]() {
        if (m_pin)
            Q_EMIT deleteFromPcRequested(m_pin->id, m_resolvedPath, m_pin->name);
    });
}

void DetailPanel::setPin(const geo::PinRef &pin, const QString &resolvedPath)
{
    m_pin = pin;
    m_resolvedPath = resolvedPath;
    m_open->setText(tr2("Apri", "Open"));
    m_geotag->setText(tr2("Posiziona sulla mappa", "Place on the map"));
    m_deleteFromPc->setText(tr2("Elimina dal PC", "Delete from PC"));
    m_close->setToolTip(tr2("Chiudi", "Close"));
    if (!pin) {
        m_title->clear();
        m_facts->clear();
        return;
    }
    m_title->setText(pin->name);
    QStringList facts;
    if (pin->createdAt)
        facts << dateText(*pin);
    facts << tr2("Copie: %1", "Copies: %1").arg(pin->copies);
    facts << (pin->isSafe ? tr2("Al sicuro su un disco di backup", "Safe on a backup disk")
                          : tr2("Non ancora al sicuro", "Not yet safe"));
    if (pin->size > 0)
        facts << formatSize(qint64(pin->size));
    if (pin->hasPosition())
        facts << QStringLiteral("%1, %2").arg(pin->lat, 0, 'f', 5).arg(pin->lng, 0, 'f', 5);
    facts << (pin->hasPc() ? resolvedPath : tr2("Solo sul telefono", "On the phone only"));
    m_facts->setText(facts.join(QLatin1Char('\n')));
    // Only a file with a copy on this PC has anything here to delete.
    m_open->setEnabled(pin->hasPc());
    m_deleteFromPc->setEnabled(pin->hasPc());
}

void DetailPanel::setGeotagAvailable(bool available)
{
    m_geotag->setVisible(available);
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
