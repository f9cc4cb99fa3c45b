#pragma once

#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>

#include <qcoro/qcorotask.h>

#include "core/geo/file_detail_queries.h"
#include "core/geo/geo_context.h"
#include "core/geo/photo_pin.h"

namespace ombrisca::geo {

class PinLoader;

// ---- Texts of the detail (pure) ---------------------------------------------

// "850 KB" below a MiB (no decimals), "3.4 MB" below a GiB, else "1.2 GB".
QString detailSizeText(double bytes);
// The date (YYYY-MM-DD HH:MM) and the size, each when known, "  ·  " between.
QString detailFactsText(const PhotoPin &pin);
// "GPS: 45.4642, 9.1900"; "" for a file without a position.
QString detailGpsText(const PhotoPin &pin);

using CopyRow = file_detail_queries::CopyRow;

// The copies worth a line: none that is missing, those with a path first,
// one per volume (or per device, for copies on no volume).
QList<CopyRow> listedCopies(const QList<CopyRow> &rows);
// The copy's folder as the user knows it: relative to its volume's scan
// folder, without the file name; a phone's copy shows its camera folder.
QString copyFolderText(const CopyRow &copy, const QString &mediaType);
// "Backup disk  Trip/Day1".
QString copyLineText(const CopyRow &copy, const QString &mediaType);

// Whether the file is safe and how many places hold it, from the listed
// copies once they are known, from the pin until then.
struct SafetyLine
{
    enum class Icon { Safe, Cloud, Warning };
    QString text;
    Icon icon = Icon::Warning;
};
SafetyLine safetyLine(const PhotoPin &pin, const QList<CopyRow> &listed);

// Up to `max` names of `allNames` that the file does not have and that
// contain `typed` (ignoring case); all of them while nothing is typed.
QStringList tagSuggestions(const QStringList &allNames, const QStringList &tags, const QString &typed,
                           int max = 12);

// What the large preview of a file is, by its name.
enum class PreviewKind { Image, Video, Pdf, Audio, File };
PreviewKind previewKindOf(const QString &name);

// Where the detail stands in the list it steps through.
struct BrowsePosition
{
    PinList list;
    qsizetype index = -1; // -1: the file is not in it
    bool hasPrevious() const { return index > 0; }
    bool hasNext() const { return list && index >= 0 && index < list->size() - 1; }
};

// ---- The detail of one file -----------------------------------------------

// The file whose detail is open (the view's selected pin): its copies, tags
// and title as the detail shows them, and what the detail does to them.
// Stepping to another file replaces what is shown; answers that come back
// for a file no longer shown are dropped. Main thread only.
class FileDetail : public QObject
{
    Q_OBJECT
public:
    FileDetail(GeoContext context, PinLoader &pins, QObject *parent = nullptr);

    // Shows this file (null: none). The same file again (a reload's newer
    // pin) keeps what is shown; another one takes its tags and title from
    // the pin and loads its copies.
    void show(const PinRef &pin);
    const PinRef &pin() const { return m_pin; }

    const QStringList &tags() const { return m_tags; }
    const QString &description() const { return m_description; }
    // The listed copies, empty until loaded.
    const QList<CopyRow> &copies() const { return m_copies; }
    bool copiesLoaded() const { return m_copiesLoaded; }
    SafetyLine safety() const;
    QStringList copyLines() const;
    const QStringList &allTagNames() const { return m_allTagNames; }
    QStringList suggestions(const QString &typed) const { return tagSuggestions(m_allTagNames, m_tags, typed); }

    // The at-risk list the detail was opened from, else the side panel's
    // list when it holds the file, else the recent files.
    BrowsePosition browse() const;
    // Step to the neighbour in that list; false when there is none.
    bool showPrevious();
    bool showNext();

    // The typed (or suggested) tag, trimmed; false when it is empty, the file
    // has it already, or it could not be written (nothing changes then).
    QCoro::Task<bool> addTag(QString text);
    QCoro::Task<bool> removeTag(QString tag);
    // The title, trimmed (empty clears it).
    QCoro::Task<bool> saveDescription(QString text);
    // Opens the newest copy found on a connected disk with the desktop's
    // application for it; a notice when none is there.
    QCoro::Task<> openFile();

    // Tests wait for the copies.
    QCoro::Task<> loadCopies();

Q_SIGNALS:
    // What is shown changed (copies, tags, title, suggestions).
    void changed();
    // A tag was given to the file shown (the input that held it empties).
    void tagAdded(const QString &tag);
    void shortMessage(const QString &text, int ms);

private:
    QCoro::Task<> loadAllTagNames();
    bool step(int by);
    // Runs a write; a failure is logged and leaves everything as it was.
    template<typename F>
    QCoro::Task<bool> write(QString what, F f);

    GeoContext m_ctx;
    PinLoader &m_pins;
    PinRef m_pin;
    QStringList m_tags;
    QString m_description;
    QList<CopyRow> m_copies;
    bool m_copiesLoaded = false;
    QStringList m_allTagNames;
    // Counts the files shown, so that a late answer finds out it is stale.
    quint64 m_generation = 0;
};

} // namespace ombrisca::geo
