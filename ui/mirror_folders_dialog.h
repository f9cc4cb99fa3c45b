#pragma once

#include <QDialog>

#include <functional>

class QComboBox;
class QVBoxLayout;

namespace ombrisca::safety {
class MirrorFolders;
}

namespace ombrisca::ui {

// The settings of the mirror folders: how often, which folders, which of them
// whole, and where each goes on the backup disk. Every change is saved at
// once and the dialog redraws itself from the saved state.
class MirrorFoldersDialog : public QDialog
{
    Q_OBJECT
public:
    MirrorFoldersDialog(safety::MirrorFolders &mirror, std::function<void(const QString &)> message,
                        QWidget *parent = nullptr);

private:
    void redraw();
    void chooseDestination(const QString &folder);
    void addFolder();

    safety::MirrorFolders &m_mirror;
    std::function<void(const QString &)> m_message;
    QComboBox *m_interval = nullptr;
    QWidget *m_list = nullptr;
    QVBoxLayout *m_listLayout = nullptr;
};

} // namespace ombrisca::ui
