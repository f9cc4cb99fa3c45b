#pragma once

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
};

} // namespace ombrisca::phonelink
