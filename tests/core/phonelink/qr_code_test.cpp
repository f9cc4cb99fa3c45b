#include "core/phonelink/identity/pairing.h"
#include "core/phonelink/identity/qr_code.h"

#include <QImage>
#include <QPainter>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace ombrisca::phonelink;

namespace {

QByteArray decode(const QImage &image, const QTemporaryDir &dir)
{
    const QString path = dir.filePath(QStringLiteral("qr.png"));
    if (!image.save(path))
        return "(not saved)";
    QProcess zbar;
    zbar.start(QStringLiteral("zbarimg"), {QStringLiteral("--raw"), QStringLiteral("-q"), path});
    zbar.waitForFinished(30000);
    QByteArray out = zbar.readAllStandardOutput();
    if (out.endsWith('\n'))
        out.chop(1);
    return out;
}

// The terminal drawing read back into pixels: light blocks white, blanks dark.
QImage fromTerminal(const QString &text)
{
    const QStringList lines = text.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    const int scale = 6;
    QImage image(int(lines.first().size()) * scale, int(lines.size()) * 2 * scale, QImage::Format_RGB32);
    image.fill(Qt::black);
    QPainter painter(&image);
    for (int row = 0; row < lines.size(); ++row) {
        for (int x = 0; x < lines[row].size(); ++x) {
            const QChar c = lines[row].at(x);
            const bool topLight = c == QChar(0x2588) || c == QChar(0x2580);
            const bool bottomLight = c == QChar(0x2588) || c == QChar(0x2584);
            if (topLight)
                painter.fillRect(x * scale, row * 2 * scale, scale, scale, Qt::white);
            if (bottomLight)
                painter.fillRect(x * scale, (row * 2 + 1) * scale, scale, scale, Qt::white);
        }
    }
    return image;
}

TEST(QrCode, ImageAndTerminalDecodeToTheExactPayload)
{
    if (QStandardPaths::findExecutable(QStringLiteral("zbarimg")).isEmpty())
        GTEST_SKIP() << "zbarimg is not installed";
    QTemporaryDir dir;
    const QByteArray payload = pairingPayload(QStringLiteral("192.168.1.9"), 54323, QStringLiteral("654321"),
                                              QStringLiteral("0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"));
    const auto code = encodeQr(payload);
    ASSERT_TRUE(code.has_value());
    EXPECT_EQ(decode(qrImage(*code, 200), dir), payload);
    EXPECT_EQ(decode(fromTerminal(qrTerminalText(*code)), dir), payload);
    EXPECT_FALSE(encodeQr(QByteArray(5000, 'x')).has_value()) << "too long for any QR code";
}

} // namespace
