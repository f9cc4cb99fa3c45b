#pragma once

#include <qcoro/qcorotask.h>

#include <memory>
#include <utility>

#include "core/phonelink/routes/media_routes.h"
#include "core/phonelink/routes/phone_context.h"
#include "core/phonelink/transport/http_server.h"


namespace ombrisca::phonelink {

class Merge;

// The phone's API behind both servers: the authentication step, then the
// route table. Routes added by later subsystems answer 404 until they come.
class ApiHandler
{
public:
    ApiHandler(PhoneContext context, Merge &merge) : m_ctx(context), m_merge(merge), m_media(context) {}

    QCoro::Task<HttpResponse> handle(HttpRequest request);

    // The servers' gate: the same authentication on the request's line and
    // headers alone, before its body is read. A refusal, or none to go on;
    // proven for the phone's credentials and this program's own pages.
    HttpServer::GateVerdict screen(const HttpRequest &head) const;

private:
    enum class Admission { Refused, Authorized, Pairing, OwnPage };
    Admission admission(const HttpRequest &request) const;

    QCoro::Task<HttpResponse> route(HttpRequest request);
    QCoro::Task<HttpResponse> pairingCode(HttpRequest request, bool authorized);
    QCoro::Task<HttpResponse> stats();
    QCoro::Task<HttpResponse> unsafeNames();
    QCoro::Task<HttpResponse> synced();
    QCoro::Task<HttpResponse> safeStatus();
    QCoro::Task<HttpResponse> safety();
    QCoro::Task<HttpResponse> lastSync(HttpRequest request);
    QCoro::Task<HttpResponse> updateDevice(HttpRequest request);
    QCoro::Task<HttpResponse> otgKeys(HttpRequest request);
    QCoro::Task<HttpResponse> needed(HttpRequest request);
    QCoro::Task<HttpResponse> volumes();
    QCoro::Task<HttpResponse> files(HttpRequest request);

    PhoneContext m_ctx;
    Merge &m_merge;
    MediaRoutes m_media;
    // The last /stats counts and the database state they were counted in;
    // touched only on the database worker. Counting unsafe files reads the
    // whole catalogue, so an unchanged catalogue is not counted again.
    struct StatsCounts
    {
        std::pair<qint64, qint64> stamp{-1, -1};
        qint64 total = 0;
        qint64 unsafe = 0;
    };
    std::shared_ptr<StatsCounts> m_stats = std::make_shared<StatsCounts>();
};

} // namespace ombrisca::phonelink
