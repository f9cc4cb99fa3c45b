// Per-file media probe benchmark: bench_media [DIR]
//
// Indexing calls hashAndExif(path, size, true) once for every photo: it
// opens the file, reads the first 128 KiB and the last 64 KiB, hashes the
// first and last 64 KiB with the size, and decodes EXIF from the head. The
// reference is the least any implementation of the same content hash can do:
// open, pread the first and last 64 KiB into one reused buffer, SHA-256 them
// with the decimal size (OpenSSL, as ours), close. Reports files per second
// for both and the ratio ours / reference; the target is at least 0.70.
//
// The corpus (at least 5,000 photos of 2–4 MB with EXIF and GPS) is made in
// a temporary folder by ombrisca-make-corpus unless DIR names one. The cache
// is warmed first by reading every byte either loop reads, so the figures are
// about the code, not the disk. Three rounds alternate reference and ours;
// the best of each counts.
//
// Every hash of ours must equal the reference's for the same file, and every
// file must yield a capture time and a position (for phone-style names the
// capture time must also equal the time in the name); otherwise the benchmark
// fails.

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <openssl/evp.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/media/content_hash.h"
#include "core/media/file_probe.h"

using namespace ombrisca;

namespace {

constexpr int kFiles = 5'000;
constexpr int kRounds = 3;
constexpr double kTarget = 0.70;

using Hash = std::array<char, media::kHashHexLength>;

struct CorpusFile
{
    QString path;
    std::string nativePath;
    qint64 size = 0;
};

// The generated corpus, removed also when the benchmark fails.
std::unique_ptr<QTemporaryDir> generatedCorpus;

[[noreturn]] void fail(const std::string &message)
{
    std::fprintf(stderr, "bench_media: %s\n", message.c_str());
    generatedCorpus.reset();
    std::exit(1);
}

void preadFully(int fd, unsigned char *buffer, qint64 length, qint64 offset, const std::string &path)
{
    while (length > 0) {
        const ssize_t n = ::pread(fd, buffer, size_t(length), off_t(offset));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            fail("cannot read " + path);
        buffer += n;
        length -= n;
        offset += n;
    }
}

std::vector<CorpusFile> listCorpus(const QString &dir)
{
    std::vector<CorpusFile> files;
    const QFileInfoList entries = QDir(dir).entryInfoList(QDir::Files, QDir::Name);
    files.reserve(size_t(entries.size()));
    for (const QFileInfo &info : entries)
        files.push_back({info.filePath(), QFile::encodeName(info.filePath()).toStdString(), info.size()});
    return files;
}

// Reads every byte either loop will read, so both start from a warm cache.
void warmCache(const std::vector<CorpusFile> &files)
{
    std::vector<unsigned char> buffer(size_t(media::kExifHeadBytes + media::kHashPartBytes));
    for (const CorpusFile &f : files) {
        const int fd = ::open(f.nativePath.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            fail("cannot open " + f.nativePath);
        const qint64 head = std::min(f.size, media::kExifHeadBytes);
        preadFully(fd, buffer.data(), head, 0, f.nativePath);
        if (f.size > media::kHashWholeLimit)
            preadFully(fd, buffer.data() + head, media::kHashPartBytes, f.size - media::kHashPartBytes, f.nativePath);
        ::close(fd);
    }
}

// The reference: the same hash definition with nothing around it.
double referenceLoop(const std::vector<CorpusFile> &files, std::vector<Hash> &hashes)
{
    static const char kHex[] = "0123456789abcdef";
    std::vector<unsigned char> buffer(size_t(2 * media::kHashPartBytes));
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    if (ctx == nullptr)
        fail("EVP_MD_CTX_new failed");
    QElapsedTimer clock;
    clock.start();
    for (size_t i = 0; i < files.size(); ++i) {
        const CorpusFile &f = files[i];
        const int fd = ::open(f.nativePath.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            fail("cannot open " + f.nativePath);
        qint64 length = f.size;
        if (f.size > media::kHashWholeLimit) {
            preadFully(fd, buffer.data(), media::kHashPartBytes, 0, f.nativePath);
            preadFully(fd, buffer.data() + media::kHashPartBytes, media::kHashPartBytes,
                       f.size - media::kHashPartBytes, f.nativePath);
            length = 2 * media::kHashPartBytes;
        } else {
            preadFully(fd, buffer.data(), f.size, 0, f.nativePath);
        }
        ::close(fd);
        char sizeText[24];
        const auto sizeEnd = std::to_chars(sizeText, sizeText + sizeof sizeText, f.size).ptr;
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int digestLength = 0;
        if (EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) != 1
            || EVP_DigestUpdate(ctx, buffer.data(), size_t(length)) != 1
            || EVP_DigestUpdate(ctx, sizeText, size_t(sizeEnd - sizeText)) != 1
            || EVP_DigestFinal_ex(ctx, digest, &digestLength) != 1)
            fail("SHA-256 failed");
        Hash &out = hashes[i];
        for (int k = 0; k < media::kHashHexLength / 2; ++k) {
            out[size_t(2 * k)] = kHex[digest[k] >> 4];
            out[size_t(2 * k + 1)] = kHex[digest[k] & 0x0f];
        }
    }
    const double seconds = double(clock.nsecsElapsed()) / 1e9;
    EVP_MD_CTX_free(ctx);
    return double(files.size()) / seconds;
}

double ourLoop(const std::vector<CorpusFile> &files, std::vector<media::HashAndExif> &results)
{
    QElapsedTimer clock;
    clock.start();
    for (size_t i = 0; i < files.size(); ++i)
        results[i] = media::hashAndExif(files[i].path, files[i].size, true);
    return double(files.size()) / (double(clock.nsecsElapsed()) / 1e9);
}

// Fails loudly unless every file got the reference's hash and full EXIF.
void verify(const std::vector<CorpusFile> &files, const std::vector<Hash> &reference,
            const std::vector<media::HashAndExif> &ours)
{
    static const QRegularExpression phoneName(QStringLiteral("^IMG_(\\d{8}_\\d{6})_"));
    int checkedDates = 0;
    for (size_t i = 0; i < files.size(); ++i) {
        const CorpusFile &f = files[i];
        const QByteArray hash = ours[i].hash.toLatin1();
        if (hash.size() != media::kHashHexLength
            || std::memcmp(hash.constData(), reference[i].data(), reference[i].size()) != 0)
            fail("hash mismatch for " + f.nativePath + ": ours " + hash.toStdString() + ", reference "
                 + std::string(reference[i].data(), reference[i].size()));
        const media::ExifData &exif = ours[i].exif;
        if (!exif.dateTaken || !exif.lat || !exif.lng)
            fail("no EXIF capture time and position in " + f.nativePath);
        if (std::abs(*exif.lat) > 90.0 || std::abs(*exif.lng) > 180.0)
            fail("position out of range in " + f.nativePath);
        const QRegularExpressionMatch m = phoneName.match(QFileInfo(f.path).fileName());
        if (m.hasMatch()) {
            const QDateTime named = QDateTime::fromString(m.captured(1), QStringLiteral("yyyyMMdd_HHmmss"));
            if (*exif.dateTaken != named)
                fail("capture time " + exif.dateTaken->toString(Qt::ISODate).toStdString() + " of " + f.nativePath
                     + " differs from its name");
            ++checkedDates;
        }
    }
    if (checkedDates == 0)
        fail("no phone-style names to check capture times against");
}

QString makeCorpus(const QString &dir)
{
    const int rc = QProcess::execute(QStringLiteral(OMBRISCA_MAKE_CORPUS),
                                     {dir, QString::number(kFiles)});
    if (rc != 0)
        fail("ombrisca-make-corpus failed");
    return dir;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QString dir;
    if (argc > 1) {
        dir = QString::fromLocal8Bit(argv[1]);
    } else {
        generatedCorpus = std::make_unique<QTemporaryDir>();
        if (!generatedCorpus->isValid())
            fail("cannot create a temporary folder");
        dir = makeCorpus(generatedCorpus->filePath(QStringLiteral("corpus")));
    }

    const std::vector<CorpusFile> files = listCorpus(dir);
    if (files.size() < size_t(kFiles))
        fail("the corpus holds " + std::to_string(files.size()) + " files; the figures need at least "
             + std::to_string(kFiles));
    qint64 totalBytes = 0;
    for (const CorpusFile &f : files)
        totalBytes += f.size;

    warmCache(files);
    std::vector<Hash> referenceHashes(files.size());
    std::vector<media::HashAndExif> ours(files.size());
    double bestReference = 0;
    double bestOurs = 0;
    for (int round = 0; round < kRounds; ++round) {
        const double reference = referenceLoop(files, referenceHashes);
        const double mine = ourLoop(files, ours);
        verify(files, referenceHashes, ours);
        std::printf("round %d: reference %.0f files/s, hashAndExif %.0f files/s (%.3f)\n", round + 1, reference, mine,
                    mine / reference);
        bestReference = std::max(bestReference, reference);
        bestOurs = std::max(bestOurs, mine);
    }
    const double ratio = bestOurs / bestReference;
    std::printf("hash and EXIF, one thread: %zu photos, %.1f MB average, warm cache\n", files.size(),
                double(totalBytes) / double(files.size()) / 1e6);
    std::printf("  reference (pread 2x64 KiB + SHA-256) : %10.0f files/s\n", bestReference);
    std::printf("  hashAndExif(path, size, true)        : %10.0f files/s\n", bestOurs);
    std::printf("  ratio ours/reference                 : %10.3f (target >= %.2f: %s)\n", ratio, kTarget,
                ratio >= kTarget ? "met" : "NOT met");
    std::printf("  all %zu hashes equal the reference's; capture time and position found in every file\n",
                files.size());
    generatedCorpus.reset();
    return 0;
}
