#include "core/safety/zip_archive.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <libdeflate.h>
#include <zip.h>
#include <zlib.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "core/base/atomic_file.h"
#include "core/base/file_names.h"
#include "core/base/format.h"

namespace ombrisca::safety {

ArchivePassword::ArchivePassword(const QString &text)
{
    m_bytes.resize(text.size());
    for (qsizetype i = 0; i < text.size(); ++i)
        m_bytes[i] = char(text.at(i).unicode() & 0xff);
}

ArchivePassword::~ArchivePassword()
{
    wipe();
}

ArchivePassword::ArchivePassword(ArchivePassword &&other) noexcept : m_bytes(std::move(other.m_bytes))
{
    other.m_bytes = QByteArray();
}

ArchivePassword &ArchivePassword::operator=(ArchivePassword &&other) noexcept
{
    if (this != &other) {
        wipe();
        m_bytes = std::move(other.m_bytes);
        other.m_bytes = QByteArray();
    }
    return *this;
}

void ArchivePassword::wipe()
{
    if (!m_bytes.isEmpty() && !m_bytes.isDetached())
        m_bytes = QByteArray(); // shared with nobody we could wipe for
    if (!m_bytes.isEmpty())
        OPENSSL_cleanse(m_bytes.data(), size_t(m_bytes.size()));
    m_bytes.clear();
}

const char *ArchivePassword::bytes() const
{
    if (m_bytes.contains('\0'))
        throw ArchiveError(QStringLiteral("La password contiene un carattere che un archivio ZIP non ammette"));
    return m_bytes.constData();
}

void wipeText(QString &text)
{
    if (!text.isEmpty() && text.isDetached())
        OPENSSL_cleanse(text.data(), size_t(text.size()) * sizeof(QChar));
    text.clear();
}

namespace zip_archive {

namespace {

// What the ZIP library says went wrong, in the user's words where it matters.
QString reason(int zipError, const QString &libraryText)
{
    switch (zipError) {
    case ZIP_ER_NOZIP:
        return QStringLiteral("il file non è un archivio ZIP");
    case ZIP_ER_INCONS:
        return QStringLiteral("l'archivio ZIP è incoerente o danneggiato");
    case ZIP_ER_NOPASSWD:
        return QStringLiteral("il backup è protetto da una password");
    case ZIP_ER_WRONGPASSWD:
        return QStringLiteral("password errata");
    case ZIP_ER_CRC:
    case ZIP_ER_COMPRESSED_DATA:
        return QStringLiteral("i dati dell'archivio sono danneggiati o la password è errata");
    case ZIP_ER_ENCRNOTSUPP:
        return QStringLiteral("l'archivio usa una cifratura non supportata");
    default:
        return libraryText;
    }
}

QString errorOf(zip_error_t *error)
{
    return reason(zip_error_code_zip(error), QString::fromUtf8(zip_error_strerror(error)));
}

void discard(zip_t *archive)
{
    if (archive)
        zip_discard(archive);
}

// Fills `buffer` from the open entry; returns how much there was.
qint64 readFully(zip_file_t *file, char *buffer, qint64 size)
{
    qint64 done = 0;
    while (done < size) {
        const zip_int64_t n = zip_fread(file, buffer + done, zip_uint64_t(size - done));
        if (n < 0)
            throw ArchiveError(errorOf(zip_file_get_error(file)));
        if (n == 0)
            break;
        done += n;
    }
    return done;
}

QString damaged()
{
    return reason(ZIP_ER_CRC, {});
}

QString cipherFailed()
{
    return QStringLiteral("errore di decifratura");
}

QString tooLargeEntry(const QString &name, qint64 maxBytes)
{
    return QStringLiteral("%1 è troppo grande: al massimo %2").arg(name, formatSize(maxBytes));
}

QString writeFailed(int error)
{
    return QStringLiteral("Scrittura non riuscita: %1").arg(QString::fromLocal8Bit(std::strerror(error)));
}

void writeAll(int fd, const char *data, qint64 size)
{
    for (qint64 done = 0; done < size;) {
        const ssize_t n = ::write(fd, data + done, size_t(size - done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            throw ArchiveError(writeFailed(n < 0 ? errno : ENOSPC));
        done += n;
    }
}

// Entries whose stored data is at most this large are extracted whole: it
// is held in memory (and decrypted there), the content itself goes to the
// file's pages.
constexpr qint64 kWholeEntryLimit = qint64(512) << 20;

// AES in counter mode with WinZip's counter (little-endian, in the first 8
// bytes of the block): `size` bytes from `in` to `out` (which may be the
// same), the key stream starting after block number `blocksBefore`.
bool ctrDecrypt(const EVP_CIPHER *cipher, const unsigned char *key, quint64 blocksBefore, const unsigned char *in,
                unsigned char *out, qint64 size)
{
    std::unique_ptr<EVP_CIPHER_CTX, void (*)(EVP_CIPHER_CTX *)> context(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    if (!context || EVP_EncryptInit_ex(context.get(), cipher, nullptr, key, nullptr) != 1)
        return false;
    EVP_CIPHER_CTX_set_padding(context.get(), 0);
    constexpr qint64 kBlocks = 4096;
    std::vector<unsigned char> stream(kBlocks * 16);
    quint64 counter = blocksBefore;
    bool ok = true;
    for (qint64 done = 0; done < size && ok;) {
        const qint64 n = qMin(size - done, kBlocks * 16);
        const qint64 blocks = (n + 15) / 16;
        for (qint64 i = 0; i < blocks; ++i) {
            const quint64 value = ++counter;
            for (int b = 0; b < 8; ++b)
                stream[i * 16 + b] = (unsigned char)(value >> (8 * b));
            std::memset(stream.data() + i * 16 + 8, 0, 8);
        }
        int produced = 0;
        ok = EVP_EncryptUpdate(context.get(), stream.data(), &produced, stream.data(), int(blocks * 16)) == 1
             && produced == blocks * 16;
        for (qint64 i = 0; i < n; ++i)
            out[done + i] = in[done + i] ^ stream[i];
        done += n;
    }
    OPENSSL_cleanse(stream.data(), stream.size());
    return ok;
}

// A file's content of known size as a writable map of its pages. Its blocks
// are taken first, so a full disk is an error here rather than a fault
// while the pages are written.
class FileMap
{
public:
    FileMap(int fd, qint64 size) : m_size(size)
    {
        if (size == 0)
            return;
        if (const int error = ::posix_fallocate(fd, 0, off_t(size)); error != 0)
            throw ArchiveError(writeFailed(error));
        void *map = ::mmap(nullptr, size_t(size), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (map == MAP_FAILED)
            throw ArchiveError(writeFailed(errno));
        m_data = static_cast<unsigned char *>(map);
    }
    ~FileMap()
    {
        if (m_data)
            ::munmap(m_data, size_t(m_size));
    }
    FileMap(const FileMap &) = delete;
    FileMap &operator=(const FileMap &) = delete;
    unsigned char *data() const { return m_data; }
    // Takes every page writable at once, rather than one fault each while
    // they are written (much slower); where the system cannot, they come
    // one by one.
    void prefault() const
    {
        if (m_data)
            ::madvise(m_data, size_t(m_size), MADV_POPULATE_WRITE);
    }

private:
    unsigned char *m_data = nullptr;
    qint64 m_size;
};

// The stored data of an entry, inflated (or copied) into `out`: exactly
// `size` bytes, with the CRC when there is one to compare.
void inflateWhole(const unsigned char *data, qint64 dataSize, int method, const FileMap &out, qint64 size,
                  std::optional<quint32> crc)
{
    if (method == ZIP_CM_STORE) {
        if (dataSize != size)
            throw ArchiveError(damaged());
        if (size > 0)
            std::memcpy(out.data(), data, size_t(size));
    } else {
        std::unique_ptr<libdeflate_decompressor, void (*)(libdeflate_decompressor *)> inflater(
            libdeflate_alloc_decompressor(), libdeflate_free_decompressor);
        if (!inflater)
            throw ArchiveError(QStringLiteral("errore di decompressione"));
        // A stream that does not end exactly at the size written down is
        // damage, whichever way it misses.
        size_t produced = 0;
        unsigned char none = 0;
        if (libdeflate_deflate_decompress(inflater.get(), data, size_t(dataSize), size > 0 ? out.data() : &none,
                                          size_t(size), &produced)
                != LIBDEFLATE_SUCCESS
            || qint64(produced) != size)
            throw ArchiveError(damaged());
    }
    if (crc && libdeflate_crc32(0, size > 0 ? out.data() : nullptr, size_t(size)) != *crc)
        throw ArchiveError(damaged());
}

// How far one stage of an extraction got, for the stage that follows it.
class Progress
{
public:
    void advance(qint64 to)
    {
        m_done.store(to, std::memory_order_release);
        m_done.notify_all();
    }
    void fail() { advance(kFailed); }
    // Waits until the stage got beyond `seen`: how far it got then; none
    // when it failed.
    std::optional<qint64> beyond(qint64 seen) const
    {
        for (;;) {
            const qint64 done = m_done.load(std::memory_order_acquire);
            if (done == kFailed)
                return std::nullopt;
            if (done != seen)
                return done;
            m_done.wait(seen, std::memory_order_acquire);
        }
    }

private:
    static constexpr qint64 kFailed = -1;
    std::atomic<qint64> m_done{0};
};

// Reads the open entry's next `size` bytes into `buffer`, telling `progress`
// how far it got after each large piece (a multiple of the cipher's block).
void readInPieces(zip_file_t *file, unsigned char *buffer, qint64 size, Progress *progress)
{
    constexpr qint64 kPiece = qint64(8) << 20;
    try {
        for (qint64 done = 0; done < size;) {
            const qint64 want = qMin(size - done, kPiece);
            if (readFully(file, reinterpret_cast<char *>(buffer + done), want) != want)
                throw ArchiveError(damaged());
            done += want;
            if (progress)
                progress->advance(done);
        }
    } catch (...) {
        if (progress)
            progress->fail();
        throw;
    }
}

// WinZip AES (AE-1 and AE-2), read here rather than by the ZIP library: it
// decrypts in large blocks, and it does not take the empty CRC of AE-2
// entries (which 7-Zip writes) for damage. The key material is PBKDF2 with
// HMAC-SHA1 and 1000 rounds over the password and the entry's salt; the
// data is AES in counter mode (a little-endian counter from 1), then an
// HMAC-SHA1 code of the encrypted bytes, of which the first 10 follow them.
class WinZipAesReader
{
public:
    WinZipAesReader(zip_t *archive, zip_uint64_t index, const ArchivePassword &password)
        : m_archive(archive), m_index(index), m_password(password)
    {
    }
    ~WinZipAesReader()
    {
        OPENSSL_cleanse(m_keys, sizeof m_keys);
        EVP_MAC_CTX_free(m_mac);
    }

    // Streams the content to `sink`.
    void read(qint64 maxBytes, const std::function<void(const char *, qint64)> &sink, const QString &name);
    // The content into `fd` (the entry's data held in memory): false when
    // the entry is too large for that.
    bool extractWhole(qint64 maxBytes, int fd, const QString &name);

private:
    // Opens the raw data, derives the keys and checks the password.
    void open(qint64 maxBytes, const QString &name);
    // The stored authentication code against the one computed.
    void checkCode();

    zip_t *m_archive;
    zip_uint64_t m_index;
    const ArchivePassword &m_password;
    std::unique_ptr<zip_file_t, int (*)(zip_file_t *)> m_raw{nullptr, zip_fclose};
    unsigned char m_keys[2 * 32 + 2] = {};
    const EVP_CIPHER *m_cipher = nullptr;
    EVP_MAC_CTX *m_mac = nullptr;
    int m_method = 0;
    bool m_checkCrc = false;
    quint32 m_crc = 0;
    qint64 m_size = 0;
    qint64 m_encrypted = 0;
};

void WinZipAesReader::open(qint64 maxBytes, const QString &name)
{
    // The library reads the AES extra field itself and reports what it
    // says: the key strength as the encryption method, the real compression
    // method as the entry's.
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(m_archive, m_index, 0, &st) != 0 || !(st.valid & ZIP_STAT_COMP_SIZE) || !(st.valid & ZIP_STAT_SIZE)
        || !(st.valid & ZIP_STAT_COMP_METHOD) || !(st.valid & ZIP_STAT_ENCRYPTION_METHOD))
        throw ArchiveError(errorOf(zip_get_error(m_archive)));
    if (qint64(st.size) > maxBytes)
        throw ArchiveError(tooLargeEntry(name, maxBytes));
    const int strength = st.encryption_method == ZIP_EM_AES_128 ? 1 : st.encryption_method == ZIP_EM_AES_192 ? 2 : 3;
    m_method = st.comp_method;
    if (m_method != ZIP_CM_STORE && m_method != ZIP_CM_DEFLATE)
        throw ArchiveError(reason(ZIP_ER_ENCRNOTSUPP, {}));
    // AE-2 leaves the CRC empty and lets the authentication code stand for it.
    m_checkCrc = (st.valid & ZIP_STAT_CRC) && st.crc != 0;
    m_crc = st.crc;
    m_size = qint64(st.size);
    const int keyLength = 8 + 8 * strength;
    const int saltLength = 4 + 4 * strength;
    m_encrypted = qint64(st.comp_size) - saltLength - 2 - 10;
    if (m_encrypted < 0)
        throw ArchiveError(damaged());
    if (m_password.isEmpty())
        throw ArchiveError(reason(ZIP_ER_NOPASSWD, {}));

    m_raw.reset(zip_fopen_index(m_archive, m_index, ZIP_FL_ENCRYPTED));
    if (!m_raw)
        throw ArchiveError(errorOf(zip_get_error(m_archive)));
    unsigned char head[16 + 2];
    if (readFully(m_raw.get(), reinterpret_cast<char *>(head), saltLength + 2) != saltLength + 2)
        throw ArchiveError(damaged());
    const char *password = m_password.bytes();
    const int total = 2 * keyLength + 2;
    if (PKCS5_PBKDF2_HMAC_SHA1(password, int(std::strlen(password)), head, saltLength, 1000, total, m_keys) != 1)
        throw ArchiveError(cipherFailed());
    if (CRYPTO_memcmp(m_keys + 2 * keyLength, head + saltLength, 2) != 0)
        throw ArchiveError(reason(ZIP_ER_WRONGPASSWD, {}));

    m_cipher = strength == 1 ? EVP_aes_128_ecb() : strength == 2 ? EVP_aes_192_ecb() : EVP_aes_256_ecb();
    EVP_MAC *hmac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    m_mac = hmac ? EVP_MAC_CTX_new(hmac) : nullptr;
    EVP_MAC_free(hmac);
    char digest[] = "SHA1";
    const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0), OSSL_PARAM_END};
    if (!m_mac || EVP_MAC_init(m_mac, m_keys + keyLength, size_t(keyLength), params) != 1)
        throw ArchiveError(cipherFailed());
}

void WinZipAesReader::checkCode()
{
    unsigned char code[EVP_MAX_MD_SIZE];
    size_t codeLength = 0;
    unsigned char stored[10];
    if (EVP_MAC_final(m_mac, code, &codeLength, sizeof code) != 1 || codeLength < 10
        || readFully(m_raw.get(), reinterpret_cast<char *>(stored), 10) != 10 || CRYPTO_memcmp(code, stored, 10) != 0)
        throw ArchiveError(damaged());
}

bool WinZipAesReader::extractWhole(qint64 maxBytes, int fd, const QString &name)
{
    open(maxBytes, name);
    if (m_encrypted > kWholeEntryLimit)
        return false;
    const FileMap out(fd, m_size);
    std::jthread prefault([&out]() { out.prefault(); });
    const auto data = std::make_unique_for_overwrite<unsigned char[]>(size_t(m_encrypted));
    // Three stages on three threads, each following the one before: the
    // reading, the authentication code over what was read (compared before
    // anything is accepted), and the decryption in place of what the code
    // went over.
    Progress read;
    Progress authenticated;
    bool macOk = true;
    bool decrypted = true;
    std::jthread mac([&]() {
        for (qint64 done = 0; done < m_encrypted;) {
            const auto ready = read.beyond(done);
            if (ready && EVP_MAC_update(m_mac, data.get() + done, size_t(*ready - done)) != 1)
                macOk = false;
            if (!ready || !macOk) {
                authenticated.fail();
                return;
            }
            done = *ready;
            authenticated.advance(done);
        }
    });
    std::jthread decrypt([&]() {
        for (qint64 done = 0; done < m_encrypted;) {
            const auto ready = authenticated.beyond(done);
            if (!ready
                || !ctrDecrypt(m_cipher, m_keys, quint64(done / 16), data.get() + done, data.get() + done, *ready - done)) {
                decrypted = false;
                return;
            }
            done = *ready;
        }
    });
    readInPieces(m_raw.get(), data.get(), m_encrypted, &read);
    decrypt.join();
    mac.join();
    std::optional<ArchiveError> failure;
    try {
        if (!decrypted)
            throw ArchiveError(cipherFailed());
        inflateWhole(data.get(), m_encrypted, m_method, out, m_size, m_checkCrc ? std::optional(m_crc) : std::nullopt);
    } catch (const ArchiveError &e) {
        failure = e;
    }
    prefault.join();
    // A wrong code says more than what it made inflate fail.
    if (!macOk)
        throw ArchiveError(cipherFailed());
    checkCode();
    if (failure)
        throw *failure;
    return true;
}

void WinZipAesReader::read(qint64 maxBytes, const std::function<void(const char *, qint64)> &sink, const QString &name)
{
    open(maxBytes, name);
    z_stream inflater{};
    const bool deflated = m_method == ZIP_CM_DEFLATE;
    if (deflated && inflateInit2(&inflater, -MAX_WBITS) != Z_OK)
        throw ArchiveError(QStringLiteral("errore di decompressione"));
    struct EndInflate
    {
        z_stream *stream;
        bool active;
        ~EndInflate()
        {
            if (active)
                inflateEnd(stream);
        }
    } endInflate{&inflater, deflated};

    constexpr qint64 kChunk = qint64(1) << 20; // a multiple of the block size
    std::vector<unsigned char> data(kChunk);
    std::vector<unsigned char> plain(4 * kChunk);
    qint64 produced = 0;
    quint64 blocks = 0;
    uLong crc = crc32(0, nullptr, 0);
    bool ended = !deflated;
    const auto deliver = [&](const unsigned char *bytes, qint64 size) {
        produced += size;
        if (produced > maxBytes)
            throw ArchiveError(tooLargeEntry(name, maxBytes));
        if (m_checkCrc)
            crc = crc32(crc, bytes, uInt(size));
        sink(reinterpret_cast<const char *>(bytes), size);
    };
    for (qint64 left = m_encrypted; left > 0;) {
        const qint64 want = qMin(left, kChunk);
        if (readFully(m_raw.get(), reinterpret_cast<char *>(data.data()), want) != want)
            throw ArchiveError(damaged());
        left -= want;
        if (EVP_MAC_update(m_mac, data.data(), size_t(want)) != 1
            || !ctrDecrypt(m_cipher, m_keys, blocks, data.data(), data.data(), want))
            throw ArchiveError(cipherFailed());
        blocks += quint64(want / 16);
        if (!deflated) {
            deliver(data.data(), want);
            continue;
        }
        inflater.next_in = data.data();
        inflater.avail_in = uInt(want);
        while (inflater.avail_in > 0 && !ended) {
            inflater.next_out = plain.data();
            inflater.avail_out = uInt(plain.size());
            const int rc = inflate(&inflater, Z_NO_FLUSH);
            if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR)
                throw ArchiveError(damaged());
            deliver(plain.data(), qint64(plain.size() - inflater.avail_out));
            ended = rc == Z_STREAM_END;
            if (rc == Z_BUF_ERROR && inflater.avail_out != 0)
                break;
        }
    }
    // What is left in the inflater once every byte went in.
    while (deflated && !ended) {
        inflater.next_out = plain.data();
        inflater.avail_out = uInt(plain.size());
        const int rc = inflate(&inflater, Z_FINISH);
        if (rc != Z_STREAM_END && !(rc == Z_BUF_ERROR && inflater.avail_out == 0))
            throw ArchiveError(damaged());
        deliver(plain.data(), qint64(plain.size() - inflater.avail_out));
        ended = rc == Z_STREAM_END;
    }
    checkCode();
    if (produced != m_size || (m_checkCrc && crc != m_crc))
        throw ArchiveError(damaged());
}

} // namespace

QString writeNewArchive(const QString &path, const QString &entryName, const EntrySource &source,
                        const ArchivePassword &password)
{
    const QFileInfo target(path);
    // Our own temporary name beside the archive; the library writes its own
    // beside that one and renames it to ours when it is complete.
    const QString temporary = QStringLiteral("%1/%2%3-%4.part")
                                  .arg(target.absolutePath(), QLatin1String(kPartialArchivePrefix),
                                       QString::number(::getpid()), target.fileName());
    QFile::remove(temporary);
    int openError = 0;
    std::unique_ptr<zip_t, void (*)(zip_t *)> archive(
        zip_open(encodeFileName(temporary).constData(), ZIP_CREATE | ZIP_TRUNCATE, &openError), discard);
    if (!archive) {
        zip_error_t error;
        zip_error_init_with_code(&error, openError);
        const QString text = errorOf(&error);
        zip_error_fini(&error);
        throw ArchiveError(QStringLiteral("Errore durante la creazione dello ZIP: %1").arg(text));
    }
    const auto failed = [&archive]() {
        return ArchiveError(
            QStringLiteral("Errore durante la creazione dello ZIP: %1").arg(errorOf(zip_get_error(archive.get()))));
    };
    zip_source_t *data = source.file.isEmpty()
                             ? zip_source_buffer(archive.get(), source.bytes.constData(), zip_uint64_t(source.bytes.size()), 0)
                             : zip_source_file(archive.get(), encodeFileName(source.file).constData(), 0, -1);
    if (!data)
        throw failed();
    const zip_int64_t index = zip_file_add(archive.get(), entryName.toUtf8().constData(), data, ZIP_FL_ENC_UTF_8);
    if (index < 0) {
        zip_source_free(data);
        throw failed();
    }
    const auto entry = zip_uint64_t(index);
    if (zip_set_file_compression(archive.get(), entry, ZIP_CM_DEFLATE, 0) != 0
        || zip_file_set_mtime(archive.get(), entry, ::time(nullptr), 0) != 0
        || zip_file_set_external_attributes(archive.get(), entry, 0, ZIP_OPSYS_UNIX, (S_IFREG | 0644) << 16) != 0)
        throw failed();
    if (!password.isEmpty() && zip_file_set_encryption(archive.get(), entry, ZIP_EM_AES_256, password.bytes()) != 0)
        throw failed();
    if (zip_close(archive.get()) != 0) {
        const ArchiveError error = failed();
        QFile::remove(temporary);
        throw error;
    }
    archive.release();
    if (!QFileInfo(temporary).isFile() || QFileInfo(temporary).size() == 0) {
        QFile::remove(temporary);
        throw ArchiveError(QStringLiteral("Errore durante la creazione dello ZIP"));
    }
    if (!syncFile(temporary)) {
        QFile::remove(temporary);
        throw ArchiveError(QStringLiteral("Errore durante la creazione dello ZIP: scrittura su disco non riuscita"));
    }
    // Never over another archive: two exports in the same second keep both.
    const QString stem = target.absolutePath() + QLatin1Char('/') + target.completeBaseName();
    const QString suffix = target.suffix().isEmpty() ? QString() : QLatin1Char('.') + target.suffix();
    for (int n = 1; n < 1000; ++n) {
        const QString name = n == 1 ? target.absoluteFilePath() : QStringLiteral("%1_%2%3").arg(stem).arg(n).arg(suffix);
        QString why;
        switch (moveToNewName(temporary, name, &why)) {
        case NewFileResult::Written:
            return name;
        case NewFileResult::Exists:
            continue;
        case NewFileResult::Failed:
            QFile::remove(temporary);
            throw ArchiveError(QStringLiteral("Impossibile salvare %1: %2").arg(name, why));
        }
    }
    QFile::remove(temporary);
    throw ArchiveError(QStringLiteral("Impossibile salvare %1: troppi file con lo stesso nome").arg(path));
}

Reader::Reader(const QString &path, const ArchivePassword &password) : m_path(path), m_password(password)
{
    int openError = 0;
    m_zip = zip_open(encodeFileName(path).constData(), ZIP_RDONLY | ZIP_CHECKCONS, &openError);
    if (!m_zip) {
        zip_error_t error;
        zip_error_init_with_code(&error, openError);
        const QString text = errorOf(&error);
        zip_error_fini(&error);
        throw ArchiveError(text);
    }
}

Reader::~Reader()
{
    discard(m_zip);
}

qint64 Reader::indexOf(const QString &name) const
{
    // The raw name, compared byte for byte: no case folding, no folders
    // stripped, no guessing of its encoding.
    return zip_name_locate(m_zip, name.toUtf8().constData(), ZIP_FL_ENC_RAW);
}

std::optional<qint64> Reader::entrySize(const QString &name) const
{
    const qint64 index = indexOf(name);
    if (index < 0)
        return std::nullopt;
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(m_zip, zip_uint64_t(index), 0, &st) != 0 || !(st.valid & ZIP_STAT_SIZE))
        throw ArchiveError(errorOf(zip_get_error(m_zip)));
    return qint64(st.size);
}

namespace {

// The entry's directory record, once it is known to be there and not too
// large by its own word.
zip_stat_t statOf(zip_t *archive, qint64 index, const QString &name, qint64 maxBytes)
{
    if (index < 0)
        throw ArchiveError(QStringLiteral("%1 non trovato nell'archivio").arg(name));
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(archive, zip_uint64_t(index), 0, &st) != 0 || !(st.valid & ZIP_STAT_SIZE))
        throw ArchiveError(errorOf(zip_get_error(archive)));
    if (qint64(st.size) > maxBytes)
        throw ArchiveError(tooLargeEntry(name, maxBytes));
    return st;
}

bool isWinZipAes(const zip_stat_t &st)
{
    return (st.valid & ZIP_STAT_ENCRYPTION_METHOD)
           && (st.encryption_method == ZIP_EM_AES_128 || st.encryption_method == ZIP_EM_AES_192
               || st.encryption_method == ZIP_EM_AES_256);
}

} // namespace

void Reader::readEntry(const QString &name, qint64 maxBytes, const std::function<void(const char *, qint64)> &sink)
{
    const qint64 index = indexOf(name);
    if (isWinZipAes(statOf(m_zip, index, name, maxBytes))) {
        WinZipAesReader(m_zip, zip_uint64_t(index), m_password).read(maxBytes, sink, name);
        return;
    }
    zip_file_t *file = zip_fopen_index_encrypted(m_zip, zip_uint64_t(index), 0,
                                                 m_password.isEmpty() ? nullptr : m_password.bytes());
    if (!file)
        throw ArchiveError(errorOf(zip_get_error(m_zip)));
    std::unique_ptr<zip_file_t, int (*)(zip_file_t *)> open(file, zip_fclose);
    std::vector<char> buffer(1 << 20);
    qint64 total = 0;
    for (;;) {
        const zip_int64_t n = zip_fread(file, buffer.data(), buffer.size());
        if (n < 0)
            throw ArchiveError(errorOf(zip_file_get_error(file)));
        if (n == 0)
            break;
        total += n;
        // The size in the directory is the archive's word; the data decides.
        if (total > maxBytes)
            throw ArchiveError(tooLargeEntry(name, maxBytes));
        sink(buffer.data(), n);
    }
}

qint64 Reader::extractEntry(const QString &name, qint64 maxBytes, int fd)
{
    const qint64 index = indexOf(name);
    const zip_stat_t st = statOf(m_zip, index, name, maxBytes);
    constexpr zip_uint64_t kKnown = ZIP_STAT_ENCRYPTION_METHOD | ZIP_STAT_COMP_METHOD | ZIP_STAT_COMP_SIZE | ZIP_STAT_CRC;
    if (isWinZipAes(st)) {
        if (WinZipAesReader(m_zip, zip_uint64_t(index), m_password).extractWhole(maxBytes, fd, name))
            return qint64(st.size);
    } else if ((st.valid & kKnown) == kKnown && st.encryption_method == ZIP_EM_NONE
               && (st.comp_method == ZIP_CM_STORE || st.comp_method == ZIP_CM_DEFLATE)
               && qint64(st.comp_size) <= kWholeEntryLimit) {
        zip_file_t *file = zip_fopen_index(m_zip, zip_uint64_t(index), ZIP_FL_COMPRESSED);
        if (!file)
            throw ArchiveError(errorOf(zip_get_error(m_zip)));
        std::unique_ptr<zip_file_t, int (*)(zip_file_t *)> open(file, zip_fclose);
        const FileMap out(fd, qint64(st.size));
        std::jthread prefault([&out]() { out.prefault(); });
        const auto data = std::make_unique_for_overwrite<unsigned char[]>(size_t(st.comp_size));
        readInPieces(file, data.get(), qint64(st.comp_size), nullptr);
        inflateWhole(data.get(), qint64(st.comp_size), st.comp_method, out, qint64(st.size), st.crc);
        return qint64(st.size);
    }
    qint64 written = 0;
    readEntry(name, maxBytes, [fd, &written](const char *data, qint64 size) {
        writeAll(fd, data, size);
        written += size;
    });
    return written;
}

QByteArray Reader::readEntry(const QString &name, qint64 maxBytes)
{
    QByteArray content;
    readEntry(name, maxBytes, [&content](const char *data, qint64 size) { content.append(data, size); });
    return content;
}

} // namespace zip_archive

} // namespace ombrisca::safety
