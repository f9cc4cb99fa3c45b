#pragma once

#include <QByteArray>
#include <QImage>
#include <QString>
#include <QVector>

#include <optional>

namespace ombrisca::phonelink {

// A QR code as its square of modules (true = dark), without the quiet zone.
struct QrCode
{
    int size = 0;
    QVector<bool> modules; // row by row

    bool dark(int x, int y) const { return modules.at(y * size + x); }
};

// Encodes bytes (8-bit mode, error correction M); none when they do not fit.
std::optional<QrCode> encodeQr(const QByteArray &data);

// The code as an image of `pixels` × `pixels` (quiet zone included), black
// on white, each module a whole number of pixels wide where it can be.
QImage qrImage(const QrCode &code, int pixels);

// The code drawn with half blocks, two module rows per text line, dark
// modules as spaces on a light quiet zone so that a phone reads it from a
// dark or a light terminal alike.
QString qrTerminalText(const QrCode &code);

} // namespace ombrisca::phonelink
