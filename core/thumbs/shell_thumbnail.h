#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>

#include <qcoro/qcorotask.h>

#include <memory>
#include <optional>

namespace ombrisca::thumbs {

// Pictures to JPEG thumbnails through one long-lived helper process
// ("ombrisca-thumb", beside the program), shared by every caller: one request
// line each way, pipelined, replies matched by destination path. PDFs go to
// the PDF helper ("ombrisca-pdf"), a second long-lived process speaking the
// same protocol (its --serve mode), or one run each for a helper without
// that mode. A helper that does not answer in time is killed; the next
// request starts a new one, and a helper that ends answers every waiting
// request with no result. Main thread only.
class ShellThumbnail : public QObject
{
    Q_OBJECT
public:
    struct Options
    {
        QString helperPath;    // the long-lived picture helper
        QString pdfHelperPath; // the PDF helper
        int timeoutMs = 15'000;
        // The PDF helper stays running (--serve) instead of one run per PDF.
        bool pdfHelperServes = false;
    };
    // Both helpers beside the program's own executable, the PDF one kept
    // running, 15 seconds.
    static Options defaultOptions();

    explicit ShellThumbnail(Options options = defaultOptions(), QObject *parent = nullptr);
    ~ShellThumbnail() override;

    // Writes a JPEG `size` pixels wide at `destination`; true when written.
    QCoro::Task<bool> generate(QString source, QString destination, int size);
    // The same through a temporary file, returning its bytes.
    QCoro::Task<std::optional<QByteArray>> generateBytes(QString source, int size);

    // Whether the picture helper, or the long-lived PDF helper, is running
    // now (tests).
    bool helperRunning() const;
    bool pdfHelperRunning() const;
    const Options &options() const { return m_options; }

private:
    class Channel;
    QCoro::Task<bool> generatePdfOnce(QString source, QString destination, int size);

    Options m_options;
    std::unique_ptr<Channel> m_pictures;
    std::unique_ptr<Channel> m_pdfs; // only when the PDF helper serves
    int m_tempCounter = 0;
};

} // namespace ombrisca::thumbs
