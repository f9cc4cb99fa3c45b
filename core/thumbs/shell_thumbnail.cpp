/*
 * Turns pictures and PDFs into thumbnails by talking to helper processes over their standard input
 * and output. ShellThumbnail chooses the route by extension, and a Channel owns one long-lived
 * process, starts it on the first request and matches reply lines to waiting requests by
 * destination. Coroutines wait on latches, which are fired by a reply, a timeout or the end of the
 * process. forgetHelper is the single way a helper is dropped, and it answers whoever still waits,
 * so a later request can start afresh.
 */
#include "core/thumbs/shell_thumbnail.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QPointer>
#include <QProcess>
#include <QTimer>

#include <vector>

#include "core/base/async.h"
#include "core/base/log_service.h"
#include "core/media/external_tool.h"
#include "core/platform/platform.h"

namespace ombrisca::thumbs {

namespace {

QString fileNameOf(const QString &path)
{
    return QFileInfo(path).fileName();
}

// A start under way: later callers wait for it instead of starting another.
struct StartState
{
    // Each latch lives in the frame of a suspended ensureStarted call; the pointer is good because
    // that frame stays until its latch is fired.
    std::vector<async::Latch *> waiters;
};

} // namespace

// One long-lived helper process and the requests waiting for its reply
// lines. `tag` ("" or "PDF ") tells the two helpers apart in the log.
class ShellThumbnail::Channel : public QObject
{
public:
    Channel(QString program, QStringList arguments, int timeoutMs, QString tag)
        : m_program(std::move(program)), m_arguments(std::move(arguments)), m_timeoutMs(timeoutMs),
          m_tag(std::move(tag))
    {
    }
    // Answers the waiting requests as well as ending the process; otherwise their coroutines would
    // stay suspended.
    ~Channel() override { forgetHelper(); }

    bool running() const { return m_process && m_process->state() == QProcess::Running; }
    QCoro::Task<bool> request(QString source, QString destination, int size);

private:
    // Lives in the frame of request(), while m_pending holds a bare pointer to it. Whoever answers
    // must take the entry out of the hash first, since the frame may end soon after.
    struct Pending
    {
        async::Latch answered;
        bool ok = false;
    };
    QCoro::Task<bool> ensureStarted();
    void readReplies();
    void forgetHelper();
    void log(const QString &message) const { LogService::write(QStringLiteral("[ShellThumbnail] ") + message); }

    QString m_program;
    QStringList m_arguments;
    int m_timeoutMs;
    QString m_tag;
    QProcess *m_process = nullptr;
    // Output after the last newline, kept until the rest of that reply arrives.
    QByteArray m_partialLine;
    QHash<QString, Pending *> m_pending;
    // Set only while a start is under way; ensureStarted joins it when it is there.
    std::shared_ptr<StartState> m_start;
};

// Detaches the process before killing it, so its finished signal cannot lead back in here. The
// wait is limited to one second because it blocks the event loop. The process is deleted later, as
// this may be running inside one of its own signals.
void ShellThumbnail::Channel::forgetHelper()
{
    if (m_process) {
        QProcess *process = std::exchange(m_process, nullptr);
        process->disconnect(this);
        if (process->state() != QProcess::NotRunning) {
            process->kill();
            process->waitForFinished(1000);
        }
        process->deleteLater();
    }
    m_partialLine.clear();
    // Nobody will answer them now.
    const auto pending = std::exchange(m_pending, {});
    for (Pending *request : pending) {
        request->ok = false;
        request->answered.fire();
    }
}

QCoro::Task<bool> ShellThumbnail::Channel::ensureStarted()
{
    if (running())
        co_return true;
    // A latch resumes its waiter from the event loop, whatever became of
    // this channel meanwhile (the program closing): look before going on.
    const QPointer<Channel> self(this);
    if (m_start) {
        // A burst of first requests starts one helper.
        async::Latch started;
        const auto start = m_start;
        start->waiters.push_back(&started);
        co_await started;
        // The start's outcome is not handed over: each waiter looks at the process itself, which
        // may have ended again by now.
        co_return self && running();
    }
    m_start = std::make_shared<StartState>();
    const auto start = m_start;

    auto *process = new QProcess(this);
    m_process = process;
    connect(process, &QProcess::readyReadStandardOutput, this, &Channel::readReplies);
    connect(process, &QProcess::readyReadStandardError, this, [this, process]() {
        for (const QByteArray &line : process->readAllStandardError().split('\n')) {
            if (!line.trimmed().isEmpty())
                log(QStringLiteral("%1helper: %2").arg(m_tag, QString::fromUtf8(line.trimmed())));
        }
    });
    connect(process, &QProcess::finished, this, [this, process]() {
        if (m_process == process)
            forgetHelper();
    });
    async::Latch ready;
    // The waiters go on from the event loop, never from inside the process's
    // own signal: one of them may end this service (a closing program), and
    // the process's code would run on after it is gone. Queued on `this`,
    // the call is dropped when the service is gone first.
    const auto fireLater = [this, &ready]() {
        QMetaObject::invokeMethod(this, [&ready]() { ready.fire(); }, Qt::QueuedConnection);
    };
    auto onStarted = connect(process, &QProcess::started, this, fireLater);
    // Crashes and write errors also arrive here and are left to the finished signal. After
    // FailedToStart neither started nor finished follows, so this handler has to release the
    // latch.
    auto onFailed = connect(process, &QProcess::errorOccurred, this, [this, process, fireLater](QProcess::ProcessError error) {
        if (error != QProcess::FailedToStart)
            return;
        log(QStringLiteral("avvio %1helper fallito: %2").arg(m_tag, process->errorString()));
        if (m_process == process)
            forgetHelper();
        fireLater();
    });
    process->start(m_program, m_arguments);
    co_await ready;
    if (!self)
        co_return false;
    // Both handlers refer to `ready`, which dies with this coroutine's frame.
    disconnect(onStarted);
    disconnect(onFailed);

    // The start is cleared before its waiters are released, so a request made after a failed start
    // tries again instead of joining a finished one.
    if (m_start == start)
        m_start.reset();
    for (async::Latch *waiter : start->waiters)
        waiter->fire();
    co_return running();
}

// Sends one line, for example "a.png", "b.jpg" and 256 separated by tabs, and waits for the reply
// that names "b.jpg". False covers a helper that did not start or died, a destination already
// waited for, a timeout and a reply other than OK.
QCoro::Task<bool> ShellThumbnail::Channel::request(QString source, QString destination, int size)
{
    const QPointer<Channel> self(this);
    if (!co_await ensureStarted() || !self)
        co_return false;
    if (m_pending.contains(destination)) {
        // Replies are matched by destination: a second request for the same
        // one would take the first one's answer.
        co_return false;
    }
    Pending request;
    m_pending.insert(destination, &request);
    const QByteArray line = source.toUtf8() + '\t' + destination.toUtf8() + '\t' + QByteArray::number(size) + '\n';
    // A short write means the line cannot be relied on to have reached the helper whole. The
    // process is dropped, since a broken line could also spoil the request after it.
    if (m_process->write(line) != line.size()) {
        m_pending.remove(destination);
        forgetHelper();
        co_return false;
    }

    QTimer timeout;
    timeout.setSingleShot(true);
    bool timedOut = false;
    connect(&timeout, &QTimer::timeout, this, [&]() {
        // The reply may have been read already while this coroutine has yet to resume and stop the
        // timer. Comparing the pointer also tells this request from a later one for the same
        // destination.
        if (m_pending.value(destination) != &request)
            return;
        timedOut = true;
        log(QStringLiteral("%1TIMEOUT %2 — riavvio helper").arg(m_tag, fileNameOf(destination)));
        m_pending.remove(destination);
        request.answered.fire();
        // Killed and forgotten: whatever else waits is answered now, and
        // the next request starts a new helper.
        forgetHelper();
    });
    // The time runs from the write, so it includes waiting behind requests sent earlier on the
    // same pipe.
    timeout.start(m_timeoutMs);
    co_await request.answered;
    timeout.stop();
    co_return request.ok && !timedOut;
}

// Output arrives in pieces of any length. If "OK", a tab, "a.jpg", a newline and "FA" come in,
// a.jpg is answered and "FA" waits for the next piece.
void ShellThumbnail::Channel::readReplies()
{
    if (!m_process)
        return;
    m_partialLine += m_process->readAllStandardOutput();
    qsizetype end;
    while ((end = m_partialLine.indexOf('\n')) >= 0) {
        QByteArray line = m_partialLine.left(end);
        m_partialLine.remove(0, end + 1);
        if (line.endsWith('\r'))
            line.chop(1);
        const QList<QByteArray> fields = line.split('\t');
        if (fields.size() < 2)
            continue;
        const QString destination = QString::fromUtf8(fields.at(1));
        if (fields.at(0) == "FAIL" && fields.size() >= 3)
            log(QStringLiteral("%1FAIL: %2 path=%3").arg(m_tag, QString::fromUtf8(fields.at(2)), fileNameOf(destination)));
        // Taking the entry out means a repeated reply for the same destination finds nobody and is
        // passed over.
        Pending *request = m_pending.take(destination);
        if (!request)
            continue;
        request->ok = fields.at(0) == "OK";
        request->answered.fire();
    }
}

ShellThumbnail::Options ShellThumbnail::defaultOptions()
{
    const QDir dir(QCoreApplication::applicationDirPath());
    return {dir.filePath(QStringLiteral("ombrisca-thumb")), dir.filePath(QStringLiteral("ombrisca-pdf")), 15'000,
            true};
}

// Starts no process; each channel does so on its first request. m_options is declared before the
// channels, so it is already filled when they read it.
ShellThumbnail::ShellThumbnail(Options options, QObject *parent)
    : QObject(parent), m_options(std::move(options)),
      m_pictures(std::make_unique<Channel>(m_options.helperPath, QStringList(), m_options.timeoutMs, QString()))
{
    if (m_options.pdfHelperServes)
        m_pdfs = std::make_unique<Channel>(m_options.pdfHelperPath, QStringList{QStringLiteral("--serve")},
                                           m_options.timeoutMs, QStringLiteral("PDF "));
}

// Defined here because unique_ptr needs the complete Channel type to delete it.
ShellThumbnail::~ShellThumbnail() = default;

bool ShellThumbnail::helperRunning() const
{
    return m_pictures->running();
}

bool ShellThumbnail::pdfHelperRunning() const
{
    return m_pdfs && m_pdfs->running();
}

// One process per PDF. Exit code 0 is not taken as enough: the destination must exist too.
QCoro::Task<bool> ShellThumbnail::generatePdfOnce(QString source, QString destination, int size)
{
    const media::ToolRun run = co_await media::runTool(
        m_options.pdfHelperPath, {source, destination, QString::number(size)}, m_options.timeoutMs);
    if (!run.started) {
        LogService::write(QStringLiteral("[ShellThumbnail] PDF exception: %1").arg(run.error));
        co_return false;
    }
    if (run.timedOut) {
        LogService::write(QStringLiteral("[ShellThumbnail] PDF TIMEOUT %1").arg(fileNameOf(source)));
        co_return false;
    }
    if (run.exitCode != 0) {
        const QString reason = QString::fromUtf8(run.errorOutput).trimmed();
        if (!reason.isEmpty())
            LogService::write(QStringLiteral("[ShellThumbnail] PDF FAIL: %1 (%2)").arg(reason, fileNameOf(source)));
        co_return false;
    }
    co_return QFileInfo::exists(destination);
}

QCoro::Task<bool> ShellThumbnail::generate(QString source, QString destination, int size)
{
    if (!source.toLower().endsWith(QLatin1String(".pdf")))
        co_return co_await m_pictures->request(source, destination, size);
    // Looked up for each PDF, so a missing helper gives a clear log line instead of a failed
    // start.
    if (!QFileInfo(m_options.pdfHelperPath).isFile()) {
        LogService::write(QStringLiteral("[ShellThumbnail] ombrisca-pdf non trovato: %1").arg(m_options.pdfHelperPath));
        co_return false;
    }
    if (m_pdfs)
        co_return co_await m_pdfs->request(source, destination, size);
    co_return co_await generatePdfOnce(source, destination, size);
}

QCoro::Task<std::optional<QByteArray>> ShellThumbnail::generateBytes(QString source, int size)
{
    // The number is taken before the first await, so calls running side by side write to different
    // files.
    const int n = m_tempCounter++;
    const QString destination =
        QDir(platform::current().tempDir()).filePath(QStringLiteral("ombrisca_wic_%1.jpg").arg(n));
    if (!co_await generate(source, destination, size))
        co_return std::nullopt;
    QFile file(destination);
    if (!file.open(QIODevice::ReadOnly))
        co_return std::nullopt;
    QByteArray bytes = file.readAll();
    file.close();
    // A temporary file that cannot be deleted makes the call fail, even though its bytes were
    // read.
    if (!file.remove())
        co_return std::nullopt;
    co_return bytes;
}

} // namespace ombrisca::thumbs
