#include "core/geo/map_link.h"
#include "core/geo/pin_loader.h"
#include "core/lifecycle/ombrisca.h"
#include "support/test_support.h"
#include "ui/map/map_messages.h"

#include <QStringList>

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
    auto pin = std::make_shared<geo::PhotoPin>();
    pin->id = QStringLiteral("a");
    core.pins().gpsPins = geo::makePinList({pin});
    geo::MapLink &link = core.mapLink();
    QStringList calls;
    link.onArea = [&](const QString &type, double latMin, double latMax, double lngMin, double lngMax) {
        calls << QStringLiteral("area %1 %2 %3 %4 %5").arg(type).arg(latMin).arg(latMax).arg(lngMin).arg(lngMax);
    };
    link.applyGeotag = [&](double lat, double lng) -> QCoro::Task<> {
        calls << QStringLiteral("geotag %1 %2").arg(lat).arg(lng);
        co_return;
    };
    auto post = [&](const char *text) { test::await(ui::deliverMapMessage(link, QString::fromUtf8(text))); };

    // Not ours, or keys of the wrong kind: nothing happens.
    for (const char *bad : {"", "not json", "[1]", R"({"type":5})", R"({"type":"pin","id":7})",
                            R"({"type":"move","latMin":"1","latMax":2,"lngMin":3,"lngMax":4})", R"({"type":"pin"})",
                            R"({"type":"geotag","lat":"x","lng":1})", R"({"type":"select","latMin":1})"})
        post(bad);
    EXPECT_TRUE(calls.isEmpty());
    EXPECT_FALSE(core.view().mapEventsArmed);
    EXPECT_FALSE(core.view().selectedPin);

    // The first move is the page settling; an area without a type is drawn.
    post(R"({"type":"move","latMin":1,"latMax":2,"lngMin":3,"lngMax":4})");
    post(R"({"type":"zoom","latMin":1.5,"latMax":2,"lngMin":3,"lngMax":4})");
    post(R"({"latMin":5,"latMax":6,"lngMin":7,"lngMax":8})");
    post(R"({"type":"geotag","lat":44.5,"lng":11})");
    post(R"({"type":"pin","id":"a"})");
    EXPECT_EQ(calls, (QStringList{"area zoom 1.5 2 3 4", "area select 5 6 7 8", "geotag 44.5 11"}));
    ASSERT_TRUE(core.view().selectedPin);
    EXPECT_EQ(core.view().selectedPin->id, QStringLiteral("a"));
    core.onHostDestroyed();
}

} // namespace
