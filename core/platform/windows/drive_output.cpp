/*
 * Builds the PowerShell arguments that query Win32_LogicalDisk and turns the printed text into
 * drive entries, details and sizes. It starts no process itself; running the command and passing
 * its output to the matching parser is left to the caller. Fields are separated by "|", and their
 * order in a command string must stay in step with the indexes its parser reads.
 */
#include "core/platform/windows/drive_output.h"

namespace ombrisca::platform::windows {

namespace {

QStringList powershell(const QString &command)
{
    return {QStringLiteral("-NoProfile"), QStringLiteral("-NonInteractive"), QStringLiteral("-Command"), command};
}

QString quotedLetter(const QString &letter)
{
    QString quoted = letter;
    quoted.replace(QLatin1Char('\''), QLatin1String("''"));
    return quoted;
}

qint64 number(const QString &text)
{
    bool ok = false;
    // Trimming also removes the carriage return that a Windows line end leaves on the last field.
    // An empty field does not parse and so gives 0.
    const qint64 value = text.trimmed().toLongLong(&ok);
    return ok ? value : 0;
}

QString firstLine(const QString &output)
{
    for (const QString &line : output.split(QLatin1Char('\n'))) {
        const QString trimmed = line.trimmed();
        if (!trimmed.isEmpty())
            return trimmed;
    }
    return QString();
}

} // namespace

QStringList driveListCommand()
{
    return powershell(QStringLiteral(
        "Get-CimInstance Win32_LogicalDisk | ForEach-Object { $_.DeviceID + '|' + $_.DriveType }"));
}

QStringList driveDetailsCommand(const QString &letter)
{
    return powershell(QStringLiteral("Get-CimInstance Win32_LogicalDisk -Filter \"DeviceID='%1'\" | ForEach-Object { "
                                     "\"$($_.FreeSpace)|$($_.Size)|$($_.VolumeName)|$($_.VolumeSerialNumber)\" }")
                          .arg(quotedLetter(letter)));
}

QStringList driveSpaceCommand(const QString &letter)
{
    return powershell(QStringLiteral("Get-CimInstance Win32_LogicalDisk -Filter \"DeviceID='%1'\" | ForEach-Object { "
                                     "\"$($_.FreeSpace)|$($_.Size)\" }")
                          .arg(quotedLetter(letter)));
}

QStringList parseDriveList(const QString &output)
{
    QStringList entries;
    for (const QString &raw : output.split(QLatin1Char('\n'))) {
        const QString line = raw.trimmed();
        if (line.isEmpty() || !line.contains(QLatin1Char(':')))
            continue;
        // Parts after the second are ignored, so "C:|3|x" still gives "C:|3".
        const QStringList parts = line.split(QLatin1Char('|'));
        if (parts.size() < 2)
            continue;
        const QString letter = parts[0].trimmed();
        if (letter.isEmpty())
            continue;
        entries << letter + QLatin1Char('|') + parts[1].trimmed();
    }
    return entries;
}

std::optional<DriveDetailsLine> parseDriveDetails(const QString &output)
{
    const QString line = firstLine(output);
    if (line.isEmpty())
        return std::nullopt;
    const QStringList parts = line.split(QLatin1Char('|'));
    if (parts.size() < 4)
        return std::nullopt;
    // For example "100|500|Data|AB12" gives 100 bytes free of 500, name "Data" and serial "AB12".
    return DriveDetailsLine{number(parts[0]), number(parts[1]), parts[2].trimmed(), parts[3].trimmed()};
}

std::pair<qint64, qint64> parseDriveSpace(const QString &output)
{
    // Without a usable line the text is empty, which splits into a single part and so gives the
    // zero pair.
    const QStringList parts = firstLine(output).split(QLatin1Char('|'));
    if (parts.size() < 2)
        return {0, 0};
    // The command prints the free space first but the pair holds the total first: "100|500" gives
    // (500, 100).
    return {number(parts[1]), number(parts[0])};
}

} // namespace ombrisca::platform::windows
