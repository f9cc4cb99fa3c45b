#pragma once

#include <QAbstractTableModel>
#include <QList>
#include <QWidget>

#include <optional>

#include "core/catalogue/at_risk.h"
#include "core/geo/photo_pin.h"

class QLabel;
class QPushButton;
class QTableView;

namespace ombrisca::ui {

class ThumbnailFetcher;

// A file size as the at-risk view lists it: "512 B" up to 1024 bytes,
// whole kilobytes up to a mebibyte ("12 KB"), then megabytes with one
// decimal ("3.4 MB"); units of 1024.
QString atRiskSizeText(qint64 bytes);
// "YYYY-MM-DD HH:MM" in local time; "" when there is no date.
QString atRiskDateText(std::optional<qint64> createdAtMs, geo::LocalClock &clock);

// The rows of the at-risk view. Every cell is worked out when it is drawn,
// so a list of tens of thousands costs nothing until scrolled to.
class AtRiskModel : public QAbstractTableModel
{
    Q_OBJECT
public:
    enum Column { Name, Modified, Size, Remove, ColumnCount };
    // Under the name: where the file stands ("solo dispositivo", or
    // "salvato — da copiare su backup" when no working copy's path is
    // known), and the colour it is written in.
    enum Role { SecondLineRole = Qt::UserRole + 1, SecondLineColourRole };

    explicit AtRiskModel(ThumbnailFetcher *thumbs, QObject *parent = nullptr);

    void setEntries(const QList<catalogue::AtRiskEntry> &entries);
    const QList<catalogue::AtRiskEntry> &entries() const { return m_entries; }
    // The texts of the headers and tooltips follow the language.
    void retranslate();

    int rowCount(const QModelIndex &parent = {}) const override;
    int columnCount(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

    static QString phoneOnlyText();
    static QString removeText();
    static QString secondLine(const catalogue::AtRiskEntry &entry);

private:
    void thumbnailReady(const QString &hash);

    QList<catalogue::AtRiskEntry> m_entries;
    ThumbnailFetcher *m_thumbs;
    QPixmap m_placeholder;
    QPixmap m_docPlaceholder;
    QPixmap m_cloud;
    QPixmap m_warning;
    mutable geo::LocalClock m_clock;
    // Which row shows which file, made when the first thumbnail comes.
    mutable QHash<QString, int> m_rowOf;
};

// The side panel's at-risk view: the files not yet on a backup disk, with
// the way back to the normal view and the make-safe procedure. A click on a
// file opens its detail; a file known only from a phone can be removed from
// the catalogue.
class AtRiskPanel : public QWidget
{
    Q_OBJECT
public:
    explicit AtRiskPanel(QWidget *parent = nullptr);

    // Shows these rows; the same list again is not redrawn.
    void setEntries(const QList<catalogue::AtRiskEntry> &entries);
    // Where the thumbnails come from (the loopback server and its key).
    void setThumbnailSource(const QString &baseUrl, const QString &key);
    void retranslate();

    QTableView *table() const { return m_table; }
    AtRiskModel *model() const { return m_model; }

Q_SIGNALS:
    void backRequested();
    void makeSafeRequested();
    void entryActivated(const catalogue::AtRiskEntry &entry);
    void removeRequested(const QString &hash);

private:
    void onClicked(const QModelIndex &index);

    ThumbnailFetcher *m_thumbs = nullptr;
    AtRiskModel *m_model = nullptr;
    QPushButton *m_back = nullptr;
    QLabel *m_count = nullptr;
    QPushButton *m_makeSafe = nullptr;
    QTableView *m_table = nullptr;
    QString m_shownLanguage;
};

} // namespace ombrisca::ui
