#pragma once

#include "core/volumes/user_prompts.h"

class QWidget;

namespace ombrisca::ui {

// The window's answers: its own dialogs where they exist (the agreement, the
// scan errors), the
// automatic answers for the drive questions until their dialogs come.
class WindowPrompts : public AutomaticPrompts
{
public:
    // `window` is closed when the agreement is declined.
    explicit WindowPrompts(QWidget *window) : m_window(window) {}

    QCoro::Task<AgreementAnswer> askAgreement() override;
    QCoro::Task<> showScanErrors(ScanErrors report) override;
    QCoro::Task<std::optional<bool>> askScanMode() override;
    QCoro::Task<> showNothingToCopy(qint64 phoneOnly) override;

private:
    QWidget *m_window;
};

} // namespace ombrisca::ui
