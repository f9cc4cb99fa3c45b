#include "core/base/log_service.h"

#include <QByteArray>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QStringList>
#include <QtGlobal>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>

#if __has_include(<execinfo.h>)
#include <cxxabi.h>
#include <execinfo.h>
#define OMBRISCA_HAVE_BACKTRACE 1
#endif

namespace ombrisca {

namespace {

const QString kLogName = QStringLiteral("ombrisca.log");
const QString kOldLogName = QStringLiteral("ombrisca.old.log");

// A line (or a toolkit message with its trace) that keeps coming is written
// once and then counted; the count reaches the log as "… (×N)" when another
// entry comes, when the log is read, at exit, or a minute after the last
// line written so that a flood that goes on still shows.
constexpr qint64 kRepeatReportMs = 60'000;

struct State
{
    std::mutex mutex;
    bool started = false;
    std::unique_ptr<QFile> file; // set only once the banner is written
    QString path;

    QString lastEntry;      // the first line of the last entry written
    bool hasLastEntry = false;
    int repeats = 0;        // how many times it came again, not yet written
    qint64 lastWriteMs = 0; // when a line last reached the file
};

// The throttled kinds: when each last reached the log, and how many lines
// were left out since.
struct Throttle
{
    qint64 lastMs = 0;
    int leftOut = 0;
};

std::mutex &throttleMutex()
{
    static auto *m = new std::mutex;
    return *m;
}

std::unordered_map<std::string, Throttle> &throttles()
{
    static auto *t = new std::unordered_map<std::string, Throttle>;
    return *t;
}

// Never destroyed: a toolkit warning raised while static objects are torn
// down at exit still reaches write(), which must find a live mutex.
State &state()
{
    static State *s = new State;
    return *s;
}

// Set while this thread holds the log's mutex. A diagnostic raised from inside
// a write (by the file layer, say) must not try to take the mutex again.
thread_local bool t_writing = false;

struct WritingGuard
{
    WritingGuard() { t_writing = true; }
    ~WritingGuard() { t_writing = false; }
    WritingGuard(const WritingGuard &) = delete;
    WritingGuard &operator=(const WritingGuard &) = delete;
};

std::atomic<QtMessageHandler> g_previousMessageHandler{nullptr};
std::atomic<std::terminate_handler> g_previousTerminate{nullptr};

[[noreturn]] void fail(const QString &text)
{
    throw std::runtime_error(text.toStdString());
}

#ifdef OMBRISCA_HAVE_BACKTRACE
// backtrace_symbols() gives "object(mangled+0x1f) [0x55d0...]"; readers of the
// log want the C++ name.
QString readableFrame(const char *symbol)
{
    QByteArray frame(symbol);
    const qsizetype open = frame.indexOf('(');
    const qsizetype plus = open < 0 ? -1 : frame.indexOf('+', open);
    if (open < 0 || plus <= open + 1)
        return QString::fromLocal8Bit(frame);
    const QByteArray mangled = frame.mid(open + 1, plus - open - 1);
    int status = 0;
    char *demangled = abi::__cxa_demangle(mangled.constData(), nullptr, nullptr, &status);
    if (status == 0 && demangled)
        frame.replace(open + 1, mangled.size(), demangled);
    std::free(demangled);
    return QString::fromLocal8Bit(frame);
}
#endif

// The calling thread's stack on one line, innermost frame first; `skip`
// leaves out that many frames above the caller.
// Names, device ids and paths come from outside (a phone, a disk): a control
// character in one must not start a fake line of the log or hide what
// follows, so each is written as an escape.
bool breaksTheLine(char16_t c)
{
    return (c < 0x20 && c != u'\t') || c == 0x7f || c == 0x85 || c == 0x2028 || c == 0x2029;
}

QString oneLine(const QString &message)
{
    if (std::none_of(message.cbegin(), message.cend(), [](QChar c) { return breaksTheLine(c.unicode()); }))
        return message;
    QString out;
    out.reserve(message.size() + 16);
    for (const QChar c : message) {
        if (!breaksTheLine(c.unicode()))
            out += c;
        else if (c.unicode() < 0x100)
            out += QStringLiteral("\\x%1").arg(c.unicode(), 2, 16, QLatin1Char('0'));
        else
            out += QStringLiteral("\\u%1").arg(c.unicode(), 4, 16, QLatin1Char('0'));
    }
    return out;
}

QString captureStack(int skip)
{
#ifdef OMBRISCA_HAVE_BACKTRACE
    void *frames[64];
    const int count = backtrace(frames, 64);
    char **symbols = backtrace_symbols(frames, count);
    if (!symbols)
        return QStringLiteral("(non disponibile)");
    QStringList parts;
    for (int i = 1 + skip; i < count; ++i)
        parts << readableFrame(symbols[i]);
    std::free(symbols);
    return parts.join(QStringLiteral(" | "));
#else
    Q_UNUSED(skip);
    return QStringLiteral("(non disponibile)");
#endif
}

void passOn(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    if (QtMessageHandler previous = g_previousMessageHandler.load())
        previous(type, context, message);
}

QByteArray timestamp()
{
    return QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")).toLatin1();
}

// One timestamped line; the caller holds the mutex and has an open file.
void writeLineLocked(State &s, const QString &text)
{
    QByteArray line = timestamp();
    line += "  ";
    line += text.toUtf8();
    line += '\n';
    s.file->write(line);
    s.lastWriteMs = QDateTime::currentMSecsSinceEpoch();
}

void flushRepeatsLocked(State &s)
{
    if (s.repeats == 0 || !s.file)
        return;
    writeLineLocked(s, QStringLiteral("\u2026 (\u00d7%1)").arg(s.repeats));
    s.repeats = 0;
}

// Writes the lines of one entry, or counts the entry when it is the one
// written last. An entry is known by its first line: a toolkit message that
// repeats is the same entry even when the trace after it differs (a loop, a
// timer calling from another place), and one trace of it is enough.
void writeEntry(const QStringList &messages)
{
    try {
        State &s = state();
        std::lock_guard lock(s.mutex);
        if (!s.file)
            return;
        const WritingGuard writing;
        QStringList lines;
        lines.reserve(messages.size());
        for (const QString &message : messages)
            lines << oneLine(message);
        const QString entry = lines.value(0);
        if (s.hasLastEntry && entry == s.lastEntry) {
            ++s.repeats;
            if (QDateTime::currentMSecsSinceEpoch() - s.lastWriteMs >= kRepeatReportMs)
                flushRepeatsLocked(s);
            return;
        }
        flushRepeatsLocked(s);
        for (const QString &line : lines)
            writeLineLocked(s, line);
        s.lastEntry = entry;
        s.hasLastEntry = true;
    } catch (...) {
    }
}

// Where this program's sources were compiled from, as the compiler names
// them: this file's name without its place in the tree. Empty when the
// compiler names files some other way.
QByteArray sourceRoot()
{
    static const QByteArray root = []() {
        const QByteArray self(__FILE__);
        const QByteArray place("core/base/log_service.cpp");
        return self.endsWith(place) ? self.chopped(place.size()) : QByteArray();
    }();
    return root;
}

// Our own code's messages: those of our logging categories, or those whose
// source file (known in builds that record it) lies in our tree. The
// toolkit's release libraries record no file.
bool isOurs(const QMessageLogContext &context)
{
    const QByteArray category(context.category ? context.category : "");
    if (category == "ombrisca" || category.startsWith("ombrisca."))
        return true;
    const QByteArray root = sourceRoot();
    return context.file && !root.isEmpty() && QByteArray(context.file).startsWith(root);
}

// The browser engine's own categories: the page's console when nothing
// handles it, and the engine's context and profile messages.
bool isBrowserEngine(const QMessageLogContext &context)
{
    const QByteArray category(context.category ? context.category : "");
    return category == "js" || category.startsWith("qt.webengine");
}

void messageHandler(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    if (t_writing) {
        passOn(type, context, message);
        return;
    }
    const bool error = type == QtCriticalMsg || type == QtFatalMsg;
    if (!error && isBrowserEngine(context)) {
        if (type == QtWarningMsg)
            passOn(type, context, message);
        return;
    }
    switch (type) {
    case QtDebugMsg:
    case QtInfoMsg:
        LogService::write(message);
        return;
    default:
        // Where an error or a warning of ours came from is worth a trace; a
        // warning of the toolkit itself only says what it says. Then the
        // previous handler reports it (and aborts on a fatal one).
        if (error || isOurs(context))
            writeEntry({QStringLiteral("Qt: ") + message, QStringLiteral("STACK: ") + captureStack(1)});
        else
            writeEntry({QStringLiteral("Qt: ") + message});
        if (type == QtFatalMsg)
            LogService::flushRepeats();
        passOn(type, context, message);
        return;
    }
}

[[noreturn]] void terminateHandler()
{
    static std::atomic<bool> entered{false};
    if (!entered.exchange(true)) {
        if (std::exception_ptr current = std::current_exception()) {
            try {
                std::rethrow_exception(current);
            } catch (const std::exception &error) {
                LogService::writeUncaught(QString::fromUtf8(error.what()));
            } catch (...) {
                LogService::writeUncaught(QStringLiteral("eccezione sconosciuta"));
            }
        }
    }
    if (std::terminate_handler previous = g_previousTerminate.load())
        previous();
    std::abort();
}

// Installing again after a test put its own handler in front keeps that
// handler as the one we pass on to; installing over ourselves changes nothing.
void installHandlers()
{
    // A line still being repeated when the process ends gets its count.
    static const bool flushAtExit = []() { return std::atexit([]() { LogService::flushRepeats(); }) == 0; }();
    Q_UNUSED(flushAtExit);
    const QtMessageHandler previousMessage = qInstallMessageHandler(messageHandler);
    if (previousMessage != messageHandler)
        g_previousMessageHandler.store(previousMessage);
    const std::terminate_handler previousTerminate = std::set_terminate(terminateHandler);
    if (previousTerminate != terminateHandler)
        g_previousTerminate.store(previousTerminate);
}

// Keeps one older generation: only a log strictly larger than the limit moves.
void rotateIfLarge(const QString &logFile, const QString &oldFile)
{
    const QFileInfo info(logFile);
    if (!info.exists() || info.size() <= LogService::kRotateAboveBytes)
        return;
    if (QFile::exists(oldFile) && !QFile::remove(oldFile))
        fail(QStringLiteral("impossibile eliminare %1").arg(oldFile));
    if (!QFile::rename(logFile, oldFile))
        fail(QStringLiteral("impossibile rinominare %1 in %2").arg(logFile, oldFile));
}

void reportInitError(const char *error)
{
    std::fprintf(stderr, "LogService init error: %s\n", error);
    std::fflush(stderr);
}

// Written to a temporary name beside the destination and renamed into place,
// so a full disk leaves the previous copy (or nothing), never a cut one.
void copyReplacing(const QString &source, const QString &destination)
{
    QFile in(source);
    if (!in.open(QIODevice::ReadOnly))
        fail(QStringLiteral("impossibile leggere %1: %2").arg(source, in.errorString()));
    QSaveFile out(destination);
    if (!out.open(QIODevice::WriteOnly))
        fail(QStringLiteral("impossibile scrivere %1: %2").arg(destination, out.errorString()));
    for (;;) {
        const QByteArray chunk = in.read(1 << 20);
        if (in.error() != QFileDevice::NoError)
            fail(QStringLiteral("impossibile leggere %1: %2").arg(source, in.errorString()));
        if (chunk.isEmpty())
            break;
        if (out.write(chunk) != chunk.size())
            fail(QStringLiteral("impossibile scrivere %1: %2").arg(destination, out.errorString()));
    }
    if (!out.commit())
        fail(QStringLiteral("impossibile scrivere %1: %2").arg(destination, out.errorString()));
}

} // namespace

void LogService::init(const std::function<QString()> &folder)
{
    State &s = state();
    {
        std::lock_guard lock(s.mutex);
        if (s.started)
            return;
        s.started = true;
    }
    try {
        const QDir dir(folder());
        const QString logFile = dir.filePath(kLogName);
        rotateIfLarge(logFile, dir.filePath(kOldLogName));

        // Unbuffered: each line reaches the file with its own write, so a crash
        // loses nothing already logged.
        auto file = std::make_unique<QFile>(logFile);
        if (!file->open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Unbuffered))
            fail(QStringLiteral("impossibile aprire %1: %2").arg(logFile, file->errorString()));
        // Paths, names and devices of a private collection: the owner's only.
        file->setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
        const QByteArray banner = "=== Ombrisca avviato "
                                  + bannerTime(std::chrono::system_clock::now()).toUtf8()
                                  + " ===\n";
        if (file->write(banner) != banner.size())
            fail(QStringLiteral("impossibile scrivere %1: %2").arg(logFile, file->errorString()));

        {
            std::lock_guard lock(s.mutex);
            s.file = std::move(file);
            s.path = logFile;
        }
        installHandlers();
    } catch (const std::exception &error) {
        reportInitError(error.what());
    } catch (...) {
        reportInitError("errore sconosciuto");
    }
}

void LogService::write(const QString &message)
{
    writeEntry({message});
}

void LogService::flushRepeats()
{
    try {
        State &s = state();
        std::lock_guard lock(s.mutex);
        const WritingGuard writing;
        flushRepeatsLocked(s);
    } catch (...) {
    }
}

void LogService::writeThrottled(const char *kind, const QString &message)
{
    int leftOut = 0;
    {
        std::lock_guard lock(throttleMutex());
        Throttle &t = throttles()[kind];
        const qint64 now = QDateTime::currentMSecsSinceEpoch();
        if (t.lastMs != 0 && now - t.lastMs < 1000) {
            ++t.leftOut;
            return;
        }
        t.lastMs = now;
        leftOut = std::exchange(t.leftOut, 0);
    }
    write(leftOut == 0 ? message : QStringLiteral("%1 (+%2 simili non scritti)").arg(message, QString::number(leftOut)));
}

std::optional<QString> LogService::logPath()
{
    State &s = state();
    std::lock_guard lock(s.mutex);
    if (!s.file)
        return std::nullopt;
    return s.path;
}

QString LogService::tail()
{
    flushRepeats();
    const std::optional<QString> path = logPath();
    if (!path)
        return {};
    QFile file(*path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    const QByteArray data = file.readAll();
    if (file.error() != QFileDevice::NoError)
        return {};

    // The file's final line feed ends the last line; it does not start an
    // empty one.
    qsizetype end = data.size();
    if (end > 0 && data.at(end - 1) == '\n')
        --end;
    qsizetype start = end;
    int lines = 0;
    while (start > 0) {
        if (data.at(start - 1) == '\n' && ++lines == kTailLines)
            break;
        --start;
    }

    QString text = QString::fromUtf8(data.constData() + start, end - start);
    text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    if (text.endsWith(QLatin1Char('\r')))
        text.chop(1);
    return text;
}

QString LogService::exportTo(const QString &folder)
{
    flushRepeats();
    const std::optional<QString> path = logPath();
    if (!path || !QFileInfo::exists(*path))
        throw std::runtime_error("log non trovato");

    if (folder.isEmpty())
        fail(QStringLiteral("cartella Desktop non trovata"));
    if (!QDir().mkpath(folder))
        fail(QStringLiteral("impossibile creare la cartella %1").arg(folder));

    const QString name = QStringLiteral("ombrisca_log_")
                         + QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd_HHmm"))
                         + QStringLiteral(".log");
    const QString destination = QDir(folder).filePath(name);
    copyReplacing(*path, destination);
    return destination;
}

void LogService::writeUncaught(const QString &error)
{
    writeEntry({QStringLiteral("UNCAUGHT: ") + error, QStringLiteral("STACK: ") + captureStack(1)});
    flushRepeats();
}

QString LogService::bannerTime(std::chrono::system_clock::time_point when)
{
    using namespace std::chrono;
    const auto sinceEpoch = floor<microseconds>(when.time_since_epoch());
    const auto millis = floor<milliseconds>(sinceEpoch);
    const auto belowMilli = (sinceEpoch - millis).count();
    QString text = QDateTime::fromMSecsSinceEpoch(millis.count())
                       .toString(QStringLiteral("yyyy-MM-dd'T'HH:mm:ss.zzz"));
    if (belowMilli != 0)
        text += QStringLiteral("%1").arg(belowMilli, 3, 10, QLatin1Char('0'));
    return text;
}

void LogService::resetForTesting()
{
    State &s = state();
    std::lock_guard lock(s.mutex);
    flushRepeatsLocked(s);
    s.file.reset();
    s.path.clear();
    s.started = false;
    s.lastEntry.clear();
    s.hasLastEntry = false;
    s.repeats = 0;
    std::lock_guard throttleLock(throttleMutex());
    throttles().clear();
}

} // namespace ombrisca
