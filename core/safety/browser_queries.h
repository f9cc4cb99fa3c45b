#pragma once

#include <qcoro/qcorotask.h>

#include "core/base/database.h"

// The statements of the volume browser (volume_browser.h).
namespace ombrisca::safety::browser_queries {

// The volumes the browser lists (not ignored, with a scan folder), in table
// order, each with the number of its copies and their files' sizes summed:
// id, label, scan_from, root_path, last_scanned, last_seen, type, is_backup,
// total, size.
sql::Rows browsedVolumes(sql::Connection &c);

// The copies on the volume whose stored path starts with `prefix` (all with
// a path when it is empty), with their file: path, hash, name, media_type,
// created_at, lat, lng, size, copies (distinct volumes, plus one for copies
// without a volume) and is_safe. The prefix is matched as text, never as a
// pattern: "a_b/" is not "axb/".
sql::Rows copiesBelow(sql::Connection &c, qint64 volumeId, const QString &prefix);

} // namespace ombrisca::safety::browser_queries
