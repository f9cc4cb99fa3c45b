#pragma once

#include <QDialog>
#include <QHash>
#include <QPixmap>
#include <QPointer>

#include <functional>
#include <optional>

#include <qcoro/qcorotask.h>

#include "core/base/database.h"
#include "core/safety/duplicate_cleanup.h"

class QLabel;
class QNetworkAccessManager;
class QProgressBar;
class QPushButton;
class QScrollArea;
class QTabBar;
class QVBoxLayout;

namespace ombrisca::thumbs {
class ShellThumbnail;
class ThumbCache;
} // namespace ombrisca::thumbs

namespace ombrisca::ui {

class ThumbnailFetcher;

// The duplicate clean-up: the copies of one content in two folders, the
// copies renamed in one folder and the photos taken seconds apart, with the
// user's keep choices and marks; "delete" moves the copies not kept to the
// Trash. The decisions and the run are DuplicateCleanup's; this only draws
// them and asks.
class DuplicateCleanupDialog : public QDialog
{
    Q_OBJECT
public:
    static constexpr int kWidth = 940;
    static constexpr int kHeight = 720;

    struct Sources
    {
        Database *db = nullptr;
        thumbs::ThumbCache *thumbCache = nullptr;
        thumbs::ShellThumbnail *shellThumbnail = nullptr;
        QString loopbackUrl; // "http://127.0.0.1:PORT"
        QString loopbackKey;
    };

    DuplicateCleanupDialog(safety::DuplicatesFound found, paths::VolumeRoots roots, Sources sources,
                           std::function<void()> onClose, std::function<void()> onChanged, QWidget *parent = nullptr);
    ~DuplicateCleanupDialog() override;

    safety::DuplicateCleanup &cleanup() { return m_cleanup; }
    bool deleting() const { return m_deleting; }
    QPushButton *deleteButton() const { return m_deleteButton; }
    QTabBar *tabBar() const { return m_tabBar; }
    QString resultText() const { return m_resultText; }

    // The choice of a folder-pair group (by index) or a mark on a time
    // photo, warning about annotations first.
    QCoro::Task<> selectChoiceWithTagWarn(int groupIndex, QString choice);
    QCoro::Task<> selectPhotoWithTagWarn(int index);
    QCoro::Task<> deleteSelected();

    // The delete button's text for a count and a size.
    static QString deleteButtonText(qint64 count, qint64 bytes);

protected:
    void reject() override;

private:
    void rebuild();
    void updateFooter();
    QWidget *buildHashTab();
    QWidget *buildSameNameTab();
    QWidget *buildTimeTab();
    QWidget *buildPairTile(int groupIndex);
    QWidget *buildTimeCell(int index, int width);
    QWidget *folderLabel(const QString &shortName, const QString &folder, bool kept);
    QCoro::Task<> showAnnotations(safety::Annotations notes);
    void openPreview(const QString &hash, const QString &fallbackPath);
    void loadTimeThumb(const QString &hash, const QString &path);
    void setThumb(QLabel *label, const QPixmap &pixmap);

    safety::DuplicateCleanup m_cleanup;
    Sources m_sources;
    std::function<void()> m_onClose;
    std::function<void()> m_onChanged;
    bool m_hasSameNameTab = false;
    bool m_hasTimeTab = false;
    bool m_deleting = false;
    QString m_progressName;
    qint64 m_progressDone = 0;
    qint64 m_progressTotal = 0;
    QString m_resultText;
    int m_tab = 0;

    QLabel *m_title = nullptr;
    QTabBar *m_tabBar = nullptr;
    QLabel *m_hint = nullptr;
    QScrollArea *m_scroll = nullptr;
    QWidget *m_progressPage = nullptr;
    QProgressBar *m_progressBar = nullptr;
    QLabel *m_progressLabel = nullptr;
    QLabel *m_progressCount = nullptr;
    QLabel *m_result = nullptr;
    QPushButton *m_cancelButton = nullptr;
    QPushButton *m_deleteButton = nullptr;

    ThumbnailFetcher *m_fetcher = nullptr;
    QNetworkAccessManager *m_net = nullptr;
    QHash<QString, QList<QPointer<QLabel>>> m_rowThumbs; // by hash
    // The time tab's thumbnails, loaded once per path; none when none could
    // be made.
    QHash<QString, std::optional<QPixmap>> m_timeThumbs;
    QHash<QString, QPointer<QLabel>> m_timeThumbLabels; // by path
};

} // namespace ombrisca::ui
