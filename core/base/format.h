#pragma once

#include <QDateTime>
#include <QString>

#include <exception>
#include <type_traits>
#include <optional>

namespace ombrisca {

// A size in decimal units as the user reads it: "1.5 TB", "3.2 GB" (one
// decimal), "850 MB", "12 KB" (none); "" when the size is unknown.
QString formatSize(std::optional<qint64> bytes);

// The main window's size text: "{n} B", "{n} KB", "{n.n} MB", "{n.nn} GB" in
// binary units, "" below one byte. (The duplicates dialog has its own,
// safety::fmtSize.)
QString fmtSize(qint64 bytes);

// What an exception says, as text.
inline QString errorText(const std::exception &e) { return QString::fromUtf8(e.what()); }

// The wall-clock time in milliseconds since the epoch.
inline qint64 nowMs() { return QDateTime::currentMSecsSinceEpoch(); }

// A value as QString::arg would write it, for the one-pass multi-argument
// form `pattern.arg(argText(a), argText(b), …)`. Chained `.arg(a).arg(b)`
// reads placeholders again inside what was already put in: a name holding
// "%2" would be replaced in turn.
inline QString argText(const QString &text) { return text; }
inline QString argText(QStringView text) { return text.toString(); }
inline QString argText(QLatin1String text) { return QString(text); }
inline QString argText(const char *text) { return QString::fromUtf8(text); }
inline QString argText(QChar c) { return QString(c); }
inline QString argText(char c) { return QString(QLatin1Char(c)); }
template<typename T>
    requires std::is_arithmetic_v<T>
QString argText(T value)
{
    return QString::number(value);
}

} // namespace ombrisca
