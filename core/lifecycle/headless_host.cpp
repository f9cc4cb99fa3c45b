#include "core/lifecycle/headless_host.h"

#include <QTimer>

#include "core/base/log_service.h"

namespace ombrisca {

HeadlessHost::HeadlessHost(Ombrisca &core, QObject *parent) : QObject(parent), m_core(core)
{
    m_core.prompts = &m_prompts;
    connect(&m_core, &Ombrisca::shortMessage, this,
            [](const QString &text) { LogService::write(QStringLiteral("[Headless] %1").arg(text)); });
}

HeadlessHost::~HeadlessHost()
{
    if (m_started)
        m_core.onHostDestroyed();
    m_core.prompts = nullptr;
}

void HeadlessHost::start()
{
    if (m_started)
        return;
    m_started = true;
    m_core.onHostCreated();
    QTimer::singleShot(0, this, [this]() {
        async::launch(m_core.runStartupSequence(), QStringLiteral("[STARTUP] errore"));
    });
}

} // namespace ombrisca
