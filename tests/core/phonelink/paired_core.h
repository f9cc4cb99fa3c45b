#pragma once

#include "core/base/log_service.h"
#include "core/lifecycle/ombrisca.h"
#include "core/phonelink/identity/trusted_devices.h"
#include "core/platform/app_paths.h"
#include "support/test_support.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace ombrisca::test {

// A started program in a temporary profile with one paired phone, "phone".
class PairedCoreTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        LogService::resetForTesting();
        LogService::init(ensureAppDataDir);
        core.onHostCreated();
        await(core.runStartupSequence());
        ASSERT_TRUE(core.phoneIdentity.trustedDevices);
        token = core.phoneIdentity.trustedDevices->pair(QStringLiteral("phone"), QStringLiteral("Pixel"));
    }
    void TearDown() override
    {
        core.onHostDestroyed();
        LogService::resetForTesting();
    }

    TempProfile profile;
    QTemporaryDir temp;
    ScopedEnv tmpdir{"TMPDIR", temp.path()};
    Ombrisca core;
    QString token;
};

} // namespace ombrisca::test
