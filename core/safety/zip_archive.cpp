#include "core/safety/zip_archive.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <zip.h>
#include <zlib.h>

#include <sys/stat.h>

#include <cstring>
#include <memory>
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
        EVP_CIPHER_CTX_free(m_cipher);
        EVP_MAC_CTX_free(m_mac);
    }

    void read(qint64 maxBytes, const std::function<void(const char *, qint64)> &sink, const QString &name);

private:
    void keystream(unsigned char *out, qint64 blocks);

    zip_t *m_archive;
    zip_uint64_t m_index;
    const ArchivePassword &m_password;
    unsigned char m_keys[2 * 32 + 2] = {};
    EVP_CIPHER_CTX *m_cipher = nullptr;
    EVP_MAC_CTX *m_mac = nullptr;
    quint64 m_counter = 0;
};

void WinZipAesReader::keystream(unsigned char *out, qint64 blocks)
{
    for (qint64 i = 0; i < blocks; ++i) {
        const quint64 counter = ++m_counter;
        for (int b = 0; b < 8; ++b)
            out[i * 16 + b] = (unsigned char)(counter >> (8 * b));
        std::memset(out + i * 16 + 8, 0, 8);
    }
    int produced = 0;
    if (EVP_EncryptUpdate(m_cipher, out, &produced, out, int(blocks * 16)) != 1 || produced != blocks * 16)
        throw ArchiveError(QStringLiteral("errore di decifratura"));
}

void WinZipAesReader::read(qint64 maxBytes, const std::function<void(const char *, qint64)> &sink, const QString &name)
{
    // The library reads the AES extra field itself and reports what it
    // says: the key strength as the encryption method, the real compression
    // method as the entry's.
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(m_archive, m_index, 0, &st) != 0 || !(st.valid & ZIP_STAT_COMP_SIZE) || !(st.valid & ZIP_STAT_SIZE)
        || !(st.valid & ZIP_STAT_COMP_METHOD) || !(st.valid & ZIP_STAT_ENCRYPTION_METHOD))
        throw ArchiveError(errorOf(zip_get_error(m_archive)));
    const int strength = st.encryption_method == ZIP_EM_AES_128 ? 1 : st.encryption_method == ZIP_EM_AES_192 ? 2 : 3;
    const int method = st.comp_method;
    if (method != ZIP_CM_STORE && method != ZIP_CM_DEFLATE)
        throw ArchiveError(reason(ZIP_ER_ENCRNOTSUPP, {}));
    // AE-2 leaves the CRC empty and lets the authentication code stand for it.
    const bool checkCrc = (st.valid & ZIP_STAT_CRC) && st.crc != 0;
    const int keyLength = 8 + 8 * strength;
    const int saltLength = 4 + 4 * strength;
    const qint64 encrypted = qint64(st.comp_size) - saltLength - 2 - 10;
    if (encrypted < 0)
        throw ArchiveError(damaged());
    if (m_password.isEmpty())
        throw ArchiveError(reason(ZIP_ER_NOPASSWD, {}));

    zip_file_t *raw = zip_fopen_index(m_archive, m_index, ZIP_FL_ENCRYPTED);
    if (!raw)
        throw ArchiveError(errorOf(zip_get_error(m_archive)));
    std::unique_ptr<zip_file_t, int (*)(zip_file_t *)> open(raw, zip_fclose);
    unsigned char head[16 + 2];
    if (readFully(raw, reinterpret_cast<char *>(head), saltLength + 2) != saltLength + 2)
        throw ArchiveError(damaged());
    const char *password = m_password.bytes();
    const int total = 2 * keyLength + 2;
    if (PKCS5_PBKDF2_HMAC_SHA1(password, int(std::strlen(password)), head, saltLength, 1000, total, m_keys) != 1)
        throw ArchiveError(QStringLiteral("errore di decifratura"));
    if (CRYPTO_memcmp(m_keys + 2 * keyLength, head + saltLength, 2) != 0)
        throw ArchiveError(reason(ZIP_ER_WRONGPASSWD, {}));

    const EVP_CIPHER *cipher = strength == 1 ? EVP_aes_128_ecb() : strength == 2 ? EVP_aes_192_ecb() : EVP_aes_256_ecb();
    m_cipher = EVP_CIPHER_CTX_new();
    if (!m_cipher || EVP_EncryptInit_ex(m_cipher, cipher, nullptr, m_keys, nullptr) != 1)
        throw ArchiveError(QStringLiteral("errore di decifratura"));
    EVP_CIPHER_CTX_set_padding(m_cipher, 0);
    EVP_MAC *hmac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    m_mac = hmac ? EVP_MAC_CTX_new(hmac) : nullptr;
    EVP_MAC_free(hmac);
    char digest[] = "SHA1";
    const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0), OSSL_PARAM_END};
    if (!m_mac || EVP_MAC_init(m_mac, m_keys + keyLength, size_t(keyLength), params) != 1)
        throw ArchiveError(QStringLiteral("errore di decifratura"));

    z_stream inflater{};
    const bool deflated = method == ZIP_CM_DEFLATE;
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
    std::vector<unsigned char> stream(kChunk);
    std::vector<unsigned char> plain(4 * kChunk);
    qint64 produced = 0;
    uLong crc = crc32(0, nullptr, 0);
    bool ended = !deflated;
    const auto deliver = [&](const unsigned char *bytes, qint64 size) {
        produced += size;
        if (produced > maxBytes)
            throw ArchiveError(QStringLiteral("%1 è troppo grande: al massimo %2").arg(name, formatSize(maxBytes)));
        if (checkCrc)
            crc = crc32(crc, bytes, uInt(size));
        sink(reinterpret_cast<const char *>(bytes), size);
    };
    for (qint64 left = encrypted; left > 0;) {
        const qint64 want = qMin(left, kChunk);
        if (readFully(raw, reinterpret_cast<char *>(data.data()), want) != want)
            throw ArchiveError(damaged());
        left -= want;
        if (EVP_MAC_update(m_mac, data.data(), size_t(want)) != 1)
            throw ArchiveError(QStringLiteral("errore di decifratura"));
        keystream(stream.data(), (want + 15) / 16);
        for (qint64 i = 0; i < want; ++i)
            data[i] ^= stream[i];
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
    unsigned char code[EVP_MAX_MD_SIZE];
    size_t codeLength = 0;
    unsigned char stored[10];
    if (EVP_MAC_final(m_mac, code, &codeLength, sizeof code) != 1 || codeLength < 10
        || readFully(raw, reinterpret_cast<char *>(stored), 10) != 10 || CRYPTO_memcmp(code, stored, 10) != 0)
        throw ArchiveError(damaged());
    if (produced != qint64(st.size) || (checkCrc && crc != st.crc))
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

void Reader::readEntry(const QString &name, qint64 maxBytes, const std::function<void(const char *, qint64)> &sink)
{
    const auto size = entrySize(name);
    if (!size)
        throw ArchiveError(QStringLiteral("%1 non trovato nell'archivio").arg(name));
    const auto tooLarge = [&]() {
        return ArchiveError(QStringLiteral("%1 è troppo grande: al massimo %2").arg(name, formatSize(maxBytes)));
    };
    if (*size > maxBytes)
        throw tooLarge();
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(m_zip, zip_uint64_t(indexOf(name)), 0, &st) == 0 && (st.valid & ZIP_STAT_ENCRYPTION_METHOD)
        && (st.encryption_method == ZIP_EM_AES_128 || st.encryption_method == ZIP_EM_AES_192
            || st.encryption_method == ZIP_EM_AES_256)) {
        WinZipAesReader(m_zip, zip_uint64_t(indexOf(name)), m_password).read(maxBytes, sink, name);
        return;
    }
    zip_file_t *file = zip_fopen_index_encrypted(m_zip, zip_uint64_t(indexOf(name)), 0,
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
            throw tooLarge();
        sink(buffer.data(), n);
    }
}

QByteArray Reader::readEntry(const QString &name, qint64 maxBytes)
{
    QByteArray content;
    readEntry(name, maxBytes, [&content](const char *data, qint64 size) { content.append(data, size); });
    return content;
}

} // namespace zip_archive

} // namespace ombrisca::safety
