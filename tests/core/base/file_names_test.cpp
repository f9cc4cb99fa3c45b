/*
 * Checks that file names, which are arbitrary bytes on disk, can be held as QString and turned
 * back into the same bytes. Chosen malformed sequences and random bytes go through decodeFileName
 * and encodeFileName, and displayFileName is checked separately as the one-way form for the
 * screen.
 */
#include "core/base/file_names.h"

#include <gtest/gtest.h>

#include <QSet>

#include <random>

using namespace ombrisca;

namespace {

TEST(FileNames, EveryByteStringComesBackTheSameAndDistinctNamesStayDistinct)
{
    const QByteArray names[] = {
        "IMG_0001.jpg",
        "vacanze \xc3\xa8 mare.jpg",          // UTF-8
        "\xf0\x9f\x8c\x8a.jpg",               // four bytes
        "bad\xff.jpg", "bad\xfe.jpg",         // stray bytes
        "dir\xff/in.jpg",
        "cut\xc3",                            // a sequence cut short
        "over\xc0\xaf long", "\xe0\x80\xaf",  // overlong forms
        "sur\xed\xa0\x80rogate",              // an encoded surrogate
        "pua\xee\xbe\x80.jpg",                // a name holding a kept character itself
        "pua\xee\xbf\xbf",
        QByteArray("nul\0inside", 10),
    };
    // Collects the decoded texts: two byte strings sharing one text could not both be encoded
    // back.
    QSet<QString> seen;
    for (const QByteArray &bytes : names) {
        const QString text = decodeFileName(bytes);
        EXPECT_EQ(encodeFileName(text), bytes) << bytes.toHex().constData();
        EXPECT_FALSE(seen.contains(text)) << bytes.toHex().constData();
        seen.insert(text);
        // Through UTF-8 and back, as the catalogue and JSON keep it.
        EXPECT_EQ(encodeFileName(QString::fromUtf8(text.toUtf8())), bytes) << bytes.toHex().constData();
    }
    EXPECT_EQ(decodeFileName("vacanze \xc3\xa8 mare.jpg"), QStringLiteral("vacanze è mare.jpg"));

    // The fixed seed makes a failure repeatable.
    std::mt19937 random(7);
    for (int i = 0; i < 20000; ++i) {
        // Lengths run from 0 to 11, so the empty name is covered; the buffer may start
        // uninitialized because the loop fills each byte.
        QByteArray bytes(int(random() % 12), Qt::Uninitialized);
        for (char &b : bytes)
            b = char(random() % 4 == 0 ? 0x80 | (random() & 0x7F) : random());
        ASSERT_EQ(encodeFileName(decodeFileName(bytes)), bytes) << bytes.toHex().constData();
    }
}

TEST(FileNames, KeptBytesAreShownAsReplacementCharacters)
{
    // Two undecodable bytes give two replacement characters, one for each.
    EXPECT_EQ(displayFileName(decodeFileName("bad\xff\xfe.jpg")), QStringLiteral("bad\uFFFD\uFFFD.jpg"));
    EXPECT_EQ(displayFileName(QStringLiteral("vacanze è.jpg")), QStringLiteral("vacanze è.jpg"));
}

} // namespace
