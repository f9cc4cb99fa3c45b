#include "core/base/log_service.h"
#include "core/lifecycle/ombrisca.h"
#include "core/media/content_hash.h"
#include "core/phonelink/identity/trusted_devices.h"
#include "core/phonelink/routes/transfer_commands.h"
#include "paired_core.h"
#include "support/test_support.h"

#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

using namespace ombrisca;
using namespace ombrisca::phonelink;
using ombrisca::test::await;
using Json = nlohmann::json;

namespace {

// Noon local time keeps the year stable: even for 2 January 2019, a change of time zone cannot
// move the timestamp into another year and so into another year folder.
qint64 msOf(int year, int month, int day)
{
    return QDateTime(QDate(year, month, day), QTime(12, 0)).toMSecsSinceEpoch();
}

TEST(UploadDestination, FollowsTheTypeAndFolderAndRefusesWhatLeadsOutside)
{
    // Read once and passed on as the fallback year, so both sides agree even across New Year.
    const int now = QDate::currentDate().year();
    // A Camera folder, or none at all, leads to DCIM/Camera and a year; an album keeps its own
    // folder, so Pictures/Trips becomes /B/Pictures/Pictures/Trips; audio and documents drop the
    // folder. The NUL rows give std::string an explicit length, because a bare literal would stop
    // at the NUL and test only "a" or "Tr".
    const struct
    {
        const char *name;
        Json file;
        const char *expected; // nullptr: refused
    } cases[] = {
        {"camera photo", {{"name", "a.jpg"}, {"folder", "Camera"}, {"created_at", msOf(2021, 6, 1)}},
         "/B/Pictures/DCIM/Camera/2021/a.jpg"},
        {"no folder, no date", {{"name", "a.jpg"}}, nullptr},
        {"album", {{"name", "a.jpg"}, {"folder", "Screenshots"}}, "/B/Pictures/Screenshots/a.jpg"},
        {"nested album", {{"name", "a.jpg"}, {"folder", "Pictures/Trips"}}, "/B/Pictures/Pictures/Trips/a.jpg"},
        {"video in its own folder", {{"name", "v.mp4"}, {"folder", "Movies"}, {"mediaType", "video"}, {"isVideoRoot", true}},
         "/B/Videos/Movies/v.mp4"},
        {"video with pictures", {{"name", "v.mp4"}, {"folder", "Movies"}, {"mediaType", 1}}, "/B/Pictures/Movies/v.mp4"},
        {"camera video", {{"name", "v.mp4"}, {"folder", "Camera"}, {"mediaType", 1}, {"created_at", msOf(2019, 1, 2)}},
         "/B/Pictures/DCIM/Camera/2019/v.mp4"},
        {"audio", {{"name", "s.m4a"}, {"folder", "Recordings"}, {"mediaType", "audio"}}, "/B/Music/s.m4a"},
        {"document", {{"name", "d.pdf"}, {"folder", "Download"}, {"mediaType", 3}}, "/B/Documents/d.pdf"},
        {"unknown type", {{"name", "d.bin"}, {"mediaType", "other"}}, "/B/Documents/d.bin"},
        {"backslash name", {{"name", "..\\x.jpg"}}, nullptr},
        {"slash name", {{"name", "../x.jpg"}}, nullptr},
        {"dot-dot name", {{"name", ".."}}, nullptr},
        {"empty name", {{"name", ""}}, nullptr},
        {"absolute folder", {{"name", "a.jpg"}, {"folder", "/etc"}}, nullptr},
        {"drive folder", {{"name", "a.jpg"}, {"folder", "C:\\Windows"}}, nullptr},
        {"climbing folder", {{"name", "a.jpg"}, {"folder", "a/../../b"}}, nullptr},
        {"climbing folder, other separator", {{"name", "a.jpg"}, {"folder", "a\\..\\b"}}, nullptr},
        {"NUL in the name", {{"name", std::string("a\0.sh.jpg", 9)}}, nullptr},
        {"NUL in the folder", {{"name", "a.jpg"}, {"folder", std::string("Tr\0ips", 6)}}, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const auto got = computeDestPath(QStringLiteral("/B"), parseUploadRecord(c.file), now);
        // This row also carries nullptr, yet it must be accepted: its path holds the current year,
        // which a literal cannot. Tested after c.expected, it would fall into the branch for
        // refusals.
        if (std::string(c.name) == "no folder, no date") {
            ASSERT_TRUE(got);
            EXPECT_EQ(*got, QStringLiteral("/B/Pictures/DCIM/Camera/%1/a.jpg").arg(now));
        } else if (c.expected) {
            ASSERT_TRUE(got);
            EXPECT_EQ(*got, QString::fromLatin1(c.expected));
        } else {
            EXPECT_FALSE(got) << got->toStdString();
        }
    }
    // A date beyond any clock reads as none, not as garbage.
    EXPECT_EQ(computeDestPath(QStringLiteral("/B"), parseUploadRecord({{"name", "a.jpg"}, {"created_at", 1.2e21}}), now),
              QStringLiteral("/B/Pictures/DCIM/Camera/%1/a.jpg").arg(now));
    EXPECT_TRUE(isWhatsAppFile(parseUploadRecord({{"folder", "WhatsApp Video"}})));
    EXPECT_FALSE(isWhatsAppFile(parseUploadRecord({{"folder", "Camera"}})));
}

TEST(UploadCommand, TheFileContentIsCutOutWhateverTheWriterDid)
{
    const char raw[] = "\xFF\xD8\xFF\xE0 a file with /?> in Base64";
    const QByteArray content(raw, sizeof raw - 1);
    const QByteArray plain = content.toBase64();
    QByteArray escaped = plain;
    escaped.replace("/", "\\/");
    const QByteArray wrapped = plain.left(20) + "\\n" + plain.mid(20);
    const struct
    {
        const char *name;
        QByteArray request;
    } cases[] = {
        {"plain", R"({"command":"send_file","bytes":")" + plain + R"(","file":{"name":"a.jpg"}})"},
        {"escaped slashes", R"({"command":"send_file","file":{"name":"a.jpg"},"bytes" : ")" + escaped + R"("})"},
        {"wrapped lines", R"({"command":"send_file","file":{"name":"a.jpg"},"bytes":")" + wrapped + R"("})"},
        {"unicode escape", R"({"command":"send_file","file":{"name":"a.jpg"},"bytes":")" + plain.left(4) + R"(\u0041)"
                               + plain.mid(5) + R"("})"},
        {"nested first", R"({"command":"send_file","file":{"name":"a.jpg","bytes":"AAAA"},"bytes":")" + plain + R"("})"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const UploadCommand parsed = parseUploadCommand(c.request);
        EXPECT_EQ(parsed.body.value("command", ""), "send_file");
        EXPECT_EQ(parsed.body.at("file").value("name", ""), "a.jpg");
        EXPECT_FALSE(parsed.body.contains("bytes"));
        if (std::string(c.name) == "unicode escape")
            EXPECT_EQ(QByteArray::fromBase64(parsed.base64), QByteArray::fromBase64(plain.left(4) + "A" + plain.mid(5)));
        else
            EXPECT_EQ(QByteArray::fromBase64(parsed.base64), content);
    }
    EXPECT_TRUE(parseUploadCommand(R"({"command":"ping"})").base64.isEmpty());
    EXPECT_THROW(parseUploadCommand("[1]"), std::exception);
    EXPECT_THROW(parseUploadCommand(R"({"bytes":"AAAA")"), std::exception);
}

TEST(UploadCommand, Base64DecodesLikeTheLenientDecoder)
{
    QByteArray content;
    // content grows by one byte per round, so sizes 0 to 39 go through the three padding forms:
    // none, two and one equals sign. At size 0 the second check decodes a lone line break; from
    // size 7 on, the text has at least 12 characters and the break falls inside a group of four.
    for (int size = 0; size < 40; ++size) {
        SCOPED_TRACE(size);
        const QByteArray text = content.toBase64();
        EXPECT_EQ(decodeBase64(text), content);
        EXPECT_EQ(decodeBase64(text.left(10) + "\n" + text.mid(10)), content) << "a line break is skipped";
        content += char(size * 37 + 11);
    }
    // For malformed input Qt's decoder supplies the expected value: a foreign character, missing
    // padding, padding in the middle, padding alone.
    for (const QByteArray &odd : {QByteArray("QUJD*"), QByteArray("QUJ"), QByteArray("Q=JD"), QByteArray("====")})
        EXPECT_EQ(decodeBase64(odd), QByteArray::fromBase64(odd)) << odd.constData();
}

// Text long enough for the wide decoder's 32-character blocks, clean or with
// one character outside the alphabet in a block, between blocks or in the
// short end that the narrow decoder takes.
TEST(UploadCommand, LongTextDecodesTheSameInBlocksAndAroundThem)
{
    QByteArray content;
    for (int i = 0; i < 3000; ++i)
        content += char((i * 131 + i / 7) % 256);
    for (const int size : {24, 47, 48, 95, 96, 1000, 3000}) {
        SCOPED_TRACE(size);
        const QByteArray text = content.left(size).toBase64();
        QByteArray out(base64DecodeRoom(text.size()), '\0');
        const auto made = decodeCleanBase64(text, out.data());
        ASSERT_TRUE(made);
        EXPECT_EQ(out.left(*made), content.left(size));
        EXPECT_EQ(decodeBase64(text), content.left(size));
        for (const qsizetype at : {qsizetype(0), qsizetype(31), qsizetype(32), text.size() / 2, text.size() - 3}) {
            if (at >= text.size() - 1)
                continue; // an "=" there is padding
            SCOPED_TRACE(at);
            for (const char stray : {'*', '=', '\n', '\x80'}) {
                QByteArray odd = text;
                odd[at] = stray;
                EXPECT_FALSE(decodeCleanBase64(odd, out.data()));
                EXPECT_EQ(decodeBase64(odd), QByteArray::fromBase64(odd));
            }
        }
    }
}

class TransferCommandsTest : public test::PairedCoreTest
{
protected:
    void SetUp() override
    {
        PairedCoreTest::SetUp();
        commands.baseFolder = base.path();
    }

    Json run(Json request)
    {
        request["device_id"] = "phone";
        request["token"] = token.toStdString();
        const auto reply = await(commands.handleTcpConnection(QByteArray::fromStdString(request.dump())));
        return reply ? Json::parse(reply->toStdString()) : Json();
    }
    static Json record(const QByteArray &content, const char *name, const char *folder = "Camera")
    {
        return {{"id", media::quickHashBytes(content).toStdString()},
                {"name", name},
                {"size", content.size()},
                {"created_at", msOf(2021, 6, 15)},
                {"folder", folder},
                {"lat", 45.5},
                {"lng", 9.2}};
    }
    Json sendFile(const QByteArray &content, Json file)
    {
        return run({{"command", "send_file"}, {"file", std::move(file)}, {"bytes", content.toBase64().toStdString()}});
    }
    Json sendChunk(const Json &file, int index, int total, const QByteArray &bytes)
    {
        return run({{"command", "send_file_chunk"},
                    {"file", file},
                    {"chunk_index", index},
                    {"total_chunks", total},
                    {"bytes", bytes.toBase64().toStdString()}});
    }
    QString camera(const char *name) const { return base.filePath(QStringLiteral("Pictures/DCIM/Camera/2021/") + QLatin1String(name)); }
    sql::Rows copiesOf(const QByteArray &content)
    {
        return await(core.db()->query(
            QStringLiteral("SELECT c.device_id, c.path, c.status, f.lat FROM copies c JOIN files f ON f.id = c.file_id "
                           "WHERE f.hash = ? ORDER BY c.device_id"),
            sql::params(media::quickHashBytes(content))));
    }
    // What an earlier try left in the temporary file of an upload to `name`.
    bool leaveTemporary(const QByteArray &name, const QByteArray &bytes) const
    {
        QFile leftover(camera(("." + name + ".ombrisca-part").constData()));
        return QDir().mkpath(QFileInfo(leftover).absolutePath()) && leftover.open(QIODevice::WriteOnly)
               && leftover.write(bytes) == bytes.size();
    }
    QStringList leftovers(const QString &folder) const
    {
        return QDir(folder).entryList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot);
    }

    QTemporaryDir base;
    TransferCommands commands{core.phoneContext()};
};

// Without a log path the file name is empty and cannot be opened, so the answer is false.
bool logContains(const QString &line)
{
    const auto path = LogService::logPath();
    QFile file(path.value_or(QString()));
    return file.open(QIODevice::ReadOnly) && QString::fromUtf8(file.readAll()).contains(line);
}

// size includes the four leading JPEG bytes: photo('a', 5000) is those 4 plus 4996 times a.
// Changing only the fill gives another file of the same size.
QByteArray photo(char fill, int size)
{
    return QByteArray("\xFF\xD8\xFF\xE0", 4) + QByteArray(size - 4, fill);
}

TEST_F(TransferCommandsTest, AuthenticationPingAndMalformedRequests)
{
    EXPECT_EQ(run({{"command", "ping"}}), (Json{{"status", "pong"}}));
    // Sent without run(), which would overwrite the wrong token with the valid one.
    const auto refused = await(commands.handleTcpConnection(R"({"command":"ping","device_id":"phone","token":"nope"})"));
    ASSERT_TRUE(refused);
    // Compared as raw bytes, which pins the order of the keys too.
    EXPECT_EQ(*refused, QByteArray(R"({"status":"error","error":"unauthorized"})"));
    EXPECT_FALSE(await(commands.handleTcpConnection("[1,2]")));
    EXPECT_FALSE(await(commands.handleTcpConnection("{\"command\":")));
    EXPECT_TRUE(run({{"command", "format_disk"}}).is_null()) << "an unknown command gets no reply";
}

TEST_F(TransferCommandsTest, AWholeFileLandsVerifiedAndRecorded)
{
    const QByteArray content = photo('a', 5000);
    EXPECT_EQ(sendFile(content, record(content, "IMG_1.jpg")), (Json{{"status", "ok"}}));
    QFile stored(camera("IMG_1.jpg"));
    ASSERT_TRUE(stored.open(QIODevice::ReadOnly));
    EXPECT_EQ(stored.readAll(), content);
    EXPECT_EQ(QFileInfo(stored).lastModified().toMSecsSinceEpoch(), msOf(2021, 6, 15));
    EXPECT_EQ(leftovers(QFileInfo(stored).absolutePath()), QStringList{QStringLiteral("IMG_1.jpg")});
    const auto copies = copiesOf(content);
    ASSERT_EQ(copies.size(), 2);
    EXPECT_EQ(copies[0].stringOr(u"device_id"), QStringLiteral("pc_local"));
    EXPECT_EQ(copies[0].stringOr(u"path"), camera("IMG_1.jpg"));
    EXPECT_EQ(copies[1].stringOr(u"device_id"), QStringLiteral("phone"));
    // The phone's row holds the folder and name it reported, without the year or the base folder.
    EXPECT_EQ(copies[1].stringOr(u"path"), QStringLiteral("/Camera/IMG_1.jpg"));
    EXPECT_EQ(copies[1].intOr(u"status", -1), 1);
    EXPECT_DOUBLE_EQ(copies[1].value(u"lat").toDouble(), 45.5);

    // Sent again: already on disk, nothing written twice.
    EXPECT_EQ(sendFile(content, record(content, "IMG_1.jpg")), (Json{{"status", "ok"}}));
    EXPECT_EQ(leftovers(QFileInfo(stored).absolutePath()).size(), 1);
    // The count alone could not tell a skipped upload from one that overwrote the same name; the
    // log line does.
    EXPECT_TRUE(logContains(QStringLiteral("File già presente (hash+copia tel aggiornati): IMG_1.jpg")));
}

TEST_F(TransferCommandsTest, WhatIsNotTakenIsAcknowledgedAndNotStored)
{
    const QByteArray content = photo('w', 3000);
    const struct
    {
        const char *name;
        const char *fileName;
        const char *folder;
    } cases[] = {{"WhatsApp", "VID_1.mp4", "WhatsApp/Media/WhatsApp Video"}, {"climbing name", "..\\x.jpg", "Camera"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const Json file = record(content, c.fileName, c.folder);
        EXPECT_EQ(sendFile(content, file), (Json{{"status", "ok"}}));
        for (int i = 0; i < 2; ++i)
            EXPECT_EQ(sendChunk(file, i, 2, content), (Json{{"status", "ok"}, {"chunk", i}}));
        // No piece was kept, so the answer stays at 0 even after both chunks were acknowledged.
        EXPECT_EQ(run({{"command", "check_chunks"}, {"file", file}, {"total_chunks", 2}, {"chunk_size", 10}}),
                  (Json{{"status", "ok"}, {"next_chunk", 0}}));
    }
    // Searches the whole base folder, because a climbing name could land away from the expected
    // place.
    QStringList everything;
    for (QDirIterator it(base.path(), QDir::Files | QDir::Hidden, QDirIterator::Subdirectories); it.hasNext();)
        everything << it.next();
    EXPECT_TRUE(everything.isEmpty()) << everything.join(QLatin1Char(' ')).toStdString();
    EXPECT_TRUE(copiesOf(content).isEmpty());
}

TEST_F(TransferCommandsTest, ABadTransferLeavesNothingAndIsToldWhy)
{
    const QByteArray content = photo('b', 4000);
    Json wrong = record(content, "IMG_2.jpg");
    wrong["id"] = std::string(64, 'f');
    EXPECT_EQ(sendFile(content, wrong), (Json{{"status", "error"}, {"reason", "hash_mismatch"}}));
    EXPECT_FALSE(QFileInfo::exists(camera("IMG_2.jpg")));

    // Joined chunks: a wrong hash, and a file that starts with four zeros.
    const QByteArray zeros = QByteArray(4, '\0') + QByteArray(3000, 'z');
    // The second row announces the true hash of its bytes, so its refusal can only come from the
    // header.
    const struct
    {
        const char *name;
        QByteArray content;
        Json file;
        const char *reason;
    } cases[] = {{"hash", content, wrong, "hash_mismatch"}, {"header", zeros, record(zeros, "IMG_3.jpg"), "corrupt_header"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The hash covers the whole file, so the first piece is accepted even under a wrong
        // record. The error comes with the second, when 2000 + 2000 bytes, or 2000 + 1004 for
        // zeros, are joined.
        EXPECT_EQ(sendChunk(c.file, 0, 2, c.content.left(2000)), (Json{{"status", "ok"}, {"chunk", 0}}));
        EXPECT_EQ(sendChunk(c.file, 1, 2, c.content.mid(2000)),
                  (Json{{"status", "error"}, {"chunk", 1}, {"reason", c.reason}}));
    }
    EXPECT_TRUE(leftovers(QFileInfo(camera("x")).absolutePath()).isEmpty())
        << leftovers(QFileInfo(camera("x")).absolutePath()).join(QLatin1Char(' ')).toStdString();
    EXPECT_TRUE(copiesOf(content).isEmpty());
}

TEST_F(TransferCommandsTest, ChunksOutOfOrderJoinOnTheLastAndResumeWhereTheyStopped)
{
    const QByteArray content = photo('c', 3000);
    const Json file = record(content, "IMG_4.jpg");
    EXPECT_EQ(sendChunk(file, 0, 3, content.left(1000)), (Json{{"status", "ok"}, {"chunk", 0}}));
    // The highest index must not trigger the join while piece 1 is missing.
    EXPECT_EQ(sendChunk(file, 2, 3, content.mid(2000)), (Json{{"status", "ok"}, {"chunk", 2}}));
    EXPECT_FALSE(QFileInfo::exists(camera("IMG_4.jpg")));
    // A waiting piece lies next to the destination, under its name plus .c and the index.
    EXPECT_TRUE(QFileInfo::exists(camera("IMG_4.jpg.c2")));
    EXPECT_EQ(sendChunk(file, 1, 3, content.mid(1000, 1000)), (Json{{"status", "ok"}, {"chunk", 1}}));
    QFile joined(camera("IMG_4.jpg"));
    ASSERT_TRUE(joined.open(QIODevice::ReadOnly));
    EXPECT_EQ(joined.readAll(), content);
    EXPECT_EQ(leftovers(QFileInfo(joined).absolutePath()), QStringList{QStringLiteral("IMG_4.jpg")});
    EXPECT_EQ(copiesOf(content).size(), 2);

    // Four chunks of 1000: 0 and 1 whole, 2 short — resume at 2.
    const QByteArray big = photo('d', 3500);
    const Json four = record(big, "IMG_5.jpg");
    sendChunk(four, 0, 4, big.left(1000));
    sendChunk(four, 1, 4, big.mid(1000, 1000));
    // Only 400 of 1000 bytes: the piece exists, but its size shows that it is incomplete.
    sendChunk(four, 2, 4, big.mid(2000, 400));
    EXPECT_EQ(run({{"command", "check_chunks"}, {"file", four}, {"total_chunks", 4}, {"chunk_size", 1000}}),
              (Json{{"status", "ok"}, {"next_chunk", 2}}));
    // The full piece must replace the short one; appended to it, the resulting 1400 bytes would
    // spoil the joined hash.
    sendChunk(four, 2, 4, big.mid(2000, 1000));
    EXPECT_EQ(run({{"command", "check_chunks"}, {"file", four}, {"total_chunks", 4}, {"chunk_size", 1000}}),
              (Json{{"status", "ok"}, {"next_chunk", 3}}));
    // The last piece has only 500 bytes, 3500 - 3 * 1000, and is complete all the same.
    EXPECT_EQ(sendChunk(four, 3, 4, big.mid(3000)), (Json{{"status", "ok"}, {"chunk", 3}}));
    EXPECT_EQ(copiesOf(big).size(), 2);
}

// Chunks of any sizes and order, over whatever an earlier try left in the
// temporary file, make exactly the bytes sent in chunk order.
TEST_F(TransferCommandsTest, ChunksOfUnevenSizesJoinInTheirOrder)
{
    const QByteArray content = photo('u', 3000) + QByteArray("tail");
    const struct
    {
        const char *name;
        QList<std::pair<int, int>> pieces; // (start, length) in content, sent in this order
        QByteArray leftover;               // in the temporary file before the first chunk
    } cases[] = {
        {"even", {{0, 1000}, {1000, 1000}, {2000, 1004}}, {}},
        {"even, last first, over a longer leftover", {{2000, 1004}, {0, 1000}, {1000, 1000}}, QByteArray(9000, 'x')},
        {"a longer middle chunk", {{0, 1000}, {1000, 1200}, {2200, 804}}, {}},
        {"a longer middle chunk, sent last", {{0, 1000}, {2200, 804}, {1000, 1200}}, {}},
    };
    int n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const QByteArray name = "IMG_U" + QByteArray::number(++n) + ".jpg";
        const Json file = record(content, name.constData());
        if (!c.leftover.isEmpty()) {
            ASSERT_TRUE(QDir().mkpath(QFileInfo(camera("x")).absolutePath()));
            QFile leftover(camera(("." + name + ".ombrisca-part").constData()));
            ASSERT_TRUE(leftover.open(QIODevice::WriteOnly));
            leftover.write(c.leftover);
        }
        QList<std::pair<int, int>> ordered = c.pieces;
        std::sort(ordered.begin(), ordered.end());
        for (const auto &[start, length] : c.pieces) {
            const int index = int(ordered.indexOf(std::pair{start, length}));
            EXPECT_EQ(sendChunk(file, index, 3, content.mid(start, length)), (Json{{"status", "ok"}, {"chunk", index}}));
        }
        QFile joined(camera(name.constData()));
        ASSERT_TRUE(joined.open(QIODevice::ReadOnly));
        EXPECT_EQ(joined.readAll(), content);
    }
    EXPECT_EQ(leftovers(QFileInfo(camera("x")).absolutePath()).size(), std::size(cases));
}

// Chunks of whole disk blocks go to the disk without the page cache, the end
// of a short last one through it: in any order, over an earlier try and over
// a chunk sent again, the joined file has exactly the bytes sent.
TEST_F(TransferCommandsTest, ChunksOfWholeDiskBlocksJoinInTheirOrder)
{
    constexpr int kChunk = 8192;
    QByteArray content = photo('b', 4);
    for (int i = 4; i < 3 * kChunk + 4096 + 1234; ++i)
        content += char((i * 7 + i / kChunk) % 251);
    const struct
    {
        const char *name;
        QList<int> order;
        QByteArray leftover; // in the temporary file before the first chunk
    } cases[] = {
        {"in order", {0, 1, 2, 3}, {}},
        {"last first, over a longer leftover", {3, 1, 0, 2}, QByteArray(5 * kChunk, 'x')},
        {"the first sent twice", {0, 2, 0, 1, 3}, {}},
    };
    int n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const QByteArray name = "IMG_B" + QByteArray::number(++n) + ".jpg";
        const Json file = record(content, name.constData());
        if (!c.leftover.isEmpty())
            ASSERT_TRUE(leaveTemporary(name, c.leftover));
        for (const int index : c.order)
            EXPECT_EQ(sendChunk(file, index, 4, content.mid(index * kChunk, kChunk)),
                      (Json{{"status", "ok"}, {"chunk", index}}));
        QFile joined(camera(name.constData()));
        ASSERT_TRUE(joined.open(QIODevice::ReadOnly));
        EXPECT_TRUE(joined.readAll() == content);
    }
}

// A chunk counts for check_chunks only while its record is whole and its
// bytes are in the temporary file: what a crash cut short is sent again.
TEST_F(TransferCommandsTest, ResumeCountsOnlyChunksWhoseBytesAreOnDisk)
{
    const QByteArray content = photo('r', 3000);
    const QString temporary = camera(".IMG_R.jpg.ombrisca-part");
    const auto damage = [&](const char *what) {
        if (std::string(what) == "bytes cut short") {
            QFile held(temporary);
            ASSERT_TRUE(held.resize(1500));
        } else if (std::string(what) == "torn record") {
            QFile record(camera("IMG_R.jpg.c1"));
            ASSERT_TRUE(record.open(QIODevice::WriteOnly | QIODevice::Truncate));
            record.write("ombrisca-chunk 1000");
        } else if (std::string(what) == "no temporary file") {
            ASSERT_TRUE(QFile::remove(temporary));
        }
    };
    const struct
    {
        const char *damage;
        int next;
    } cases[] = {{"none", 2}, {"bytes cut short", 1}, {"torn record", 1}, {"no temporary file", 0}};
    const Json file = record(content, "IMG_R.jpg");
    for (const auto &c : cases) {
        SCOPED_TRACE(c.damage);
        for (int i = 0; i < 2; ++i)
            ASSERT_EQ(sendChunk(file, i, 3, content.mid(i * 1000, 1000)), (Json{{"status", "ok"}, {"chunk", i}}));
        damage(c.damage);
        EXPECT_EQ(run({{"command", "check_chunks"}, {"file", file}, {"total_chunks", 3}, {"chunk_size", 1000}}),
                  (Json{{"status", "ok"}, {"next_chunk", c.next}}));
        EXPECT_FALSE(QFileInfo::exists(camera("IMG_R.jpg")));
    }
    // Resent from where check_chunks said, the file lands whole.
    for (int i = 0; i < 3; ++i)
        sendChunk(file, i, 3, content.mid(i * 1000, 1000));
    QFile joined(camera("IMG_R.jpg"));
    ASSERT_TRUE(joined.open(QIODevice::ReadOnly));
    EXPECT_EQ(joined.readAll(), content);
    EXPECT_EQ(leftovers(QFileInfo(joined).absolutePath()), QStringList{QStringLiteral("IMG_R.jpg")});
}

TEST_F(TransferCommandsTest, AnotherFileUnderTheSameNameIsKept)
{
    const QByteArray mine = photo('m', 2000);
    ASSERT_TRUE(QDir().mkpath(QFileInfo(camera("IMG_6.jpg")).absolutePath()));
    QFile existing(camera("IMG_6.jpg"));
    ASSERT_TRUE(existing.open(QIODevice::WriteOnly));
    existing.write(mine);
    // Written straight to disk, this file is unknown to the catalogue, so only its presence can
    // protect it. Closing flushes the bytes before the upload meets them.
    existing.close();
    const QByteArray theirs = photo('t', 2500);
    EXPECT_EQ(sendFile(theirs, record(theirs, "IMG_6.jpg")), (Json{{"status", "ok"}}));
    QFile kept(camera("IMG_6.jpg"));
    ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
    EXPECT_EQ(kept.readAll(), mine);
    QFile received(camera("IMG_6 (1).jpg"));
    ASSERT_TRUE(received.open(QIODevice::ReadOnly));
    EXPECT_EQ(received.readAll(), theirs);
    const auto copies = copiesOf(theirs);
    ASSERT_EQ(copies.size(), 2);
    // The catalogue must name the file really written, not the name the phone asked for.
    EXPECT_EQ(copies[0].stringOr(u"path"), camera("IMG_6 (1).jpg"));
}

// A catalogued file of the same name and size is the same file only when its
// bytes have the record's hash: otherwise the upload is a different photo,
// stored under the next free name, and the catalogued file keeps its hash.
TEST_F(TransferCommandsTest, ANamesakeWithOtherBytesIsNotTakenForTheUpload)
{
    const QByteArray mine = photo('m', 3000);
    const QByteArray whole = photo('w', 3000);
    const QByteArray chunked = photo('k', 3000);
    ASSERT_EQ(sendFile(mine, record(mine, "IMG_8.jpg")), (Json{{"status", "ok"}}));

    EXPECT_EQ(sendFile(whole, record(whole, "IMG_8.jpg")), (Json{{"status", "ok"}}));
    // The same clash by way of chunks, with IMG_8.jpg and IMG_8 (1).jpg both taken by now, hence
    // (2).
    const Json file = record(chunked, "IMG_8.jpg");
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(sendChunk(file, i, 3, chunked.mid(i * 1000, 1000)), (Json{{"status", "ok"}, {"chunk", i}}));

    const struct
    {
        const char *name;
        const QByteArray &content;
    } stored[] = {{"IMG_8.jpg", mine}, {"IMG_8 (1).jpg", whole}, {"IMG_8 (2).jpg", chunked}};
    for (const auto &s : stored) {
        SCOPED_TRACE(s.name);
        QFile on(camera(s.name));
        ASSERT_TRUE(on.open(QIODevice::ReadOnly));
        EXPECT_EQ(on.readAll(), s.content);
        // Each hash must still lead to its own path: a later upload may not take over the entry of
        // an earlier one.
        const auto copies = copiesOf(s.content);
        ASSERT_EQ(copies.size(), 2);
        EXPECT_EQ(copies[0].stringOr(u"path"), camera(s.name));
    }
}

// A folder of the profile that is a link to elsewhere does not carry an
// upload there: refused (the phone keeps the file), nothing written outside.
TEST_F(TransferCommandsTest, AFolderLinkDoesNotLeadAnUploadOutOfTheProfile)
{
    QTemporaryDir outside;
    ASSERT_TRUE(QDir().mkpath(base.filePath(QStringLiteral("Pictures"))));
    ASSERT_TRUE(QFile::link(outside.path(), base.filePath(QStringLiteral("Pictures/Trips"))));
    const QByteArray content = photo('l', 2000);
    const Json file = record(content, "IMG_9.jpg", "Trips");
    // The folder name itself is plain, so the refusal depends on the link on disk. Unlike a
    // climbing name, it is answered with an error, not with ok.
    EXPECT_EQ(sendFile(content, file), (Json{{"status", "error"}, {"reason", "destination_outside_profile"}}));
    // Refused at the first chunk, before there is anything to join.
    EXPECT_EQ(sendChunk(file, 0, 2, content.left(1000)),
              (Json{{"status", "error"}, {"reason", "destination_outside_profile"}}));
    EXPECT_TRUE(QDir(outside.path()).isEmpty());
    EXPECT_TRUE(copiesOf(content).isEmpty());

    // New and Deeper do not exist yet, which must not count as outside. Below, 2021 does not exist
    // either, but the link above it does and leads away.
    EXPECT_TRUE(landsInside(base.path(), base.filePath(QStringLiteral("Pictures/New/Deeper/a.jpg"))));
    EXPECT_FALSE(landsInside(base.path(), base.filePath(QStringLiteral("Pictures/Trips/2021/a.jpg"))));
}

TEST_F(TransferCommandsTest, ListsOfNewAndSyncedFiles)
{
    await(core.db()->execute(QStringLiteral("INSERT INTO files (id, hash, name) VALUES (1, 'h1', 'a'), (2, 'h2', 'b')")));
    await(core.db()->execute(QStringLiteral(
        "INSERT INTO copies (file_id, device_id, path, status) VALUES (1, '1', 'a', 0), (2, '1', 'b', 1)")));
    // h2 is in the catalogue and drops out; h9 and h3 are unknown and keep the order of the
    // request.
    EXPECT_EQ(run({{"command", "list_new_files"}, {"files", {{{"id", "h2"}}, {{"id", "h9"}}, {{"id", "h3"}}}}}),
              (Json{{"needed", {"h9", "h3"}}}));
    // h1 has a copy with status 0, h2 one with status 1, and only the former is listed.
    EXPECT_EQ(run({{"command", "list_synced_files"}}), (Json{{"synced", {"h1"}}}));
}

} // namespace
