/*
 * Encodes bytes with libqrencode and draws the result as an image or as terminal text. encodeQr
 * copies the modules into a QrCode that carries no margin, so qrImage and qrTerminalText each add
 * kQuietZone themselves.
 */
#include "core/phonelink/identity/qr_code.h"

#include <QPainter>

#include <qrencode.h>

namespace ombrisca::phonelink {

namespace {
constexpr int kQuietZone = 4; // modules of white around the code, as readers expect
} // namespace

std::optional<QrCode> encodeQr(const QByteArray &data)
{
    // Version 0 lets the library pick the smallest symbol that holds the data.
    QRcode *encoded = QRcode_encodeData(int(data.size()), reinterpret_cast<const unsigned char *>(data.constData()), 0,
                                        QR_ECLEVEL_M);
    if (!encoded)
        return std::nullopt;
    QrCode code;
    code.size = encoded->width;
    code.modules.resize(qsizetype(code.size) * code.size);
    // The library keeps one byte per module with flags in the higher bits; only the lowest bit
    // says dark.
    for (int i = 0; i < code.size * code.size; ++i)
        code.modules[i] = (encoded->data[i] & 1) != 0;
    QRcode_free(encoded);
    return code;
}

QImage qrImage(const QrCode &code, int pixels)
{
    QImage image(pixels, pixels, QImage::Format_RGB32);
    image.fill(Qt::white);
    // For 21 modules in 300 pixels, total is 29, scale 10 and offset 5 + 40 = 45: the 10 spare
    // pixels are split between both sides.
    const int total = code.size + 2 * kQuietZone;
    const int scale = std::max(1, pixels / total);
    const int offset = (pixels - scale * total) / 2 + scale * kQuietZone;
    QPainter painter(&image);
    painter.setPen(Qt::NoPen);
    painter.setBrush(Qt::black);
    for (int y = 0; y < code.size; ++y) {
        for (int x = 0; x < code.size; ++x) {
            if (code.dark(x, y))
                painter.drawRect(offset + x * scale, offset + y * scale, scale, scale);
        }
    }
    return image;
}

QString qrTerminalText(const QrCode &code)
{
    const int total = code.size + 2 * kQuietZone;
    // Takes coordinates that include the margin; whatever falls outside the code is light and
    // never reaches the module array.
    auto dark = [&code](int x, int y) {
        x -= kQuietZone;
        y -= kQuietZone;
        return x >= 0 && y >= 0 && x < code.size && y < code.size && code.dark(x, y);
    };
    QString text;
    // With 21 modules total is 29, giving 15 text lines; the last has no lower row, which then
    // counts as light.
    for (int y = 0; y < total; y += 2) {
        for (int x = 0; x < total; ++x) {
            const bool top = dark(x, y);
            const bool bottom = y + 1 < total && dark(x, y + 1);
            // Light is drawn, dark is left blank.
            if (!top && !bottom)
                text += QChar(0x2588); // full block
            else if (!top)
                text += QChar(0x2580); // upper half
            else if (!bottom)
                text += QChar(0x2584); // lower half
            else
                text += QLatin1Char(' ');
        }
        text += QLatin1Char('\n');
    }
    return text;
}

} // namespace ombrisca::phonelink
