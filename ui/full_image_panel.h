#pragma once

#include <QImage>
#include <QPixmap>
#include <QWidget>

#include <atomic>
#include <memory>

#include "core/geo/file_detail.h"

class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QTimer;

namespace ombrisca {
class Ombrisca;
}

namespace ombrisca::ui {

class FlowRow;
class Spinner;
class ThumbnailFetcher;

// The large picture of the detail: the picture scaled to fit, a big icon with
// a caption, or a spinner while the files' disks are not known yet.
class PreviewView : public QWidget
{
    Q_OBJECT
public:
    enum class Icon { None, Play, Pdf, Music, File, Disc };
    explicit PreviewView(QWidget *parent = nullptr);

    // The picture at its own size or smaller to fit; `maxEnlarge`: how many
    // times larger a small one (a thumbnail) may be drawn.
    void showImage(const QImage &image, Icon overlay = Icon::None, int maxEnlarge = 1);
    void showIcon(Icon icon, const QString &caption);
    void showSpinner();

    // What is shown (tests and the benchmark).
    bool showsImage() const { return !m_image.isNull(); }
    QSize imageSize() const { return m_image.size(); }
    Icon icon() const { return m_icon; }
    const QString &caption() const { return m_caption; }
    bool showsSpinner() const;

Q_SIGNALS:
    void clicked();
    // The first frame that shows the picture was painted.
    void imagePainted();

protected:
    void paintEvent(QPaintEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    QImage m_image;
    QPixmap m_scaled; // the image at the widget's size, made once per size
    Icon m_icon = Icon::None;
    int m_maxEnlarge = 1;
    QString m_caption;
    Spinner *m_spinner = nullptr;
    bool m_paintReported = false;
};

// The detail of one file (the view's selected pin): its name, date, size and
// position, where its copies are and whether it is safe, a large preview, its
// tags with suggestions and its title. Steps through the list it was opened
// from; opens, deletes and places the file through the window.
class FullImagePanel : public QWidget
{
    Q_OBJECT
public:
    // The largest picture decoded whole when its format cannot decode at a
    // smaller size (JPEG can); larger ones go through the thumbnail helper.
    static constexpr qint64 kMaxFullDecodePixels = 16'000'000;
    static constexpr int kHelperPreviewSize = 1200;
    static constexpr int kHelperTimeoutMs = 8'000;

    explicit FullImagePanel(Ombrisca &core, QWidget *parent = nullptr);

    // Shows the file (null: none); another file than the one shown replaces
    // what is shown.
    void setPin(const geo::PinRef &pin);
    // Where the thumbnails come from (the loopback server).
    void setThumbnailSource(const QString &baseUrl, const QString &key);
    // Whether a file can be placed on the map here.
    void setGeotagAvailable(bool available);

    geo::FileDetail &detail() { return *m_detail; }
    PreviewView *preview() const { return m_preview; }

Q_SIGNALS:
    void closeRequested();
    void deleteFromPcRequested(const QString &hash, const QString &path, const QString &name);
    void geotagRequested(const geo::PinRef &pin);

protected:
    void keyPressEvent(QKeyEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;
    void showEvent(QShowEvent *event) override;
    void changeEvent(QEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    void refresh();
    void refreshTags();
    void buildPreview();
    void newPreviewRequest();
    void decodePicture(const QString &path);
    void askHelper(const QString &path);
    void elideName();
    // The thumbnail cache's picture of the file; `final`: the disc and its
    // notice when there is none.
    void showCachedThumbnail(bool final);
    // The thumbnail through the program's server, which makes one when it
    // has none (videos, PDFs); the icon meanwhile.
    void showServedThumbnail(PreviewView::Icon icon, const QString &caption, PreviewView::Icon overlay);
    void addTypedTag(const QString &text);
    void saveTitle();

    Ombrisca &m_core;
    geo::FileDetail *m_detail = nullptr;
    ThumbnailFetcher *m_thumbs = nullptr;
    QString m_shownHash;
    QStringList m_shownTags;
    QStringList m_shownSuggestions;
    // The preview asked for now; answers for an older one are dropped.
    quint64 m_previewRequest = 0;
    // The same, for the decoding threads to look at.
    std::shared_ptr<std::atomic<quint64>> m_latestRequest = std::make_shared<std::atomic<quint64>>(0);
    QSize m_decodedFor;
    QTimer *m_resizeTimer = nullptr;
    // How the preview waits for a thumbnail: the icon to keep when none
    // comes, and what to lay over it when one does.
    bool m_waitingForThumb = false;
    // The picture itself (not its thumbnail) is shown, decoded from here.
    bool m_pictureShown = false;
    QString m_picturePath;
    PreviewView::Icon m_thumbFallback = PreviewView::Icon::None;
    QString m_thumbCaption;
    PreviewView::Icon m_thumbOverlay = PreviewView::Icon::None;

    QPushButton *m_close = nullptr;
    QLabel *m_name = nullptr;
    QPushButton *m_delete = nullptr;
    QPushButton *m_previous = nullptr;
    QPushButton *m_next = nullptr;
    QLabel *m_facts = nullptr;
    QLabel *m_gps = nullptr;
    QPushButton *m_geotag = nullptr;
    QLabel *m_safetyIcon = nullptr;
    QLabel *m_safety = nullptr;
    QLabel *m_copies = nullptr;
    PreviewView *m_preview = nullptr;
    FlowRow *m_tagRow = nullptr;
    QLineEdit *m_tagInput = nullptr;
    QPushButton *m_tagAdd = nullptr;
    FlowRow *m_suggestions = nullptr;
    QPlainTextEdit *m_title = nullptr;
    QPushButton *m_titleSave = nullptr;
    bool m_geotagAvailable = false;
};

} // namespace ombrisca::ui
