#pragma once

#include <QString>
#include <QStringList>

// The commands of ombrisca-cli. Each returns the process exit code; errors go
// to stderr as "ombrisca-cli: …".

namespace ombrisca::cli {

int fail(const QString &message);
// 20 lowercase hexadecimal characters, as a content hash is written.
bool looksLikeHash(const QString &text);

int dbInfo(const QStringList &args);
int hash(const QStringList &args);
int meta(const QStringList &args);
// Registers a folder as a volume and catalogues it; one JSON line.
int indexFolder(const QStringList &args);
// Rescans every connected volume in stored order; one JSON line each.
int scanVolumes(const QStringList &args);
// Every volume with where it is connected now; one JSON line each.
int listVolumes(const QStringList &args);
// Edits one volume as the volume manager does; prints the edited volume.
int setVolume(const QStringList &args);
// The number of files at risk, then with --list one JSON line per file.
int atRisk(const QStringList &args);
// One backup run to a backup volume, or to each usable one in turn; one JSON
// line each, progress on stderr.
int backup(const QStringList &args);
// Copies the photos, videos and documents of a folder (a camera card) into
// an archive volume and scans it; one JSON line, progress on stderr.
int importCard(const QStringList &args);
// The at-risk view's make-safe procedure, without asking; one JSON line.
int makeSafe(const QStringList &args);
// Deletes files by content hash from this PC (and, with --everywhere, from
// the phone and the backup disks later); one JSON line.
int deleteFiles(const QStringList &args);
// The duplicate searches of the clean-up dialog; one JSON line per group (or
// per close photo).
int duplicates(const QStringList &args);
// Gives one file a position (latitude, longitude in degrees); one JSON line.
int geotag(const QStringList &args);
// The text search the window runs; one JSON line per file found.
int searchFiles(const QStringList &args);
// The files that could not be handled; one JSON line per issue.
int issuesList(const QStringList &args);
// One thumbnail pre-generation run; progress on stderr, one JSON line.
int thumbs(const QStringList &args);
// The catalogue saved into a ZIP archive, and restored from one; the
// password is read from a file or standard input. One JSON line.
int dbExport(const QStringList &args);
int dbImport(const QStringList &args);
// Tags and descriptions alone, exported and merged back; one JSON line.
int tagsExport(const QStringList &args);
int tagsImport(const QStringList &args);

// The integrity check of the PC's copies; one JSON line per damaged or
// missing copy, and with --apply the repairs and re-requests.
int verify(const QStringList &args);
// The catalogue files without any known path; with --remove they go.
int ghosts(const QStringList &args);

// The volume browser's levels: the volumes, or a volume's folder; one JSON
// line per entry.
int browse(const QStringList &args);
} // namespace ombrisca::cli
