/*
 * Shows the program's questions and notices as Qt dialogs and turns the button pressed into the
 * typed answer that a coroutine returns. The usual path builds a box with messageBox() and
 * addAnswer(), then passes it to askOverMap(), which hides the embedded map, waits, reads the
 * answer and deletes the box. The agreement and the scan mode question wait on their own dialogs
 * and leave the map alone, while the scan errors and the make-safe result are opened without
 * waiting. Questions that overlap share the count in m_openOverMap, so the map comes back only
 * after the last one. Dialogs that are awaited are held in a QPointer, because a window destroyed
 * in the meantime takes its child dialogs with it.
 */
#include "ui/window_prompts.h"

#include <QApplication>
#include <QLabel>
#include <QMessageBox>
#include <QPainter>
#include <QPixmap>
#include <QPolygonF>
#include <QMetaObject>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>
#include <QWidget>

#include <memory>

#include "core/base/i18n.h"
#include "ui/agreement_dialog.h"
#include "ui/dialog_await.h"
#include "ui/scan_mode_dialog.h"

namespace ombrisca::ui {

namespace {

// Orange: something to know about, not a failure of the program. A pulled
// disk shows a plug with its cable cut, other read errors a warning sign.
QPixmap scanErrorIcon(bool disconnected)
{
    // The drawing below uses a 40 by 40 logical grid whatever the screen: at ratio 2 the pixmap
    // holds 80 by 80 real pixels, and setDevicePixelRatio() makes the painter scale the
    // coordinates to match.
    const qreal ratio = qApp ? qApp->devicePixelRatio() : 1.0;
    QPixmap pixmap(QSize(40, 40) * ratio);
    pixmap.setDevicePixelRatio(ratio);
    // A new QPixmap starts with undefined contents, so it has to be cleared before anything is
    // drawn.
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    const QColor orange(0xff, 0xa7, 0x26);
    p.setPen(QPen(orange, 3, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    if (disconnected) {
        p.setBrush(Qt::NoBrush);
        p.drawRoundedRect(QRectF(13, 4, 14, 18), 2, 2);   // the plug
        p.drawLine(QPointF(17, 4), QPointF(17, 9));       // its pins
        p.drawLine(QPointF(23, 4), QPointF(23, 9));
        p.drawLine(QPointF(20, 22), QPointF(20, 27));     // the cable, cut
        p.drawLine(QPointF(20, 32), QPointF(20, 37));
        // The cable stops at y 27 and starts again at y 32; this slanted stroke passes x 20 at y
        // 29.5, the middle of that gap.
        p.drawLine(QPointF(8, 34), QPointF(32, 25));      // the cut
    } else {
        QPolygonF triangle;
        triangle << QPointF(20, 4) << QPointF(37, 35) << QPointF(3, 35);
        p.setBrush(Qt::NoBrush);
        p.drawPolygon(triangle);
        p.drawLine(QPointF(20, 14), QPointF(20, 24));
        // With a round-capped pen 3 wide a single point comes out as a dot, which completes the
        // exclamation mark begun by the line above.
        p.drawPoint(QPointF(20, 30));
    }
    return pixmap;
}

// How a button of a question says what it does.
enum class Look { Plain, RedText, RedBackground };

// The box owns the button it returns. The role lets the platform's style choose where the button
// stands, so the order of the calls need not be the order on screen; answers are told apart by
// pointer, not by position in the box.
QPushButton *addAnswer(QMessageBox *box, const QString &name, const QString &text, QMessageBox::ButtonRole role,
                       Look look = Look::Plain)
{
    QPushButton *button = box->addButton(text, role);
    button->setObjectName(name);
    if (look == Look::RedText)
        button->setStyleSheet(QStringLiteral("QPushButton { color: #ff6666; }"));
    else if (look == Look::RedBackground)
        button->setStyleSheet(QStringLiteral(
            "QPushButton { background: #c62828; color: #ffffff; border: 1px solid #e04848; border-radius: 3px; "
            "padding: 4px 14px; }"
            "QPushButton:hover { background: #d93a3a; }"
            "QPushButton:pressed { background: #a81f1f; }"
            "QPushButton:focus { border-color: #ffffff; }"));
    return button;
}

} // namespace

QCoro::Task<UserPrompts::AgreementAnswer> WindowPrompts::askAgreement()
{
    // A top-level dialog: the window may still be hidden (started at log-on).
    QPointer<AgreementDialog> dialog = new AgreementDialog(nullptr);
    dialog->setObjectName(QStringLiteral("agreement"));
    const int result = co_await DialogFinished(dialog);
    // With no parent, nothing else frees this dialog. If it is already gone the pointer is null
    // and the delete does nothing.
    delete dialog.data();
    // Any other way of leaving the dialog, closing it included, counts as declining.
    if (result == QDialog::Accepted)
        co_return AgreementAnswer::Accepted;
    // Declined: the window closes, and with no tray yet to keep the program
    // alive that ends it.
    if (m_window)
        QMetaObject::invokeMethod(m_window, "close", Qt::QueuedConnection);
    // The close is queued, so it runs from the event loop after this task has already given its
    // answer.
    co_return AgreementAnswer::Declined;
}

QCoro::Task<> WindowPrompts::showScanErrors(ScanErrors report)
{
    auto *box = new QMessageBox(m_window);
    // Nobody awaits this box, so it has to delete itself when closed.
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setObjectName(QStringLiteral("scanErrors"));
    box->setWindowTitle(report.title());
    box->setInformativeText(report.text());
    // The markup makes Qt show this text as rich text, so the title is escaped first; otherwise a
    // "<" or "&" in it would be read as HTML.
    box->setText(QStringLiteral("<b>%1</b>").arg(report.title().toHtmlEscaped()));
    box->setIconPixmap(scanErrorIcon(report.disconnected));
    box->setStandardButtons(QMessageBox::Ok);
    // open() returns at once, so the task completes while the box is still on screen.
    box->open();
    co_return;
}

} // namespace ombrisca::ui

namespace ombrisca::ui {

QCoro::Task<std::optional<bool>> WindowPrompts::askScanMode()
{
    QPointer<ScanModeDialog> dialog = new ScanModeDialog(m_window);
    dialog->setObjectName(QStringLiteral("scanMode"));
    co_await DialogFinished(dialog);
    // The answer has to be read before the dialog is deleted. A dialog destroyed during the wait
    // gives no answer at all, the same as an empty one from the dialog.
    const std::optional<bool> answer = dialog ? dialog->answer() : std::nullopt;
    delete dialog.data();
    co_return answer;
}

QMessageBox *WindowPrompts::messageBox(const QString &name, const QString &title, const QString &text)
{
    auto *box = new QMessageBox(m_window);
    box->setObjectName(name);
    box->setWindowTitle(title);
    // Callers put file names and other outside text in here; as plain text, a name such as
    // "a<b>.jpg" is shown as it is written.
    box->setTextFormat(Qt::PlainText);
    box->setText(text);
    return box;
}

// The number returned is the clicked button's position in `answers`: with {cancel, pcOnly,
// everywhere}, a click on pcOnly gives 1. A button outside the list, or no click, gives -1, so
// notices can pass an empty list and ignore the result.
QCoro::Task<int> WindowPrompts::askOverMap(QPointer<QMessageBox> box, QList<QAbstractButton *> answers)
{
    // The explicit QPointer<QDialog> selects the general overload below. The list is captured by
    // value because it is read only after the box has finished.
    co_return co_await askOverMap(QPointer<QDialog>(box.data()), [answers](QDialog &dialog) {
        return int(answers.indexOf(static_cast<QMessageBox &>(dialog).clickedButton()));
    });
}

QCoro::Task<int> WindowPrompts::askOverMap(QPointer<QDialog> box, std::function<int(QDialog &)> answerOf)
{
    // The prompts belong to the window: once it is gone nothing of them may
    // be touched, only the answer given back.
    const bool hasWindow = m_window != nullptr;
    // These locals live in the coroutine, so windowGone() works even when the members can no
    // longer be read. The QPointer turns null when the window is destroyed, which the raw m_window
    // does not. Prompts built without a window never count as having lost it.
    const QPointer<QWidget> window(m_window);
    const auto windowGone = [&]() { return hasWindow && !window; };
    // The count rises before the wait, so a second question asked while the map is still hiding
    // does not hide it again. Two overlapping questions take it 0, 1, 2 and back 1, 0: only the
    // first step hides and only the last one shows. It is kept even when setMapHidden is not set,
    // so that both ends balance.
    if (m_openOverMap++ == 0 && setMapHidden)
        co_await setMapHidden(true);
    // Hiding can take a while and the window may close during it; the box, the count and the map
    // are then left alone.
    if (windowGone())
        co_return -1;
    co_await DialogFinished(box);
    int answer = -1;
    // A box destroyed while waiting leaves the answer at -1. Otherwise it is read first, since
    // deleting the box takes its buttons along.
    if (box) {
        answer = answerOf(*box);
        delete box.data();
    }
    // An answer already read is still handed back, but the count and the map belong to what has
    // gone.
    if (windowGone())
        co_return answer;
    if (--m_openOverMap == 0 && setMapHidden)
        co_await setMapHidden(false);
    co_return answer;
}

QCoro::Task<> WindowPrompts::showNothingToCopy(qint64 phoneOnly)
{
    QPointer<QMessageBox> box =
        messageBox(QStringLiteral("nothingToCopy"), QStringLiteral("Nessun file da copiare"), nothingToCopyText(phoneOnly));
    box->setIcon(QMessageBox::Information);
    box->setStandardButtons(QMessageBox::Ok);
    // Waits until the notice is closed, so the caller goes on only after it has been read.
    co_await askOverMap(box, {});
}

QCoro::Task<UserPrompts::DeleteAnswer> WindowPrompts::askDeleteSelection(int count)
{
    co_return co_await askDelete(QStringLiteral("deleteSelection"), deleteSelectionText(count));
}

QCoro::Task<UserPrompts::DeleteAnswer> WindowPrompts::askDeleteOne(QString name)
{
    co_return co_await askDelete(QStringLiteral("deleteOne"), deleteOneText(name));
}

QCoro::Task<UserPrompts::DeleteAnswer> WindowPrompts::askDelete(QString boxName, QString text)
{
    QPointer<QMessageBox> box = messageBox(boxName, tr2("Elimina file", "Delete file"), text);
    box->setIcon(QMessageBox::Warning);
    QPushButton *cancel = addAnswer(box, QStringLiteral("cancel"), tr2("Annulla", "Cancel"), QMessageBox::RejectRole);
    QPushButton *pcOnly = addAnswer(box, QStringLiteral("pcOnly"), tr2("Solo PC", "PC only"), QMessageBox::ActionRole,
                                    Look::RedText);
    QPushButton *everywhere = addAnswer(box, QStringLiteral("everywhere"), tr2("Dappertutto", "Everywhere"),
                                        QMessageBox::DestructiveRole, Look::RedBackground);
    // Nothing is deleted by a key pressed without thinking.
    box->setDefaultButton(cancel);
    // Escape and the box's close button both count as a click on Cancel.
    box->setEscapeButton(cancel);
    // The case numbers are positions in this list, so the two must change together: 0 is Cancel, 1
    // PC only, 2 everywhere.
    switch (co_await askOverMap(box, {cancel, pcOnly, everywhere})) {
    case 1:
        co_return DeleteAnswer::PcOnly;
    case 2:
        co_return DeleteAnswer::Everywhere;
    // Takes in both Cancel and -1, so a question that went away unanswered deletes nothing.
    default:
        co_return DeleteAnswer::Cancel;
    }
}

QCoro::Task<bool> WindowPrompts::askDeleteFromPc(QString name)
{
    QPointer<QMessageBox> box = messageBox(QStringLiteral("deleteFromPc"), tr2("Elimina dal PC", "Delete from PC"),
                                           deleteFromPcText(name));
    box->setIcon(QMessageBox::Warning);
    QPushButton *cancel = addAnswer(box, QStringLiteral("cancel"), tr2("Annulla", "Cancel"), QMessageBox::RejectRole);
    QPushButton *remove = addAnswer(box, QStringLiteral("delete"), tr2("Elimina", "Delete"),
                                    QMessageBox::DestructiveRole, Look::RedBackground);
    box->setDefaultButton(cancel);
    box->setEscapeButton(cancel);
    // Only the delete button is at position 1; Cancel gives 0 and a lost box -1, and both come out
    // as false.
    co_return co_await askOverMap(box, {cancel, remove}) == 1;
}

QCoro::Task<bool> WindowPrompts::askMakeSafe(qint64 candidates, qint64 phoneOnly)
{
    QPointer<QMessageBox> box =
        messageBox(QStringLiteral("makeSafeQuestion"), makeSafeTitle(), makeSafeQuestionText(candidates, phoneOnly));
    box->setIcon(QMessageBox::Question);
    QPushButton *cancel = addAnswer(box, QStringLiteral("cancel"), tr2("Annulla", "Cancel"), QMessageBox::RejectRole);
    QPushButton *proceed = addAnswer(box, QStringLiteral("proceed"), tr2("Procedi", "Proceed"), QMessageBox::AcceptRole);
    // Unlike the delete questions, Enter here goes ahead, while Escape still cancels.
    box->setDefaultButton(proceed);
    box->setEscapeButton(cancel);
    co_return co_await askOverMap(box, {cancel, proceed}) == 1;
}

QCoro::Task<> WindowPrompts::showFfmpegMissing(QString programFolder)
{
    // The folder is filled in after tr2() has picked the language, so both texts need their own
    // %1.
    QPointer<QMessageBox> box = messageBox(
        QStringLiteral("ffmpegMissing"), QStringLiteral("FFmpeg non trovato"),
        tr2("Le miniature di JPEG e PNG si fanno anche senza FFmpeg: serve solo per i video e le foto HEIC.\n\n"
            "Scarica FFmpeg (ffmpeg.org, o il pacchetto ffmpeg della tua distribuzione), copia il programma ffmpeg "
            "nella cartella di Ombrisca:\n%1\n\npoi riavvia Ombrisca.",
            "JPEG and PNG thumbnails are made without FFmpeg too: it is needed only for videos and HEIC photos.\n\n"
            "Get FFmpeg (ffmpeg.org, or your distribution's ffmpeg package), copy the ffmpeg program into "
            "Ombrisca's folder:\n%1\n\nthen restart Ombrisca.")
            .arg(programFolder));
    box->setIcon(QMessageBox::Warning);
    addAnswer(box, QStringLiteral("continue"), QStringLiteral("Continua senza FFmpeg"), QMessageBox::AcceptRole);
    co_await askOverMap(box, {});
}

QCoro::Task<bool> WindowPrompts::askStartThumbnails()
{
    QPointer<QMessageBox> box = messageBox(
        QStringLiteral("pregenQuestion"), tr2("Pre-genera miniature", "Pre-generate thumbnails"),
        tr2("Preparare le miniature richiede tempo e potenza di calcolo, ma poi ogni immagine si vede subito, sul PC "
            "e sul telefono, senza calcolarla di nuovo. È un investimento che si fa una volta; si può ripetere quando "
            "si vuole per completare o rifare le miniature mancanti.\n\n"
            "Tempi indicativi: qualche migliaio di foto, alcune decine di minuti; 50.000 o più, alcune ore.\n\n"
            "Meglio avviarla quando il PC è inattivo, in un luogo ben aerato. Si può interrompere in qualsiasi momento "
            "e riprendere più tardi.",
            "Making thumbnails takes time and computing power, but then every image shows at once, on the PC and on "
            "the phone, without computing it again. It is a one-off investment; it can be run again whenever you "
            "like to fill in or remake missing thumbnails.\n\n"
            "Rough times: a few thousand photos, some tens of minutes; 50,000 or more, some hours.\n\n"
            "Best run while the PC is idle, in a well-ventilated place. It can be stopped at any time and resumed "
            "later."));
    box->setIcon(QMessageBox::Question);
    QPushButton *cancel = addAnswer(box, QStringLiteral("cancel"), tr2("Annulla", "Cancel"), QMessageBox::RejectRole);
    QPushButton *start = addAnswer(box, QStringLiteral("start"), tr2("Avvia", "Start"), QMessageBox::AcceptRole);
    box->setDefaultButton(start);
    box->setEscapeButton(cancel);
    co_return co_await askOverMap(box, {cancel, start}) == 1;
}

QCoro::Task<> WindowPrompts::showNothingToVerify()
{
    QPointer<QMessageBox> box = messageBox(QStringLiteral("nothingToVerify"), makeSafeTitle(),
                                           QStringLiteral("Nessun file da verificare in questo momento."));
    box->setIcon(QMessageBox::Information);
    addAnswer(box, QStringLiteral("ok"), QStringLiteral("OK"), QMessageBox::AcceptRole);
    co_await askOverMap(box, {});
}

QCoro::Task<> WindowPrompts::showMakeSafeResult(QString text)
{
    // Only tells: the procedure ends (and the view is brought up to date)
    // while the message is still being read.
    auto *box = messageBox(QStringLiteral("makeSafeResult"),
                           tr2("Messa al sicuro completata", "Backup completed"), text);
    // As with the scan errors, no one waits for this box or deletes it, and the map is not hidden
    // for it.
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setIcon(QMessageBox::Information);
    addAnswer(box, QStringLiteral("ok"), QStringLiteral("OK"), QMessageBox::AcceptRole);
    box->open();
    co_return;
}

QCoro::Task<UserPrompts::GeotagExtensionAnswer> WindowPrompts::askGeotagExtension(GeotagExtension extension)
{
    // The choices one under the other, in their order: a folder's name can
    // be long.
    QPointer<QDialog> dialog = new QDialog(m_window);
    dialog->setObjectName(QStringLiteral("geotagExtension"));
    dialog->setWindowTitle(extension.title());
    auto *layout = new QVBoxLayout(dialog);
    auto *text = new QLabel(extension.text(), dialog);
    text->setObjectName(QStringLiteral("geotagExtensionText"));
    text->setTextFormat(Qt::PlainText);
    text->setWordWrap(true);
    layout->addWidget(text);
    // Kept in the order shown; a button's index here is also what its click reports.
    QList<std::pair<GeotagExtensionAnswer, QPushButton *>> choices;
    const auto choice = [&](GeotagExtensionAnswer answer, const QString &name, const QString &label) {
        auto *button = new QPushButton(label, dialog);
        button->setObjectName(name);
        layout->addWidget(button);
        // Taken before the append, so it is the place this button is about to get.
        const int index = int(choices.size());
        // The result is shifted by one because 0 is QDialog::Rejected, which closing the dialog
        // also gives. With no folder choice but a day one, the day button has index 1 and finishes
        // with 2, which is read back as 1.
        QObject::connect(button, &QPushButton::clicked, dialog, [d = dialog.data(), index]() { d->done(index + 1); });
        choices.append({answer, button});
    };
    choice(GeotagExtensionAnswer::ThisOnly, QStringLiteral("thisOnly"), GeotagExtension::thisOnlyText());
    // A wider choice is offered only when it would reach at least one more item by its count, so
    // the indexes of later buttons depend on which ones are present.
    if (extension.folderCount > 0)
        choice(GeotagExtensionAnswer::Folder, QStringLiteral("folder"), extension.folderText());
    if (extension.dayCount > 0)
        choice(GeotagExtensionAnswer::Day, QStringLiteral("day"), extension.dayText());
    // The list is never empty here, as the first choice is added unconditionally.
    choices.first().second->setDefault(true);
    const int chosen = co_await askOverMap(dialog, [](QDialog &d) { return d.result() - 1; });
    // A dialog closed or destroyed without a choice gives -1 and falls back to the narrowest
    // answer.
    if (chosen < 0 || chosen >= choices.size())
        co_return GeotagExtensionAnswer::ThisOnly;
    co_return choices.at(chosen).first;
}

} // namespace ombrisca::ui
