#include <gtest/gtest.h>

#include <ctime>

#include "core/geo/area_index.h"
#include "core/geo/map_records.h"
#include "support/test_support.h"

using namespace ombrisca;

namespace {

// Pins as a reload lists them, newest first: mostly placed photos and
// videos, with now and then one the area never lists (a document, a pin
// without a position or at (0, 0)), a name that needs escaping and a pin
// without a date.
geo::Pins listedPins(int count)
{
    geo::Pins pins;
    for (int i = 0; i < count; ++i) {
        auto pin = std::make_shared<geo::PhotoPin>();
        pin->id = QStringLiteral("%1").arg(i, 64, 16, QLatin1Char('0'));
        pin->name = i % 97 == 0 ? QStringLiteral("città \"%1\".jpg").arg(i) : QStringLiteral("IMG_%1.jpg").arg(i);
        pin->mediaType = i % 13 == 0 ? QStringLiteral("document") : i % 5 == 0 ? QStringLiteral("video")
                                                                                : QStringLiteral("photo");
        if (i % 17 != 0) {
            pin->lat = i % 19 == 0 ? 0 : 36 + (i % 1000) * 0.01;
            pin->lng = i % 19 == 0 ? 0 : 7 + (i % 777) * 0.01;
        }
        if (i % 23 != 0)
            pin->createdAt = 1'700'000'000'000 - qint64(i) * 3'600'123;
        pin->copies = i % 4;
        pin->isSafe = i % 3 == 0;
        pins << pin;
    }
    return pins;
}

geo::Pins placedIn(const geo::Pins &pins, const geo::area_queries::Area &area)
{
    geo::Pins inside;
    for (const geo::PinRef &pin : pins) {
        const bool listed = pin->mediaType != QLatin1String("document") && pin->hasPosition()
            && !(pin->lat == 0 && pin->lng == 0) && area.contains(pin->lat, pin->lng);
        if (listed)
            inside << pin;
    }
    return inside;
}

// However many parts a wide view's records are written in, they are the
// records of its pins as one writer makes them.
TEST(AreaIndex, AnswersListThePinsInTheAreaWithTheirRecords)
{
    const geo::area_queries::Area world{-90, 90, -180, 180};
    const geo::area_queries::Area strip{40, 41, 7, 12};
    const geo::area_queries::Area nowhere{60, 61, 20, 21};
    for (const int count : {0, 3, 25'001, 90'000}) {
        const geo::Pins pins = listedPins(count);
        const auto index = geo::AreaIndex::build(pins);
        ASSERT_TRUE(index->isOf(pins));
        for (const geo::area_queries::Area &area : {world, strip, nowhere}) {
            SCOPED_TRACE(testing::Message() << count << " pins, " << area.latMin << ".." << area.latMax);
            const geo::AreaAnswer answer = index->answer(area);
            EXPECT_EQ(*answer.pins, placedIn(pins, area));
            EXPECT_EQ(answer.records, geo::pinRecordsJson(*answer.pins));
        }
    }
}

// The dates of the records are local time when the answer is made, not
// when the index was.
TEST(AreaIndex, RecordsFollowTheZoneOfTheMoment)
{
    const geo::Pins pins = listedPins(30'000);
    std::shared_ptr<const geo::AreaIndex> index;
    {
        test::ScopedEnv zone("TZ", QStringLiteral("Europe/Rome"));
        tzset();
        index = geo::AreaIndex::build(pins);
    }
    test::ScopedEnv zone("TZ", QStringLiteral("America/New_York"));
    tzset();
    const geo::AreaAnswer answer = index->answer({-90, 90, -180, 180});
    EXPECT_EQ(answer.records, geo::pinRecordsJson(*answer.pins));
    ASSERT_FALSE(answer.pins->isEmpty());
}

} // namespace
