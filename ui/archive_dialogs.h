#pragma once

#include <QDialog>
#include <QMessageBox>
#include <QPointer>

#include <optional>

#include "core/safety/archive_flows.h"

class QLabel;
class QLineEdit;
class QPushButton;

namespace ombrisca::ui {

// The password of an archive: one field whose characters show as dots and,
// when exporting, the strength of what is typed under it in its colour.
// Exporting, the confirm button first asks about a password that scores
// below "Sufficiente"; Enter in the field takes the text at once.
class BackupPasswordDialog : public QDialog
{
    Q_OBJECT
public:
    BackupPasswordDialog(bool forExport, QWidget *parent = nullptr);

    // The typed text (possibly empty) once accepted; none otherwise. Taking
    // it empties the field.
    std::optional<QString> takePassword();

    QLineEdit *field() const { return m_field; }
    QLabel *strengthLabel() const { return m_strength; }
    QPushButton *confirmButton() const { return m_confirm; }
    // The weak-password question while it is open.
    QMessageBox *weakQuestion() const { return m_weak; }

private:
    void showStrength();
    void confirm();

    bool m_forExport;
    QLineEdit *m_field = nullptr;
    QLabel *m_strength = nullptr;
    QPushButton *m_confirm = nullptr;
    QPointer<QMessageBox> m_weak;
};

// The window's answers to the archive actions' questions. Each dialog is
// window-modal over the window and named for tests.
class WindowArchivePrompts : public safety::ArchivePrompts
{
public:
    explicit WindowArchivePrompts(QWidget *window) : m_window(window) {}

    QCoro::Task<std::optional<QString>> askBackupPassword(bool forExport) override;
    QCoro::Task<bool> confirmReplaceCatalogue() override;
    QCoro::Task<std::optional<QString>> pickArchive(ArchiveKind kind) override;
    QCoro::Task<> showMessage(QString name, QString title, QString text) override;

    // The Tools menu's choice between export and import: 0 export, 1
    // import, none when closed. `catalogue` picks the entry's texts: the full
    // database or the tags and titles.
    QCoro::Task<std::optional<int>> askExportOrImport(bool catalogue);

private:
    QWidget *m_window;
};

} // namespace ombrisca::ui
