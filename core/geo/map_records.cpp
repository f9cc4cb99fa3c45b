#include "core/geo/map_records.h"

#include "core/base/file_names.h"
#include "core/base/json_text.h"

namespace ombrisca::geo {

QByteArray pinRecordsJson(const Pins &pins, bool onlyUnsafe)
{
    // A record is some 190 bytes: room for all of them at once, as the text
    // would otherwise grow by doubling to near twice its size.
    JsonText out(pins.size() * 208 + 2);
    LocalClock clock;
    out.open('[');
    for (const PinRef &pin : pins) {
        if (!pin->hasPosition() || (onlyUnsafe && pin->isSafe))
            continue;
        out.open('{')
            .key("id").string(pin->id)
            .key("lat").real(pin->lat)
            .key("lng").real(pin->lng)
            .key("name").string(displayFileName(pin->name))
            .key("date").string(pin->dateText(clock))
            .key("copies").integer(pin->copies)
            .key("isSafe").boolean(pin->isSafe)
            .key("hasPc").boolean(pin->hasPc())
            .close('}');
    }
    out.close(']');
    return out.take();
}

} // namespace ombrisca::geo
