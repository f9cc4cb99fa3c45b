#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <optional>

// Parsers of the output of the Windows commands that list drives and read
// their details (Get-CimInstance Win32_LogicalDisk through PowerShell). They
// live beside the Windows backend-to-be and are tested on every system.

namespace ombrisca::platform::windows {

// The PowerShell commands whose output the parsers below read. `letter` has
// every "'" doubled, so it cannot end the filter's quoted text.
QStringList driveListCommand();
QStringList driveDetailsCommand(const QString &letter);
QStringList driveSpaceCommand(const QString &letter);

// "C:|3" lines → drive entries "C:|3": lines trimmed, empty lines and lines
// without ":" dropped, split at "|" (at least two parts), the entry built from
// the trimmed first and second parts; an empty first part is dropped.
QStringList parseDriveList(const QString &output);

struct DriveDetailsLine
{
    qint64 freeBytes = 0;
    qint64 totalBytes = 0;
    QString volumeName;
    QString serial;
};

// "free|size|name|serial": the first non-empty trimmed line; numbers that do
// not parse are 0; none without such a line or with fewer than four fields.
std::optional<DriveDetailsLine> parseDriveDetails(const QString &output);

// "free|size" → (total, free); (0, 0) when the output does not fit.
std::pair<qint64, qint64> parseDriveSpace(const QString &output);

} // namespace ombrisca::platform::windows
