#pragma once

#include <QWidget>

class QAction;
class QLabel;
class QLineEdit;
class QMenu;
class QProgressBar;
class QPushButton;
class QToolButton;

namespace ombrisca {
class Ombrisca;
}
namespace ombrisca::thumbs {
class ThumbProgress;
}
namespace ombrisca::volumes {
class ScanProgress;
}

namespace ombrisca::ui {

// The bar across the top of the window: the search field, the commands, the
// counters and one row for each activity in progress. It draws the state and
// reports what the user asked for; the window starts the work.
class TopBar : public QWidget
{
    Q_OBJECT
public:
    explicit TopBar(QWidget *parent = nullptr);

    // Redraws every control from the state (texts in the current language).
    void updateFrom(const Ombrisca &core);
    // The parts that change on their own, redrawn alone.
    void updateCounts(const Ombrisca &core);
    void updateChips(const Ombrisca &core);
    void updateScanRow(const volumes::ScanProgress &scan);
    void updateThumbRow(const thumbs::ThumbProgress &thumbs);
    // How many times the whole bar was redrawn (the parts above not
    // counted).
    int fullRedraws() const { return m_fullRedraws; }

    QLineEdit *searchField() const { return m_search; }
    QMenu *toolsMenu() const { return m_toolsMenu; }

Q_SIGNALS:
    void searchEdited(const QString &text);
    void searchSubmitted(const QString &text);
    void searchModeClicked();
    void mapClicked();
    void homeClicked();
    void browseClicked();
    void settingsClicked();
    void helpClicked();
    // A Tools menu entry, by its key ("pair", "usb", "scan", ...).
    void toolChosen(const QString &key);
    void makeSafeClicked();
    // The at-risk badge, while it counts files at risk.
    void badgeClicked();
    void stopScanClicked();
    void stopBackupClicked();
    void stopThumbsClicked();
    // The links of the countdown before thumbnails are made by themselves.
    void thumbCountdownSkipped();
    void thumbStartNowClicked();
    // A right click or a long press on the counter while a search result is
    // shown: export the result.
    void exportSearchRequested();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void fillToolsMenu();
    void setBadgeClickable(bool clickable);
    int m_fullRedraws = 0;
    QWidget *progressRow(QLabel **label, QProgressBar **bar, QPushButton **stop, const QString &name);

    const Ombrisca *m_core = nullptr;
    int m_iconState = -1;
    QString m_menuShape;
    QLabel *m_wordmark = nullptr;
    QLineEdit *m_search = nullptr;
    QAction *m_searchMode = nullptr;
    QToolButton *m_mapButton = nullptr;
    QToolButton *m_homeButton = nullptr;
    QLabel *m_counter = nullptr;
    qint64 m_counterPressedAt = -1; // ms since the epoch, -1 = not pressed
    QLabel *m_badge = nullptr;
    bool m_badgeClickable = false;
    QPushButton *m_makeSafe = nullptr;
    QLabel *m_chips[3] = {};
    QToolButton *m_browseButton = nullptr;
    QToolButton *m_toolsButton = nullptr;
    QMenu *m_toolsMenu = nullptr;
    QToolButton *m_settingsButton = nullptr;
    QToolButton *m_helpButton = nullptr;

    QWidget *m_scanRow = nullptr;
    QLabel *m_scanText = nullptr;
    QProgressBar *m_scanBar = nullptr;
    QPushButton *m_scanStop = nullptr;
    QWidget *m_backupRow = nullptr;
    QLabel *m_backupText = nullptr;
    QProgressBar *m_backupBar = nullptr;
    QPushButton *m_backupStop = nullptr;
    QWidget *m_mirrorRow = nullptr;
    QLabel *m_mirrorText = nullptr;
    QProgressBar *m_mirrorBar = nullptr;
    QWidget *m_thumbRow = nullptr;
    QLabel *m_thumbText = nullptr;
    QProgressBar *m_thumbBar = nullptr;
    QPushButton *m_thumbStop = nullptr;
    QPushButton *m_thumbNotNow = nullptr;
    QPushButton *m_thumbStartNow = nullptr;
};

} // namespace ombrisca::ui
