#pragma once

#include <QByteArray>
#include <QHash>
#include <QObject>
#include <QString>

#include <qcoro/qcorotask.h>

#include <memory>
#include <optional>

class QProcess;

namespace ombrisca::thumbs {

// Pictures to JPEG thumbnails through one long-lived helper process
// ("ombrisca-thumb", beside the program), shared by every caller: one request
// line each way, pipelined, replies matched by destination path. PDFs go to
// the PDF helper ("ombrisca-pdf") one run each. A helper that does not answer
// in time is killed; the next request starts a new one, and a helper that
// ends answers every waiting request with no result. Main thread only.
class ShellThumbnail : public QObject
{
    Q_OBJECT
public:
    struct Options
    {
        QString helperPath;    // the long-lived picture helper
        QString pdfHelperPath; // the PDF helper, single-file mode
        int timeoutMs = 15'000;
    };
    // Both helpers beside the program's own executable, 15 seconds.
    static Options defaultOptions();

    explicit ShellThumbnail(Options options = defaultOptions(), QObject *parent = nullptr);
    ~ShellThumbnail() override;

    // Writes a JPEG `size` pixels wide at `destination`; true when written.
    QCoro::Task<bool> generate(QString source, QString destination, int size);
    // The same through a temporary file, returning its bytes.
    QCoro::Task<std::optional<QByteArray>> generateBytes(QString source, int size);

    // Whether a helper process is running now (tests).
    bool helperRunning() const;
    const Options &options() const { return m_options; }

private:
    struct Pending;
    QCoro::Task<bool> ensureStarted();
    QCoro::Task<bool> generateImage(QString source, QString destination, int size);
    QCoro::Task<bool> generatePdf(QString source, QString destination, int size);
    void readReplies();
    void forgetHelper();

    Options m_options;
    QProcess *m_process = nullptr;
    QByteArray m_partialLine;
    QHash<QString, Pending *> m_pending;
    std::shared_ptr<struct StartState> m_start;
    int m_tempCounter = 0;
};

} // namespace ombrisca::thumbs
