#pragma once

#include <qcoro/qcorotask.h>

#include "core/phonelink/routes/phone_context.h"
#include "core/phonelink/transport/http_server.h"


namespace ombrisca::phonelink {

// The routes that hand out file contents and thumbnails, for the phone and
// for this program's own screens (through the loopback server):
//   /image             a picture in a format a browser shows
//   /download          the file itself, as an attachment
//   /thumbnail         one JPEG thumbnail from the cache, made on a miss
//   /thumbnails_batch  many cached thumbnails in one packed reply
// A file is named by its content hash; a copy of it is looked for on the
// disks connected now. These routes never change a file; /image marks a copy
// missing when its content no longer matches its hash.
//
// Main thread only; requests interleave at their waits. File reading,
// hashing and image re-encoding run on the thread pool, FFmpeg and the shell
// helper as processes of their own.
class MediaRoutes
{
public:
    explicit MediaRoutes(PhoneContext context) : m_ctx(context) {}

    QCoro::Task<HttpResponse> image(HttpRequest request);
    QCoro::Task<HttpResponse> download(HttpRequest request);
    QCoro::Task<HttpResponse> thumbnail(HttpRequest request);
    QCoro::Task<HttpResponse> thumbnailsBatch(HttpRequest request);

private:
    PhoneContext m_ctx;
};

} // namespace ombrisca::phonelink
