#pragma once

#include <QList>
#include <QPointer>

#include <functional>
#include <optional>

#include "core/volumes/user_prompts.h"

class QAbstractButton;
class QDialog;
class QMessageBox;
class QWidget;

namespace ombrisca::ui {

// The window's answers: its own dialogs (the agreement, the drives, folder
// indexing, the scan errors, backups, make-safe and deleting); the system
// drive's standard folders keep the automatic answer.
class WindowPrompts : public AutomaticPrompts
{
public:
    // `window` is closed when the agreement is declined.
    explicit WindowPrompts(QWidget *window) : m_window(window) {}

    // The embedded map is drawn above every widget: a question hides it
    // (true, completing once it is hidden) and shows it again when answered
    // (false). Set by the window; nothing is hidden without it.
    std::function<QCoro::Task<>(bool hidden)> setMapHidden;

    // The system's folder picker, opening at `startAt`: the folder chosen,
    // none when it was closed. Tests put their own choice here.
    std::function<QCoro::Task<std::optional<QString>>(QString title, QString startAt)> pickFolder;
    // How long the reconnect dialog waits before it answers by itself.
    int reconnectTimeoutMs = 5000;
    // Whether the reconnect dialog is open now.
    bool reconnectDialogOpen() const { return m_reconnectOpen; }

    QCoro::Task<NewDriveDecision> askNewDrive(NewDrive drive) override;
    QCoro::Task<ReconnectAnswer> askReconnect(catalogue::Volume volume, QString driveRoot) override;
    QCoro::Task<bool> askIndexIntroduction() override;
    QCoro::Task<std::optional<QString>> chooseFolder(QString startAt) override;
    QCoro::Task<std::optional<QString>> askVolumeName(QString folder, QString defaultName) override;
    QCoro::Task<bool> askRescanIndexedFolder(QString folder, QString label) override;

    // Opens any dialog of the window's with the map hidden and waits for
    // it: `answer` reads what was chosen off the finished dialog (-1 when
    // it went away unanswered). The dialog is deleted.
    QCoro::Task<int> askOverMap(QPointer<QDialog> dialog, std::function<int(QDialog &)> answer);

    QCoro::Task<AgreementAnswer> askAgreement() override;
    QCoro::Task<> showScanErrors(ScanErrors report) override;
    QCoro::Task<std::optional<bool>> askScanMode() override;
    QCoro::Task<> showNothingToCopy(qint64 phoneOnly) override;
    QCoro::Task<DeleteAnswer> askDeleteSelection(int count) override;
    QCoro::Task<DeleteAnswer> askDeleteOne(QString name) override;
    QCoro::Task<bool> askDeleteFromPc(QString name) override;
    QCoro::Task<bool> askMakeSafe(qint64 candidates, qint64 phoneOnly) override;
    QCoro::Task<> showNothingToVerify() override;
    QCoro::Task<> showMakeSafeResult(QString text) override;
    QCoro::Task<GeotagExtensionAnswer> askGeotagExtension(GeotagExtension extension) override;
    QCoro::Task<> showFfmpegMissing(QString programFolder) override;
    QCoro::Task<bool> askStartThumbnails() override;

private:
    // The delete question with its three answers.
    QCoro::Task<DeleteAnswer> askDelete(QString boxName, QString text);
    // A message box of the window's, named for tests.
    QMessageBox *messageBox(const QString &name, const QString &title, const QString &text);
    // Opens `box` with the map hidden and waits for it: which of `answers`
    // was clicked, -1 when none was. The box is deleted.
    QCoro::Task<int> askOverMap(QPointer<QMessageBox> box, QList<QAbstractButton *> answers);
    // The folder picker, from pickFolder or the system's own.
    QCoro::Task<std::optional<QString>> pickFolderAt(QString title, QString startAt);

    QWidget *m_window;
    int m_openOverMap = 0; // questions open now; the map shows again after the last
    bool m_reconnectOpen = false;
};

} // namespace ombrisca::ui
