#pragma once

#include <QDialog>
#include <QList>

#include "core/phonelink/verify/copy_verify.h"

class QListWidget;
class QPushButton;

namespace ombrisca::ui {

// "Pulisci file fantasma": the files without any known path, each with a
// check box (all checked at first); "Rimuovi N selezionati" accepts.
class GhostFilesDialog : public QDialog
{
    Q_OBJECT
public:
    GhostFilesDialog(const QList<phonelink::GhostFile> &ghosts, QWidget *parent = nullptr);

    // The ids of the files checked now.
    QList<qint64> checkedIds() const;
    QListWidget *list() const { return m_list; }
    QPushButton *removeButton() const { return m_remove; }

private:
    void updateButton();

    QList<phonelink::GhostFile> m_ghosts;
    QListWidget *m_list = nullptr;
    QPushButton *m_remove = nullptr;
};

} // namespace ombrisca::ui
