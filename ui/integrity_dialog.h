#pragma once

#include <QDialog>
#include <QList>

#include <qcoro/qcorotask.h>

#include "core/phonelink/verify/copy_verify.h"

class QHBoxLayout;
class QLabel;
class QProgressBar;

namespace ombrisca::ui {

// "Verifica integrità": one dialog through four states — the start, the
// check with its progress, the summary, the repairs with their progress,
// and the summary again. The check and the repairs run on the verifier;
// one already under way completes when the dialog closes.
class IntegrityDialog : public QDialog
{
    Q_OBJECT
public:
    enum class State { Start, Checking, Summary, Fixing };

    explicit IntegrityDialog(phonelink::CopyVerifier &verifier, QWidget *parent = nullptr);
    ~IntegrityDialog() override;

    State state() const { return m_state; }
    const QList<phonelink::FileRepairItem> &items() const { return m_items; }

    // The summary's lines for these items.
    static QString summaryText(const QList<phonelink::FileRepairItem> &items);
    // How many items "Procedo" handles.
    static int fixableCount(const QList<phonelink::FileRepairItem> &items);

    // "Avvia" and "Procedo" (tests drive them as the buttons do).
    QCoro::Task<> runCheck();
    QCoro::Task<> runFixes();

private:
    void showStart();
    void showChecking();
    void showSummary();
    void showFixing(int handled, int total);
    void setButtons(const QList<std::pair<QString, std::function<void()>>> &buttons);

    phonelink::CopyVerifier &m_verifier;
    State m_state = State::Start;
    QList<phonelink::FileRepairItem> m_items;
    int m_found = 0;
    qint64 m_checked = 0;
    qint64 m_total = -1;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
    QLabel *m_icon = nullptr;
    QLabel *m_title = nullptr;
    QLabel *m_text = nullptr;
    QLabel *m_errors = nullptr;
    QProgressBar *m_bar = nullptr;
    QHBoxLayout *m_buttons = nullptr;
};

} // namespace ombrisca::ui
