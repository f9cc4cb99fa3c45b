#pragma once

#include <nlohmann/json.hpp>

#include "core/phonelink/transport/http_server.h"

namespace ombrisca::phonelink {

// A JSON reply whose keys keep the order they were written in.
inline HttpResponse jsonReply(const nlohmann::ordered_json &body, int status = 200)
{
    return HttpResponse::json(QByteArray::fromStdString(body.dump()), status);
}

} // namespace ombrisca::phonelink
