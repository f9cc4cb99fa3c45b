#pragma once

#include <QObject>
#include <QString>

#include <optional>

namespace ombrisca::phonelink {

// Short states of the phone link shown as chips in the top bar (none = not
// shown): what the phone is doing now, and an import over the USB cable.
// Views redraw on changed(). Main thread only.
class PhoneStatus : public QObject
{
    Q_OBJECT
public:
    using QObject::QObject;

    void notify() { Q_EMIT changed(); }

    std::optional<QString> phoneStatus;
    std::optional<QString> usbImportStatus;

Q_SIGNALS:
    void changed();
};

} // namespace ombrisca::phonelink
