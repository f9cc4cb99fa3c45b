#pragma once

#include <QDialog>
#include <QList>

#include <qcoro/qcorotask.h>

#include <memory>

#include "core/thumbs/file_issues.h"

class QVBoxLayout;
class QLabel;

namespace ombrisca::phonelink {
class CopyVerifier;
}

namespace ombrisca::ui {

// "Guida rapida": short instructions, the files the program had trouble
// with ("Avvisi", each with "Richiedi" and "Ignora"), the replay of the
// presentation and the clearing of the thumbnail cache. The last two close
// the dialog with their own result for the window to act on.
class HelpDialog : public QDialog
{
    Q_OBJECT
public:
    enum Result { ReplayPresentation = 2, ClearThumbnails = 3 };

    HelpDialog(thumbs::FileIssues &issues, phonelink::CopyVerifier &verifier, QWidget *parent = nullptr);
    ~HelpDialog() override;

    // Loads the issues again and shows them.
    QCoro::Task<> reloadIssues();
    // The two actions of an issue's card.
    QCoro::Task<> requestAgain(QString hash);
    QCoro::Task<> dismiss(QString hash);

    const QList<thumbs::FileIssue> &shownIssues() const { return m_shown; }

private:
    void showIssues(const QList<thumbs::FileIssue> &issues);

    thumbs::FileIssues &m_issues;
    phonelink::CopyVerifier &m_verifier;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
    QList<thumbs::FileIssue> m_shown;
    QLabel *m_warningsHead = nullptr;
    QVBoxLayout *m_cards = nullptr;
};

} // namespace ombrisca::ui
