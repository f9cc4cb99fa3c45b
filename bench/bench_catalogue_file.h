#pragma once

#include <QFile>
#include <QProcess>
#include <QString>
#include <QStringList>

#include <cstdio>

namespace ombrisca::bench {

// The benchmark's own catalogue at `path`: a copy of `given` (never that file
// itself: benchmarks add indexes and write to theirs) or, without one,
// `files` files made by ombrisca-make-catalogue. False, said on standard
// error, when neither works. Needs OMBRISCA_MAKE_CATALOGUE (the generator's
// path) from the build.
inline bool prepareCatalogue(const QString &path, const char *given, int files)
{
    if (given) {
        if (QFile::copy(QString::fromLocal8Bit(given), path))
            return true;
        std::fprintf(stderr, "cannot copy %s\n", given);
        return false;
    }
    QProcess make;
    make.setProcessChannelMode(QProcess::ForwardedChannels);
    make.start(QStringLiteral(OMBRISCA_MAKE_CATALOGUE), {path, QString::number(files)});
    if (make.waitForFinished(-1) && make.exitStatus() == QProcess::NormalExit && make.exitCode() == 0)
        return true;
    std::fprintf(stderr, "ombrisca-make-catalogue failed\n");
    return false;
}

} // namespace ombrisca::bench
