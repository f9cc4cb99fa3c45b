#pragma once

#include <QDialog>
#include <QString>

#include <optional>

class QCheckBox;
class QKeyEvent;
class QLabel;
class QLineEdit;
class QPushButton;

namespace ombrisca {
class Ombrisca;
}

namespace ombrisca::ui {

// The program's few preferences: start at log-on, the days after which a
// backup disk counts as stale, the map service key, and the diagnostic log.
// Every change is stored at once; the only action is "Chiudi".
//
// Enter saves the field it is pressed in and never closes the dialog: no
// button is a default one. A key being typed is not kept until it is saved,
// and the message under the field says so while it is not.
class SettingsDialog : public QDialog
{
    Q_OBJECT
public:
    static constexpr int kMinWarnDays = 1;
    static constexpr int kMaxWarnDays = 60;

    explicit SettingsDialog(Ombrisca &core, QWidget *parent = nullptr);

    // Shows the widgets from the current values (the autostart entry is
    // asked again).
    void rebuild();

    // The warning days one step down or up, stored and applied.
    void stepWarnDays(int delta);
    // Validates and stores the map service key; returns the message shown.
    // An invalid key is not stored and the stored one stays.
    QString saveMapKey(const QString &text);
    // The last lines of the log in their own dialog.
    void showLogTail();

    // "" when valid; otherwise what is wrong, in the current language.
    static QString mapKeyProblem(const QString &key);
    // The message under the key field for an entry with that problem: it
    // says the entry is not saved.
    static QString invalidKeyMessage(const QString &problem);

    QCheckBox *startupSwitch() const { return m_startup; }
    QPushButton *minusButton() const { return m_minus; }
    QPushButton *plusButton() const { return m_plus; }
    QLabel *daysLabel() const { return m_days; }
    QLineEdit *mapKeyField() const { return m_mapKey; }
    QLabel *mapKeyMessage() const { return m_mapKeyMessage; }

protected:
    void keyPressEvent(QKeyEvent *event) override;

private:
    void retranslate();
    // What the key field holds, compared with the stored key: not saved,
    // and invalid when it is.
    void showMapKeyState(const QString &text);
    void showMapKeyMessage(const QString &text, bool problem);

    Ombrisca &m_core;
    QString m_savedKey; // the key in the store ("" when there is none)
    bool m_mapKeySavedHere = false;
    QLabel *m_header = nullptr;
    QLabel *m_startupTitle = nullptr;
    QCheckBox *m_startup = nullptr;
    QLabel *m_startupSubtitle = nullptr;
    QLabel *m_warnTitle = nullptr;
    QLabel *m_warnSubtitle = nullptr;
    QPushButton *m_minus = nullptr;
    QLabel *m_days = nullptr;
    QPushButton *m_plus = nullptr;
    QLabel *m_mapKeyTitle = nullptr;
    QLabel *m_mapKeySubtitle = nullptr;
    QLineEdit *m_mapKey = nullptr;
    QPushButton *m_mapKeySave = nullptr;
    QLabel *m_mapKeyMessage = nullptr;
    QLabel *m_logTitle = nullptr;
    QLabel *m_logPath = nullptr;
    QPushButton *m_openLogFolder = nullptr;
    QPushButton *m_showLogTail = nullptr;
    QPushButton *m_close = nullptr;
};

// The language choice: "" follows the system, "it", "en"; none when the
// dialog was closed without a choice.
class LanguageDialog : public QDialog
{
    Q_OBJECT
public:
    // `stored` is the value of `ui_locale` (absent or "" = follow the system).
    explicit LanguageDialog(const std::optional<QString> &stored, QWidget *parent = nullptr);

    std::optional<QString> choice() const { return m_choice; }
    // The option rows, in order: follow the system, Italiano, English.
    QList<QPushButton *> options() const { return m_options; }

private:
    std::optional<QString> m_choice;
    QList<QPushButton *> m_options;
};

} // namespace ombrisca::ui
