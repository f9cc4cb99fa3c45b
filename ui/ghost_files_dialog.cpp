/*
 * Asks which ghost files should be dropped from the database, and removes none of them itself. The
 * constructor keeps a copy of the given list and makes one checked row per entry in the same
 * order, so a row number leads back to its file. Each change of a row recounts the checked ones
 * for the remove button. Accepting only closes the dialog; the choice is then read through
 * checkedIds().
 */
#include "ui/ghost_files_dialog.h"

#include <QDateTime>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QVBoxLayout>

#include "core/base/format.h"
#include "core/base/i18n.h"

namespace ombrisca::ui {

GhostFilesDialog::GhostFilesDialog(const QList<phonelink::GhostFile> &ghosts, QWidget *parent)
    : QDialog(parent), m_ghosts(ghosts)
{
    setObjectName(QStringLiteral("ghostFilesDialog"));
    setModal(true);
    setMinimumSize(560, 460);
    setWindowTitle(tr2("Pulisci file fantasma (", "Clean up ghost files (") + argText(ghosts.size())
                   + QStringLiteral(")"));
    auto *layout = new QVBoxLayout(this);
    auto *text = new QLabel(
        tr2("Questi file non hanno byte recuperabili da nessuna parte (né sul PC né su un disco collegato): "
            "probabilmente foto modificate sul telefono e poi cambiate di nuovo prima che arrivassero. Rimuoverli "
            "dal database toglie solo un record vuoto, non cancella nulla di realmente esistente.",
            "These files have no recoverable bytes anywhere (not on the PC, not on a connected disk): probably "
            "photos edited on the phone and then changed again before they arrived. Removing them from the "
            "database only clears an empty record — it doesn't delete anything that actually exists."),
        this);
    text->setWordWrap(true);
    layout->addWidget(text);
    m_list = new QListWidget(this);
    m_list->setObjectName(QStringLiteral("ghostList"));
    for (const phonelink::GhostFile &ghost : ghosts) {
        QString label = ghost.name;
        // A missing or zero creation time leaves the name without a date. The value counts
        // milliseconds since 1970 and is shown as a local day.
        if (ghost.createdAt && *ghost.createdAt > 0)
            label += QStringLiteral("   ")
                     + QDateTime::fromMSecsSinceEpoch(*ghost.createdAt).toString(QStringLiteral("yyyy-MM-dd"));
        auto *item = new QListWidgetItem(label, m_list);
        item->setFlags(item->flags() | Qt::ItemIsUserCheckable);
        item->setCheckState(Qt::Checked);
    }
    // Connected after the rows are filled: setCheckState() emits itemChanged, and updateButton()
    // would use m_remove while it is still null.
    connect(m_list, &QListWidget::itemChanged, this, &GhostFilesDialog::updateButton);
    layout->addWidget(m_list, 1);
    auto *buttons = new QHBoxLayout;
    buttons->addStretch(1);
    auto *cancel = new QPushButton(tr2("Annulla", "Cancel"), this);
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    m_remove = new QPushButton(this);
    m_remove->setObjectName(QStringLiteral("ghostRemove"));
    connect(m_remove, &QPushButton::clicked, this, &QDialog::accept);
    buttons->addWidget(cancel);
    buttons->addWidget(m_remove);
    layout->addLayout(buttons);
    // The rows were checked before the signal was connected, so the first count has to be made by
    // hand.
    updateButton();
}

QList<qint64> GhostFilesDialog::checkedIds() const
{
    QList<qint64> ids;
    // Relies on row i being m_ghosts[i], so the list must not be sorted, filtered or reordered.
    // With three files and the middle row unchecked, this returns the ids at 0 and 2.
    for (int i = 0; i < m_list->count(); ++i)
        if (m_list->item(i)->checkState() == Qt::Checked)
            ids << m_ghosts.at(i).id;
    return ids;
}

void GhostFilesDialog::updateButton()
{
    const qsizetype n = checkedIds().size();
    m_remove->setText(tr2("Rimuovi ", "Remove ") + argText(n) + tr2(" selezionati", " selected"));
    // With nothing checked the button reads 0 and cannot be pressed, so the dialog is not accepted
    // with an empty choice.
    m_remove->setEnabled(n > 0);
}

} // namespace ombrisca::ui
