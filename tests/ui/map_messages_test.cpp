/*
 * Checks both directions between the program and the map page. Page messages, given as JSON text,
 * go through deliverMapMessage and show up as recorded callbacks or as changes in the core's view.
 * In the other direction, pinRecordsJson output goes through pinColumnsExpression, and the column
 * helper unpacks the resulting script text so that numbers can be compared exactly. The statement
 * builders wrap that expression, or the raw text when it cannot be turned into columns.
 */
#include "core/geo/map_link.h"
#include "core/geo/pin_loader.h"
#include "core/lifecycle/ombrisca.h"
#include "support/test_support.h"
#include "ui/map/map_messages.h"
#include "core/geo/map_records.h"

#include <QDateTime>
#include <QRegularExpression>
#include <QStringList>

#include <cstring>
#include <vector>

#include <gtest/gtest.h>

using namespace ombrisca;

namespace {

// The page's messages reach the map link as the typed calls they stand for;
// anything else is dropped without a call.
TEST(MapMessages, PageMessagesBecomeTypedCalls)
{
    test::TempProfile profile;
    Ombrisca core;
    core.onHostCreated();
    // The pin is put among gpsPins under the id "a", so that the later pin message has something
    // to resolve to; selectedPin is then checked against that id.
    auto pin = std::make_shared<geo::PhotoPin>();
    pin->id = QStringLiteral("a");
    core.pins().gpsPins = geo::makePinList({pin});
    geo::MapLink &link = core.mapLink();
    QStringList calls;
    // Both callbacks append to one list, so the test checks order as well as content. Numbers go
    // through arg's default format, which writes 2.0 as "2" and 1.5 as "1.5"; the expected strings
    // rely on that.
    link.onArea = [&](const QString &type, double latMin, double latMax, double lngMin, double lngMax) {
        calls << QStringLiteral("area %1 %2 %3 %4 %5").arg(type).arg(latMin).arg(latMax).arg(lngMin).arg(lngMax);
    };
    link.applyGeotag = [&](double lat, double lng) -> QCoro::Task<> {
        calls << QStringLiteral("geotag %1 %2").arg(lat).arg(lng);
        co_return;
    };
    // Waiting for the task here means that its effects can be checked as soon as post returns.
    auto post = [&](const char *text) { test::await(ui::deliverMapMessage(link, QString::fromUtf8(text))); };

    // Not ours, or keys of the wrong kind: nothing happens.
    for (const char *bad : {"", "not json", "[1]", R"({"type":5})", R"({"type":"pin","id":7})",
                            R"({"type":"move","latMin":"1","latMax":2,"lngMin":3,"lngMax":4})", R"({"type":"pin"})",
                            R"({"type":"geotag","lat":"x","lng":1})", R"({"type":"select","latMin":1})"})
        post(bad);
    EXPECT_TRUE(calls.isEmpty());
    // The malformed move must not arm the events either, or the valid move below would no longer
    // count as the first one.
    EXPECT_FALSE(core.view().mapEventsArmed);
    EXPECT_FALSE(core.view().selectedPin);

    // The first move is the page settling; an area without a type is drawn.
    post(R"({"type":"move","latMin":1,"latMax":2,"lngMin":3,"lngMax":4})");
    post(R"({"type":"zoom","latMin":1.5,"latMax":2,"lngMin":3,"lngMax":4})");
    post(R"({"latMin":5,"latMax":6,"lngMin":7,"lngMax":8})");
    post(R"({"type":"geotag","lat":44.5,"lng":11})");
    post(R"({"type":"pin","id":"a"})");
    // Five messages give three entries: the first move is swallowed, and the pin message changes
    // selectedPin instead of calling a recorder.
    EXPECT_EQ(calls, (QStringList{"area zoom 1.5 2 3 4", "area select 5 6 7 8", "geotag 44.5 11"}));
    ASSERT_TRUE(core.view().selectedPin);
    EXPECT_EQ(core.view().selectedPin->id, QStringLiteral("a"));
    core.onHostDestroyed();
}

// One column of the expression, Base64 decoded into values of type T.
template<typename T>
std::vector<T> column(const QString &expression, const char *name)
{
    // The brace or comma before the name keeps it from matching the tail of a longer key. A column
    // that is absent or empty gives an empty capture, and so an empty vector.
    const QRegularExpression re(QStringLiteral("[{,]%1:\"([A-Za-z0-9+/=]*)\"").arg(QLatin1String(name)));
    const QByteArray bytes = QByteArray::fromBase64(re.match(expression).captured(1).toLatin1());
    // The division drops any incomplete value at the end. The bytes are copied instead of cast
    // because the array need not be aligned for T, and they are read in the machine's own byte
    // order.
    std::vector<T> values(size_t(bytes.size()) / sizeof(T));
    std::memcpy(values.data(), bytes.constData(), values.size() * sizeof(T));
    return values;
}

// The program's records become the page's columns: positions to the bit,
// status packed with the copies, and every text in one string with the
// decoded (UTF-16) ends of each, whatever its escapes and characters.
TEST(MapMessages, RecordsBecomeColumns)
{
    auto pin = std::make_shared<geo::PhotoPin>();
    pin->id = QStringLiteral("0123abcd");
    // The name mixes characters that JSON escapes, a closing script tag, a line separator and a
    // control character with an emoji that takes two UTF-16 units, so byte, code point and UTF-16
    // counts all differ.
    pin->name = QStringLiteral("a \"q\" \\ </script> \u00e9\U0001F600\u2028\x01.jpg");
    pin->lat = 45.464211111111113;
    pin->lng = -0.1;
    pin->createdAt = QDateTime(QDate(2021, 6, 5), QTime(7, 8, 9, 10)).toMSecsSinceEpoch();
    pin->copies = 3;
    pin->isSafe = true;
    pin->path = QStringLiteral("x.jpg");
    // The copy keeps the first pin's position, which is why both coordinate columns repeat their
    // value. The fields changed below give a record with an empty name and date and with no flag
    // set.
    auto phone = std::make_shared<geo::PhotoPin>(*pin);
    phone->id = QStringLiteral("p");
    phone->name = QString();
    phone->createdAt.reset();
    phone->copies = 0;
    phone->isSafe = false;
    phone->path.clear();
    const QByteArray records = geo::pinRecordsJson({pin, phone});

    const std::optional<QString> expression = ui::pinColumnsExpression(records);
    ASSERT_TRUE(expression);
    EXPECT_TRUE(expression->startsWith(QLatin1String("pinsFromColumns({n:2,"))) << expression->toStdString();
    EXPECT_EQ(column<double>(*expression, "lat"), (std::vector<double>{pin->lat, pin->lat}));
    EXPECT_EQ(column<double>(*expression, "lng"), (std::vector<double>{-0.1, -0.1}));
    // The number of copies sits above two flag bits: 3 * 4 + 1 + 2 = 15 for the first pin, and 0
    // for the second, which has no copies, is not safe and has no path.
    EXPECT_EQ(column<qint32>(*expression, "info"), (std::vector<qint32>{3 * 4 + 1 + 2, 0}));
    const QString date = pin->dateText();
    const std::vector<quint32> ends = column<quint32>(*expression, "ends");
    // Ends are running totals over id, name and date, record after record. The id takes 8 units
    // and the name 27, so the name ends at 35. The second record adds one unit for "p"; its empty
    // name and date repeat that same end.
    const qsizetype nameEnd = 8 + pin->name.size();
    EXPECT_EQ(ends, (std::vector<quint32>{8, quint32(nameEnd), quint32(nameEnd + date.size()),
                        quint32(nameEnd + date.size() + 1), quint32(nameEnd + date.size() + 1),
                        quint32(nameEnd + date.size() + 1)}));
    // The texts are the records' own JSON string bodies.
    EXPECT_TRUE(expression->endsWith(QStringLiteral(",text:\"0123abcd") + QString::fromUtf8(records.mid(
        records.indexOf("\"name\":\"") + 8, records.indexOf("\",\"date\"") - records.indexOf("\"name\":\"") - 8))
        + date + QStringLiteral("p\"})")))
        << expression->toStdString();
    EXPECT_EQ(ui::setPinsStatement(records), QStringLiteral("map.invalidateSize(); setPins(") + *expression + ")");
    EXPECT_EQ(ui::updatePinsStatement(records), QStringLiteral("updatePins(") + *expression + ")");
    EXPECT_EQ(ui::updatePinsNoFitStatement(records), QStringLiteral("updatePinsNoFit(") + *expression + ")");
    // An empty list is still a valid list: it gives zero records and empty columns, not the raw
    // text fallback.
    EXPECT_EQ(ui::pinColumnsExpression("[]"), QStringLiteral("pinsFromColumns({n:0,lat:\"\",lng:\"\",info:\"\","
                                                             "ends:\"\",text:\"\"})"));
}

// Text that is not a list of the map's records goes to the page as it is,
// which reads it the way it always has.
TEST(MapMessages, OtherTextsReachThePageAsTheyAre)
{
    // This record is the pattern for the cases below. Accepting it twice, with a space and a final
    // newline, shows that their rejection comes from what each one changes and not from spacing or
    // a repeated id.
    const char *const good = R"({"id":"a","lat":1.5,"lng":2.0,"name":"n","date":"","copies":1,"isSafe":true,"hasPc":false})";
    EXPECT_TRUE(ui::pinColumnsExpression(QByteArray("[") + good + ", " + good + "]\n"));
    // One case repeats id in place of lat, so it still has eight keys and counting them would not
    // be enough. Others give a number outside its range: 1e999 overflows a double, and copies must
    // be whole and not negative.
    const char *const cases[] = {
        "",
        "{}",
        "[{}]",
        "[1]",
        "[" R"({"id":"a","lat":1.5,"lng":2.0,"name":"n","date":"","copies":1,"isSafe":true})" "]", // one key short
        "[" R"({"id":"a","lat":1.5,"lng":2.0,"name":"n","date":"","copies":1,"isSafe":true,"hasPc":false,"x":1})" "]",
        "[" R"({"id":"a","id":"b","lng":2.0,"name":"n","date":"","copies":1,"isSafe":true,"hasPc":false})" "]",
        "[" R"({"id":7,"lat":1.5,"lng":2.0,"name":"n","date":"","copies":1,"isSafe":true,"hasPc":false})" "]",
        "[" R"({"id":"a","lat":"1","lng":2.0,"name":"n","date":"","copies":1,"isSafe":true,"hasPc":false})" "]",
        "[" R"({"id":"a","lat":1.5,"lng":2.0,"name":"n","date":"","copies":1.5,"isSafe":true,"hasPc":false})" "]",
        "[" R"({"id":"a","lat":1.5,"lng":2.0,"name":"n","date":"","copies":-1,"isSafe":true,"hasPc":false})" "]",
        "[" R"({"id":"a","lat":1.5,"lng":2.0,"name":"n","date":"","copies":1,"isSafe":null,"hasPc":false})" "]",
        "[" R"({"id":"a","lat":1e999,"lng":2.0,"name":"n","date":"","copies":1,"isSafe":true,"hasPc":false})" "]",
        "[" R"({"id":"a\x","lat":1.5,"lng":2.0,"name":"n","date":"","copies":1,"isSafe":true,"hasPc":false})" "]",
        "[" R"({"id":"a","lat":1.5,"lng":2.0,"name":"n","date":"","copies":1,"isSafe":true,"hasPc":false})" "] x",
        "[" R"({"id":"a","lat":1.5,"lng":2.0,"name":"n","date":"","copies":1,"isSafe":true,"hasPc":false})",
        "[" R"({"id":"a","lat":1.5,"lng":2.0,"name":"n","date":"","copies":1,"isSafe":true,"hasPc":false},])",
    };
    for (const char *text : cases) {
        EXPECT_FALSE(ui::pinColumnsExpression(text)) << text;
        // Rejected text is passed on unchanged as the argument, even when empty, which gives
        // "updatePins()".
        EXPECT_EQ(ui::updatePinsStatement(text), QStringLiteral("updatePins(%1)").arg(QString::fromUtf8(text)));
    }
    // A string that is not valid UTF-8, or holds a raw control character.
    for (const QByteArray &name : {QByteArray("\xc3("), QByteArray("\xed\xa0\x80"), QByteArray("\xf8\x88\x80\x80\x80"),
                                   QByteArray("tab\there")}) {
        // The record around the name is good, so the name's bytes alone cause the rejection: a
        // lead byte without its continuation, an encoded surrogate, a five-byte sequence and an
        // unescaped tab.
        const QByteArray text = R"([{"id":"a","lat":1.5,"lng":2.0,"name":")" + name
            + R"(","date":"","copies":1,"isSafe":true,"hasPc":false}])";
        EXPECT_FALSE(ui::pinColumnsExpression(text)) << name.toHex().toStdString();
    }
}

} // namespace
