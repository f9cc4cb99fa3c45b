#pragma once

#include <QByteArray>
#include <QRandomGenerator>
#include <QSslConfiguration>

#include <memory>
#include <optional>

#include "core/phonelink/identity/pairing.h"
#include "core/phonelink/identity/tls_identity.h"
#include "core/phonelink/identity/trusted_devices.h"

namespace ombrisca::phonelink {

// Who this PC is to the phone and which phones it trusts: made at start-up
// (the TLS identity and the paired phones are loaded then), read by every
// route. The one pending pairing code lives here too.
struct PhoneIdentity
{
    std::optional<TlsIdentity> tlsIdentity;
    std::unique_ptr<TrustedDevicesStore> trustedDevices;
    PairingCodes pairingCodes;
    QSslConfiguration serverTlsConfiguration;
    // This run's secret for this program's own pages: a token-free request
    // on the loopback must carry it (other users of the PC share the
    // loopback). Random per run, never logged.
    QByteArray loopbackKey;
};

// 32 random bytes from the system's generator, as URL-safe Base64.
inline QByteArray newLoopbackKey()
{
    QByteArray bytes(32, Qt::Uninitialized);
    QRandomGenerator::system()->fillRange(reinterpret_cast<quint32 *>(bytes.data()), bytes.size() / 4);
    return bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
}

} // namespace ombrisca::phonelink
