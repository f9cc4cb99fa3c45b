#include "common/thumbnail.h"

#include <cerrno>
#include <string_view>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vips/vips.h>

#include "common/files.h"
#include "common/protocol.h"

namespace ombrisca::helpers {

namespace {

// Baseline JPEG cannot hold more rows than this.
constexpr int kMaxJpegSide = 65500;

// Owns one VipsImage reference.
class ImageRef
{
public:
    ImageRef() = default;
    ImageRef(const ImageRef &) = delete;
    ImageRef &operator=(const ImageRef &) = delete;
    ~ImageRef() { reset(nullptr); }

    VipsImage *get() const { return m_image; }
    VipsImage **out() { return &m_image; }
    void reset(VipsImage *image)
    {
        if (m_image)
            g_object_unref(m_image);
        m_image = image;
    }

private:
    VipsImage *m_image = nullptr;
};

// Replaces `image` by `op(image, &result)`; false when the operation fails.
template <typename Op>
bool apply(ImageRef &image, Op op)
{
    VipsImage *result = nullptr;
    if (op(image.get(), &result) != 0)
        return false;
    image.reset(result);
    return true;
}

// Takes and clears libvips' error text. The buffer is shared by the whole
// process, so with several workers a message may land with the wrong
// request; the fallback keeps the reply meaningful then.
std::string takeVipsError(const char *fallback)
{
    char *buffer = vips_error_buffer_copy();
    std::string text = buffer ? buffer : "";
    g_free(buffer);
    while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
        text.pop_back();
    for (std::size_t at = text.find('\n'); at != std::string::npos; at = text.find('\n', at))
        text.replace(at, 1, "; ");
    return text.empty() ? fallback : text;
}

// libvips reads "name[options]" as a file name followed by load options and
// cannot be told otherwise, so a path that really ends in "]" is handed over
// as the descriptor of the opened file instead.
class VipsPath
{
public:
    explicit VipsPath(const std::string &path) : m_name(path)
    {
        if (path.empty() || path.back() != ']')
            return;
        m_fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (m_fd >= 0)
            m_name = "/proc/self/fd/" + std::to_string(m_fd);
    }
    VipsPath(const VipsPath &) = delete;
    VipsPath &operator=(const VipsPath &) = delete;
    ~VipsPath()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }

    const char *c_str() const { return m_name.c_str(); }

private:
    std::string m_name;
    int m_fd = -1;
};

// GLib's warnings (libvips reports damaged pixels this way) as one
// diagnostic line each, like the helpers' own.
GLogWriterOutput writeLog(GLogLevelFlags level, const GLogField *fields, gsize count, gpointer program)
{
    if (level & (G_LOG_LEVEL_DEBUG | G_LOG_LEVEL_INFO))
        return G_LOG_WRITER_HANDLED;
    std::string domain, message;
    for (gsize i = 0; i < count; ++i) {
        const std::string_view key = fields[i].key;
        const char *value = static_cast<const char *>(fields[i].value);
        if (!value || fields[i].length >= 0)
            continue;
        if (key == "GLIB_DOMAIN")
            domain = value;
        else if (key == "MESSAGE")
            message = value;
    }
    diagnose(static_cast<const char *>(program), (domain.empty() ? "" : domain + ": ") + message);
    return G_LOG_WRITER_HANDLED;
}

ThumbnailResult decodeFailure(const char *fallback)
{
    return {takeVipsError(fallback), true};
}

// Thumbnail pixels as 8-bit sRGB without alpha, ready for JPEG.
bool toJpegPixels(ImageRef &image)
{
    if (vips_image_get_interpretation(image.get()) != VIPS_INTERPRETATION_sRGB
        && !apply(image, [](VipsImage *in, VipsImage **out) {
               return vips_colourspace(in, out, VIPS_INTERPRETATION_sRGB, nullptr);
           }))
        return false;
    if (vips_image_hasalpha(image.get())) {
        const double white = vips_image_get_format(image.get()) == VIPS_FORMAT_USHORT ? 65535.0 : 255.0;
        const bool flattened = apply(image, [white](VipsImage *in, VipsImage **out) {
            VipsArrayDouble *background = vips_array_double_newv(1, white);
            const int status = vips_flatten(in, out, "background", background, "max_alpha", white, nullptr);
            vips_area_unref(VIPS_AREA(background));
            return status;
        });
        if (!flattened)
            return false;
    }
    if (vips_image_get_format(image.get()) != VIPS_FORMAT_UCHAR
        && !apply(image, [](VipsImage *in, VipsImage **out) { return vips_cast_uchar(in, out, nullptr); }))
        return false;
    return true;
}

// Reads a file a buffer at a time.
class ByteReader
{
public:
    explicit ByteReader(int fd) : m_fd(fd) {}
    // The next byte, or -1 at the end of the file (or on a read error).
    int next()
    {
        if (m_at == m_size) {
            ssize_t got;
            do
                got = ::read(m_fd, m_buffer, sizeof m_buffer);
            while (got < 0 && errno == EINTR);
            if (got <= 0)
                return -1;
            m_size = std::size_t(got);
            m_at = 0;
        }
        return m_buffer[m_at++];
    }
    bool skip(std::size_t count)
    {
        for (; count > 0; --count) {
            if (next() < 0)
                return false;
        }
        return true;
    }

private:
    int m_fd;
    unsigned char m_buffer[64 * 1024];
    std::size_t m_size = 0;
    std::size_t m_at = 0;
};

// Whether a JPEG file ends before its end-of-image marker. libvips reports
// such a file only while decoding a tile, and when the picture is shrunk
// on load that report can be lost, leaving a thumbnail grey where the
// pixels are missing: the markers are walked here instead. Anything that
// is not a JPEG, or that this walk does not understand, is left to libvips.
bool jpegEndsEarly(const std::string &path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    ByteReader in(fd);
    const auto finish = [fd](bool early) {
        ::close(fd);
        return early;
    };
    if (in.next() != 0xFF || in.next() != 0xD8)
        return finish(false);
    int marker = -1;
    for (;;) {
        if (marker < 0) {
            int byte = in.next();
            if (byte != 0xFF)
                return finish(byte < 0);
            do
                byte = in.next();
            while (byte == 0xFF);
            if (byte < 0)
                return finish(true);
            marker = byte;
        }
        if (marker == 0xD9)
            return finish(false);
        // Markers without a segment.
        if (marker == 0x01 || marker == 0xD8 || (marker >= 0xD0 && marker <= 0xD7)) {
            marker = -1;
            continue;
        }
        const int high = in.next();
        const int low = in.next();
        if (high < 0 || low < 0)
            return finish(true);
        const std::size_t length = std::size_t(high) << 8 | std::size_t(low);
        if (length < 2)
            return finish(false);
        if (!in.skip(length - 2))
            return finish(true);
        if (marker != 0xDA) {
            marker = -1;
            continue;
        }
        // Entropy-coded data follows a scan's header, up to the next marker
        // (0xFF 0x00 is a stuffed byte, 0xFF 0xD0-0xD7 a restart).
        marker = -1;
        while (marker < 0) {
            const int byte = in.next();
            if (byte < 0)
                return finish(true);
            if (byte != 0xFF)
                continue;
            int after = in.next();
            while (after == 0xFF)
                after = in.next();
            if (after < 0)
                return finish(true);
            if (after != 0x00 && !(after >= 0xD0 && after <= 0xD7))
                marker = after;
        }
    }
}

} // namespace

bool startVips(const char *program, const char *argv0)
{
    g_log_set_writer_func(writeLog, const_cast<char *>(program), nullptr);
    if (VIPS_INIT(argv0) != 0) {
        diagnose(program, "cannot start libvips: " + takeVipsError("unknown error"));
        return false;
    }
    // Every picture is read once; a cache would only grow.
    vips_cache_set_max(0);
    vips_cache_set_max_mem(0);
    vips_cache_set_max_files(0);
    return true;
}

ThumbnailResult makeThumbnail(const std::string &source, const std::string &destination, int size)
{
    // Reasons libvips would give vaguely, or mixed up with other workers'.
    struct stat info {};
    if (::stat(source.c_str(), &info) != 0)
        return {"cannot read " + source + ": " + errnoText(errno)};
    if (!S_ISREG(info.st_mode))
        return {"not a regular file: " + source};
    if (info.st_size == 0)
        return {"empty file: " + source};

    const VipsPath name(source);
    {
        // The header alone, to refuse a huge picture before any pixel is decoded.
        ImageRef header;
        header.reset(vips_image_new_from_file(name.c_str(), "access", VIPS_ACCESS_SEQUENTIAL, nullptr));
        if (!header.get())
            return decodeFailure("not a picture libvips can read");
        const std::uint64_t width = vips_image_get_width(header.get());
        const std::uint64_t height = vips_image_get_height(header.get());
        if (width * height > kMaxPixels)
            return {"picture too large: " + std::to_string(width) + " x " + std::to_string(height)
                    + " pixels, more than " + std::to_string(kMaxPixels)};
    }

    if (jpegEndsEarly(source))
        return {"truncated JPEG: the file ends before the picture does", true};

    // vips_thumbnail fits inside width x height; an unreachable height makes
    // the width the only bound. Shrink-on-load keeps big JPEGs, HEICs and
    // PDFs cheap, and a truncated file fails instead of coming out grey.
    ImageRef image;
    if (vips_thumbnail(name.c_str(), image.out(), size, "height", VIPS_MAX_COORD, "fail_on", VIPS_FAIL_ON_TRUNCATED,
                       nullptr)
        != 0)
        return decodeFailure("cannot decode the picture");
    if (vips_image_get_height(image.get()) > kMaxJpegSide)
        return {"thumbnail would be more than " + std::to_string(kMaxJpegSide) + " pixels tall, too tall for JPEG"};
    if (!toJpegPixels(image))
        return decodeFailure("cannot convert the picture to sRGB");

    if (std::string error = ensureParentFolder(destination); !error.empty())
        return {std::move(error)};
    // Pixels are decoded while saving, so a damaged file shows up here.
    const std::string temporary = temporaryBeside(destination);
    if (vips_jpegsave(image.get(), temporary.c_str(), "Q", 82, "strip", TRUE, nullptr) != 0) {
        ::unlink(temporary.c_str());
        return decodeFailure("cannot write the thumbnail");
    }
    return {commitTemporary(temporary, destination)};
}

} // namespace ombrisca::helpers
