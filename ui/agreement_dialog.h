#pragma once

#include <QDialog>

class QLabel;
class QPushButton;
class QTextBrowser;

namespace ombrisca::ui {

// The end-user agreement, asked once: accepted() or rejected(), nothing else
// closes it (no click outside, no Escape, no window button).
class AgreementDialog : public QDialog
{
    Q_OBJECT
public:
    explicit AgreementDialog(QWidget *parent = nullptr);

    QPushButton *acceptButton() const { return m_accept; }
    QPushButton *declineButton() const { return m_decline; }

    // The agreement in the current language.
    static QString agreementHtml();

protected:
    void keyPressEvent(QKeyEvent *event) override;
    void closeEvent(QCloseEvent *event) override;

private:
    void retranslate();

    QTextBrowser *m_text = nullptr;
    QPushButton *m_decline = nullptr;
    QPushButton *m_accept = nullptr;
};

} // namespace ombrisca::ui
