#include "support/test_support.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTest>

namespace ombrisca::test {

ScopedEnv::ScopedEnv(const char *name, const std::optional<QString> &value) : m_name(name)
{
    if (qEnvironmentVariableIsSet(name))
        m_old = qgetenv(name);
    if (value)
        qputenv(name, value->toUtf8());
    else
        qunsetenv(name);
}

ScopedEnv::~ScopedEnv()
{
    if (m_old)
        qputenv(m_name.constData(), *m_old);
    else
        qunsetenv(m_name.constData());
}

TempProfile::TempProfile()
    : m_data("OMBRISCA_DATA_DIR", m_dir.filePath(QStringLiteral("data"))),
      m_home("OMBRISCA_HOME", m_dir.filePath(QStringLiteral("home"))),
      m_ports("OMBRISCA_PORT_OFFSET", QStringLiteral("any"))
{
    QDir().mkpath(homeDir());
}

QByteArray exchange(QTcpSocket &socket, const QByteArray &bytes, int ms)
{
    socket.write(bytes);
    QByteArray got;
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < ms && socket.state() == QAbstractSocket::ConnectedState) {
        QTest::qWait(20);
        got += socket.readAll();
    }
    return got + socket.readAll();
}

QString writeExecutable(const QString &path, const QByteArray &text)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(text) != text.size())
        return QString();
    file.close();
    file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    return path;
}

} // namespace ombrisca::test
