// ombrisca-make-corpus DIR COUNT [SEED]
//
// Writes COUNT photos into DIR for benchmarks: each a real JPEG whose EXIF
// carries its own capture time and GPS position, followed by a hole and a
// random last 64 KiB. The files look like camera photos of 2–4 MB to every
// reader (the size, the first 128 KiB and the last 64 KiB all differ from file
// to file) while only about 100 KiB of each is actually stored.
//
// Everything is derived from SEED (default 1), so the same arguments always
// give byte-identical files.

#include <QBuffer>
#include <QCoreApplication>
#include <QDir>
#include <QImage>
#include <QImageWriter>

#include <exiv2/exiv2.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tools/split_mix.h"

namespace {

constexpr std::int64_t kTailBytes = 65'536;
constexpr std::int64_t kMinSize = 2 * 1024 * 1024;
constexpr std::int64_t kSizeSpread = 2 * 1024 * 1024;
constexpr int kWidth = 640;
constexpr int kHeight = 480;

// A fixed generator (not std::mt19937 with a std:: distribution, whose
// results may differ between standard libraries) so that a seed means the
// same corpus everywhere.
using SplitMix64 = ombrisca::tools::SplitMix;

[[noreturn]] void die(const std::string &message)
{
    std::fprintf(stderr, "ombrisca-make-corpus: %s\n", message.c_str());
    std::exit(1);
}

// One picture shared by all files: a 640×480 pattern with some noise, so
// the JPEG is of a realistic make-up (quantisation tables, Huffman tables,
// several scan blocks) at a few tens of KiB.
std::vector<unsigned char> baseJpeg(std::uint64_t seed)
{
    QImage image(kWidth, kHeight, QImage::Format_RGB32);
    SplitMix64 rng{seed ^ 0x5eed};
    for (int y = 0; y < image.height(); ++y) {
        auto *line = reinterpret_cast<QRgb *>(image.scanLine(y));
        for (int x = 0; x < image.width(); ++x) {
            const int noise = int(rng.below(24));
            line[x] = qRgb((x * 255 / image.width() + noise) & 0xff, (y * 255 / image.height() + noise) & 0xff,
                           ((x ^ y) + noise) & 0xff);
        }
    }
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, "jpeg");
    writer.setQuality(85);
    if (!writer.write(image))
        die("cannot encode JPEG: " + writer.errorString().toStdString());
    return {bytes.begin(), bytes.end()};
}

struct PhotoFacts
{
    int year, month, day, hour, minute, second;
    int latDeg, latMin, latCentiSec;
    int lngDeg, lngMin, lngCentiSec;
    bool south, west;
};

PhotoFacts factsFor(std::uint64_t seed, std::int64_t index)
{
    SplitMix64 rng{seed * 0x100000001b3ULL + std::uint64_t(index)};
    PhotoFacts f{};
    f.year = 2005 + int(rng.below(20));
    f.month = 1 + int(rng.below(12));
    f.day = 1 + int(rng.below(28));
    f.hour = int(rng.below(24));
    f.minute = int(rng.below(60));
    f.second = int(rng.below(60));
    f.latDeg = int(rng.below(70));
    f.latMin = int(rng.below(60));
    f.latCentiSec = int(rng.below(6000));
    f.lngDeg = int(rng.below(180));
    f.lngMin = int(rng.below(60));
    f.lngCentiSec = int(rng.below(6000));
    f.south = rng.below(4) == 0;
    f.west = rng.below(3) == 0;
    return f;
}

void addValue(Exiv2::ExifData &data, const char *key, Exiv2::TypeId type, const std::string &text)
{
    auto value = Exiv2::Value::create(type);
    if (value->read(text) != 0)
        die(std::string("cannot set ") + key + " to " + text);
    data.add(Exiv2::ExifKey(key), value.get());
}

// The base JPEG with this photo's EXIF written into it, in memory.
std::vector<unsigned char> withExif(const std::vector<unsigned char> &jpeg, const PhotoFacts &f)
{
    auto image = Exiv2::ImageFactory::open(jpeg.data(), long(jpeg.size()));
    if (image.get() == nullptr)
        die("exiv2 does not recognise the base JPEG");
    image->readMetadata();
    Exiv2::ExifData &data = image->exifData();

    char when[32];
    std::snprintf(when, sizeof when, "%04d:%02d:%02d %02d:%02d:%02d", f.year, f.month, f.day, f.hour, f.minute,
                  f.second);
    char lat[64];
    std::snprintf(lat, sizeof lat, "%d/1 %d/1 %d/100", f.latDeg, f.latMin, f.latCentiSec);
    char lng[64];
    std::snprintf(lng, sizeof lng, "%d/1 %d/1 %d/100", f.lngDeg, f.lngMin, f.lngCentiSec);

    addValue(data, "Exif.Image.Make", Exiv2::asciiString, "Ombrisca");
    addValue(data, "Exif.Image.Model", Exiv2::asciiString, "Corpus Camera");
    addValue(data, "Exif.Image.Orientation", Exiv2::unsignedShort, "1");
    addValue(data, "Exif.Image.XResolution", Exiv2::unsignedRational, "72/1");
    addValue(data, "Exif.Image.YResolution", Exiv2::unsignedRational, "72/1");
    addValue(data, "Exif.Image.ResolutionUnit", Exiv2::unsignedShort, "2");
    addValue(data, "Exif.Image.YCbCrPositioning", Exiv2::unsignedShort, "1");
    addValue(data, "Exif.Image.DateTime", Exiv2::asciiString, when);
    addValue(data, "Exif.Photo.ExifVersion", Exiv2::undefined, "48 50 51 50");
    addValue(data, "Exif.Photo.ComponentsConfiguration", Exiv2::undefined, "1 2 3 0");
    addValue(data, "Exif.Photo.FlashpixVersion", Exiv2::undefined, "48 49 48 48");
    addValue(data, "Exif.Photo.ColorSpace", Exiv2::unsignedShort, "1");
    addValue(data, "Exif.Photo.PixelXDimension", Exiv2::unsignedLong, std::to_string(kWidth));
    addValue(data, "Exif.Photo.PixelYDimension", Exiv2::unsignedLong, std::to_string(kHeight));
    addValue(data, "Exif.Photo.DateTimeOriginal", Exiv2::asciiString, when);
    addValue(data, "Exif.Photo.DateTimeDigitized", Exiv2::asciiString, when);
    addValue(data, "Exif.Photo.ExposureTime", Exiv2::unsignedRational, "1/125");
    addValue(data, "Exif.Photo.FNumber", Exiv2::unsignedRational, "28/10");
    addValue(data, "Exif.Photo.ISOSpeedRatings", Exiv2::unsignedShort, "100");
    addValue(data, "Exif.Photo.FocalLength", Exiv2::unsignedRational, "50/1");
    addValue(data, "Exif.GPSInfo.GPSVersionID", Exiv2::unsignedByte, "2 3 0 0");
    addValue(data, "Exif.GPSInfo.GPSLatitudeRef", Exiv2::asciiString, f.south ? "S" : "N");
    addValue(data, "Exif.GPSInfo.GPSLatitude", Exiv2::unsignedRational, lat);
    addValue(data, "Exif.GPSInfo.GPSLongitudeRef", Exiv2::asciiString, f.west ? "W" : "E");
    addValue(data, "Exif.GPSInfo.GPSLongitude", Exiv2::unsignedRational, lng);
    image->writeMetadata();

    Exiv2::BasicIo &io = image->io();
    const long size = long(io.size());
    std::vector<unsigned char> out(std::size_t(size > 0 ? size : 0));
    if (size <= 0 || io.open() != 0 || io.seek(0, Exiv2::BasicIo::beg) != 0
        || io.read(out.data(), size) != size)
        die("cannot take the JPEG back from exiv2");
    io.close();
    return out;
}

std::string fileName(std::int64_t index, const PhotoFacts &f)
{
    char name[64];
    // Two naming habits: cameras count, phones write the time.
    if (index % 3 == 0)
        std::snprintf(name, sizeof name, "DSC%05lld.JPG", static_cast<long long>(index % 100'000));
    else
        std::snprintf(name, sizeof name, "IMG_%04d%02d%02d_%02d%02d%02d_%05lld.jpg", f.year, f.month, f.day, f.hour,
                      f.minute, f.second, static_cast<long long>(index));
    return name;
}

void writeAll(int fd, const unsigned char *data, std::size_t length, std::int64_t offset, const std::string &path)
{
    while (length > 0) {
        const ssize_t n = ::pwrite(fd, data, length, offset);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            die("cannot write " + path + ": " + std::strerror(errno));
        data += n;
        length -= std::size_t(n);
        offset += n;
    }
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    if (argc < 3 || argc > 4) {
        std::fprintf(stderr, "usage: ombrisca-make-corpus DIR COUNT [SEED]\n");
        return 2;
    }
    const QString dir = QString::fromLocal8Bit(argv[1]);
    char *end = nullptr;
    const long long count = std::strtoll(argv[2], &end, 10);
    if (*end != '\0' || count < 0)
        die(std::string("COUNT must be a whole number, not ") + argv[2]);
    std::uint64_t seed = 1;
    if (argc == 4) {
        seed = std::strtoull(argv[3], &end, 10);
        if (*end != '\0')
            die(std::string("SEED must be a whole number, not ") + argv[3]);
    }
    if (!QDir().mkpath(dir))
        die("cannot create " + dir.toStdString());

    Exiv2::LogMsg::setLevel(Exiv2::LogMsg::error);
    const std::vector<unsigned char> jpeg = baseJpeg(seed);

    std::int64_t apparentBytes = 0;
    std::int64_t writtenBytes = 0;
    std::vector<unsigned char> tail(kTailBytes);
    for (long long i = 0; i < count; ++i) {
        const PhotoFacts facts = factsFor(seed, i);
        const std::vector<unsigned char> head = withExif(jpeg, facts);

        SplitMix64 rng{~seed ^ (std::uint64_t(i) * 0x9e3779b97f4a7c15ULL)};
        const std::int64_t size = kMinSize + std::int64_t(rng.below(kSizeSpread));
        for (std::size_t k = 0; k < tail.size(); k += 8) {
            const std::uint64_t word = rng.next();
            std::memcpy(tail.data() + k, &word, 8);
        }

        const std::string path = QDir(dir).filePath(QString::fromStdString(fileName(i, facts))).toStdString();
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0)
            die("cannot create " + path + ": " + std::strerror(errno));
        writeAll(fd, head.data(), head.size(), 0, path);
        // Everything between the picture and the tail stays a hole: it reads
        // as zeros and takes no disk space.
        writeAll(fd, tail.data(), tail.size(), size - kTailBytes, path);
        if (::close(fd) != 0)
            die("cannot close " + path + ": " + std::strerror(errno));
        apparentBytes += size;
        writtenBytes += std::int64_t(head.size()) + kTailBytes;
    }
    std::printf("wrote %lld files, %lld bytes (%lld bytes of data, the rest holes) into %s\n", count,
                static_cast<long long>(apparentBytes), static_cast<long long>(writtenBytes),
                dir.toLocal8Bit().constData());
    return 0;
}
