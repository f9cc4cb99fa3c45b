// ombrisca-thumb: the long-lived thumbnail helper. Reads
// "source TAB destination TAB size" lines on standard input and answers each
// with "OK TAB destination" or "FAIL TAB destination TAB reason", in whatever
// order the workers finish. Ends at end of input or at a line "EXIT", after
// answering every request already read.

#include <vips/vips.h>

#include "common/serve.h"
#include "common/thumbnail.h"

using namespace ombrisca::helpers;

namespace {
constexpr const char *kProgram = "ombrisca-thumb";
} // namespace

int main(int, char **argv)
{
    if (!startVips(kProgram, argv[0]))
        return 1;
    const int status = serveRequests(kProgram, workerCount(kProgram, "OMBRISCA_THUMB_WORKERS"));
    vips_shutdown();
    return status;
}
