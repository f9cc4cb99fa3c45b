#include "ui/window_prompts.h"

#include <QApplication>
#include <QMessageBox>
#include <QPainter>
#include <QPixmap>
#include <QPolygonF>
#include <QMetaObject>
#include <QPointer>
#include <QWidget>

#include <memory>

#include "ui/agreement_dialog.h"
#include "ui/dialog_await.h"
#include "ui/scan_mode_dialog.h"

namespace ombrisca::ui {

namespace {

// Orange: something to know about, not a failure of the program. A pulled
// disk shows a plug with its cable cut, other read errors a warning sign.
QPixmap scanErrorIcon(bool disconnected)
{
    const qreal ratio = qApp ? qApp->devicePixelRatio() : 1.0;
    QPixmap pixmap(QSize(40, 40) * ratio);
    pixmap.setDevicePixelRatio(ratio);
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
        p.drawLine(QPointF(8, 34), QPointF(32, 25));      // the cut
    } else {
        QPolygonF triangle;
        triangle << QPointF(20, 4) << QPointF(37, 35) << QPointF(3, 35);
        p.setBrush(Qt::NoBrush);
        p.drawPolygon(triangle);
        p.drawLine(QPointF(20, 14), QPointF(20, 24));
        p.drawPoint(QPointF(20, 30));
    }
    return pixmap;
}

} // namespace

QCoro::Task<UserPrompts::AgreementAnswer> WindowPrompts::askAgreement()
{
    // A top-level dialog: the window may still be hidden (started at log-on).
    QPointer<AgreementDialog> dialog = new AgreementDialog(nullptr);
    dialog->setObjectName(QStringLiteral("agreement"));
    const int result = co_await DialogFinished(dialog);
    delete dialog.data();
    if (result == QDialog::Accepted)
        co_return AgreementAnswer::Accepted;
    // Declined: the window closes, and with no tray yet to keep the program
    // alive that ends it.
    if (m_window)
        QMetaObject::invokeMethod(m_window, "close", Qt::QueuedConnection);
    co_return AgreementAnswer::Declined;
}

QCoro::Task<> WindowPrompts::showScanErrors(ScanErrors report)
{
    auto *box = new QMessageBox(m_window);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setObjectName(QStringLiteral("scanErrors"));
    box->setWindowTitle(report.title());
    box->setInformativeText(report.text());
    box->setText(QStringLiteral("<b>%1</b>").arg(report.title().toHtmlEscaped()));
    box->setIconPixmap(scanErrorIcon(report.disconnected));
    box->setStandardButtons(QMessageBox::Ok);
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
    const std::optional<bool> answer = dialog ? dialog->answer() : std::nullopt;
    delete dialog.data();
    co_return answer;
}

QCoro::Task<> WindowPrompts::showNothingToCopy(qint64 phoneOnly)
{
    QPointer<QMessageBox> box = new QMessageBox(m_window);
    box->setObjectName(QStringLiteral("nothingToCopy"));
    box->setWindowTitle(QStringLiteral("Nessun file da copiare"));
    box->setText(nothingToCopyText(phoneOnly));
    box->setStandardButtons(QMessageBox::Ok);
    co_await DialogFinished(box);
    delete box.data();
}

} // namespace ombrisca::ui
