/*
 * Exercises a store of paired phones against real files in temporary folders. One test pairs two
 * phones, checks which id and token combinations are accepted, inspects the saved JSON, then pairs
 * the first phone again and loads a second store from the same folder. The other test writes
 * hand-made JSON first and counts the records that load() recovers from it. The two stores in the
 * first test share nothing but the folder, so what the second one knows has come from disk.
 */
#include "core/phonelink/identity/trusted_devices.h"

#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using ombrisca::phonelink::TrustedDevicesStore;

namespace {

void writeText(const QString &path, const QByteArray &text)
{
    QFile file(path);
    // ASSERT_TRUE returns from this helper alone, so the calling test goes on after a failure
    // here.
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(text);
}

TEST(TrustedDevices, PairingIssuesATokenKeptOnlyAsItsHash)
{
    QTemporaryDir dir;
    TrustedDevicesStore store = TrustedDevicesStore::load(dir.path());
    EXPECT_TRUE(store.isEmpty());
    const QString first = store.pair(QStringLiteral("phone-1"), QStringLiteral("Pixel"));
    EXPECT_EQ(first.size(), 64);
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^[0-9a-f]{64}$")).match(first).hasMatch());
    const QString other = store.pair(QStringLiteral("phone-2"), QString());

    EXPECT_TRUE(store.isValid(QStringLiteral("phone-1"), first));
    // Tokens compare case-sensitively: the same hex digits in upper case must be refused.
    EXPECT_FALSE(store.isValid(QStringLiteral("phone-1"), first.toUpper()));
    // A token is bound to its device, so a genuine one presented under another paired id fails.
    EXPECT_FALSE(store.isValid(QStringLiteral("phone-2"), first));
    EXPECT_FALSE(store.isValid(QStringLiteral("phone-9"), first));
    EXPECT_FALSE(store.isValid(std::nullopt, first));
    EXPECT_FALSE(store.isValid(QStringLiteral("phone-1"), std::nullopt));

    // The file: compact, the four keys in order, no token anywhere, owner only.
    QFile file(store.path());
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray text = file.readAll();
    // The prefix stops right after the opening quote of the hash, which pins the key order without
    // knowing the hash.
    EXPECT_TRUE(text.startsWith(R"({"devices":[{"deviceId":"phone-1","deviceName":"Pixel","tokenHash":")")) << text.data();
    EXPECT_FALSE(text.contains(first.toLatin1()));
    EXPECT_FALSE(text.contains(other.toLatin1()));
    EXPECT_TRUE(text.contains(TrustedDevicesStore::hash(first).toLatin1()));
    EXPECT_FALSE(text.contains('\n'));
    EXPECT_EQ(QFileInfo(store.path()).permissions() & (QFile::ReadGroup | QFile::ReadOther), QFileDevice::Permissions());

    // Pairing again replaces the record in its place; the old token is void.
    const QString again = store.pair(QStringLiteral("phone-1"), QStringLiteral("Pixel 8"));
    EXPECT_FALSE(store.isValid(QStringLiteral("phone-1"), first));
    EXPECT_TRUE(store.isValid(QStringLiteral("phone-1"), again));
    // No save call comes before this: pair() itself has to have written the file.
    const TrustedDevicesStore reloaded = TrustedDevicesStore::load(dir.path());
    ASSERT_EQ(reloaded.devices().size(), 2);
    // Still first and still two records, so the second pairing overwrote phone-1 instead of
    // appending it after phone-2.
    EXPECT_EQ(reloaded.devices().first().deviceId, QStringLiteral("phone-1"));
    EXPECT_EQ(reloaded.devices().first().deviceName, QStringLiteral("Pixel 8"));
    EXPECT_TRUE(reloaded.isValid(QStringLiteral("phone-2"), other));
}

TEST(TrustedDevices, DamagedFilesKeepWhatCameBefore)
{
    // Reading stops at the first bad record and keeps those before it. With a, b (no tokenHash)
    // and c, the count is 1 and not 2, although c is well formed.
    const struct
    {
        const char *name;
        const char *json;
        int devices;
    } cases[] = {
        {"null devices", R"({"devices":null})", 0},
        {"no devices key", R"({})", 0},
        {"not json", "{devices", 0},
        {"defaults", R"({"devices":[{"deviceId":"a","tokenHash":"h"}]})", 1},
        {"stops at a record without tokenHash",
         R"({"devices":[{"deviceId":"a","tokenHash":"h"},{"deviceId":"b"},{"deviceId":"c","tokenHash":"h"}]})", 1},
        {"stops at a wrong type", R"({"devices":[{"deviceId":"a","tokenHash":"h"},{"deviceId":7,"tokenHash":"h"}]})", 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir dir;
        writeText(dir.filePath(QStringLiteral("trusted_devices.json")), c.json);
        const TrustedDevicesStore store = TrustedDevicesStore::load(dir.path());
        // Must be an ASSERT: first() below needs a list that is not empty.
        ASSERT_EQ(store.devices().size(), c.devices);
        if (c.devices > 0) {
            EXPECT_EQ(store.devices().first().deviceName, QString());
            EXPECT_EQ(store.devices().first().pairedAt, 0);
        }
    }
}

} // namespace
