/*
 * Wraps the device library behind a table of function pointers: each TQNTInterface method calls
 * one entry with the stored handle and writes one line about the call to the debug form.
 * SetTransport and SetUSBDevice change settings only while FHandle is 0. Connect chooses the open
 * call from FTransport, closes any open link first, and keeps the library's reason when the open
 * fails. The read calls pass FHandle as it stands, so they reach the library even when no link is
 * open.
 */
#include "headset-test/qnt_interface.h"

#include <cstring>

#include "headset-test/comm_form.h"
#include "outside/varnel/varnel.h"

namespace {

constexpr int kLogType = 1;
constexpr int kPskeyStore = 7;
constexpr size_t kUsbNameChars = 51;  // in a buffer of 52 bytes

// The name as plain bytes, cut to 51 without splitting a character.
QByteArray usb_device_text(const QString& name) {
    QByteArray bytes = name.toUtf8();
    if (static_cast<size_t>(bytes.size()) <= kUsbNameChars)
        return bytes;
    // Steps back over UTF-8 continuation bytes (10xxxxxx) so that a multi-byte character crossing
    // the limit is dropped whole. For example, if a two-byte character fills bytes 50 and 51,
    // bytes[51] is a continuation byte, cut becomes 50, and 50 bytes are kept.
    qsizetype cut = static_cast<qsizetype>(kUsbNameChars);
    while (cut > 0 && (static_cast<unsigned char>(bytes[cut]) & 0xC0) == 0x80)
        --cut;
    return bytes.left(cut);
}

}  // namespace

const VarnelCalls& varnel_library() {
    // The entries must follow the field order of VarnelCalls. A table that leaves out
    // last_open_error keeps its null default, and ConnectError then stays empty.
    static const VarnelCalls calls{varnel_open_transport, varnel_open_spi,   varnel_close,
                                   varnel_read_pio,       varnel_read_pskey, varnel_read_bdaddr,
                                   varnel_last_open_error};
    return calls;
}

TQNTInterface::TQNTInterface(TCommForm* comm_form, const VarnelCalls& calls)
    : FCommForm(comm_form), calls_(calls) {}

TQNTInterface::~TQNTInterface() {
    // Closes the handle directly rather than through Disconnect, so destruction writes no log
    // line.
    if (FHandle != 0)
        calls_.ordinal47(FHandle);
}

void TQNTInterface::Log(int type, const QString& text) {
    if (FCommForm)
        FCommForm->Log(type, "QNT (" + FName + "): " + text);
}

int TQNTInterface::SetTransport(uint8_t number) {
    if (FHandle != 0) {
        Log(kLogType, "link up, do NOT change the transport device");
        return 0;
    }
    FTransport = number;
    Log(kLogType, "Setting transport device : " + QString::number(number));
    return 1;
}

int TQNTInterface::SetUSBDevice(const QString& name) {
    if (FHandle != 0) {
        Log(kLogType, "link up, do NOT change the USB device");
        return 0;
    }
    FUSBDevice = name;
    Log(kLogType, "Setting USB device to : " + name);
    return 1;
}

int TQNTInterface::Connect() {
    if (FHandle != 0)
        Disconnect();
    switch (FTransport) {
        case 0:
            FHandle = calls_.ordinal104(FPort, FSpiDevice, 0);
            Log(kLogType, "connect SPI, port : LPT" + QString::number(FPort) +
                              " handle :" + QString::number(FHandle));
            break;
        case 1: {
            char device[32];
            // The default FPort of 1 gives "COM1".
            std::snprintf(device, sizeof device, "COM%u", static_cast<unsigned>(FPort));
            FHandle = calls_.ordinal103(kVarnelVxsp, device, FDataRate, FTimeout);
            Log(kLogType,
                QString("connect VXSP, port : ") + device + " handle :" + QString::number(FHandle));
            break;
        }
        case 2: {
            // The buffer is zero-filled and one byte longer than usb_device_text's limit, so the
            // copied name always ends in a zero. The bytes are copied with memcpy, so characters
            // such as % reach the library unchanged.
            char device[kUsbNameChars + 1] = {};
            QByteArray text = usb_device_text(FUSBDevice);
            std::memcpy(device, text.constData(), static_cast<size_t>(text.size()));
            FHandle = calls_.ordinal103(kVarnelUsb, device, FDataRate, FTimeout);
            Log(kLogType, "connect USB, port : " + QString::fromUtf8(device) +
                              " handle :" + QString::number(FHandle));
            break;
        }
        default:
            Log(kLogType, "ERROR! Unsupported transport layer selected!");
            return 3;
    }
    // Cleared on every supported transport, so a reason from an earlier failure never survives a
    // later success.
    connect_error_.clear();
    if (FHandle == 0 && calls_.last_open_error != nullptr)
        connect_error_ = QString::fromUtf8(calls_.last_open_error());
    return FHandle != 0 ? 1 : 0;
}

int TQNTInterface::Disconnect() {
    // Closes whatever FHandle holds, including 0, and returns the library's status unchanged. The
    // handle is set to 0 whatever the result.
    int status = calls_.ordinal47(FHandle);
    Log(kLogType, "Disconnecting handle :" + QString::number(FHandle) +
                      ", result :" + QString::number(status));
    FHandle = 0;
    return status;
}

int TQNTInterface::ReadPIO(uint16_t* mask, uint16_t* value) {
    int status = calls_.ordinal30(FHandle, mask, value);
    Log(kLogType,
        QString::asprintf("Reading PIO %04X, Mask %04X, result %d", *value, *mask, status));
    return status;
}

int TQNTInterface::ReadPSKey(uint16_t key, uint16_t* length, uint16_t* buffer) {
    // *length is both the count asked for and the count the library writes back, so the asked
    // value is saved for the log line. Asking for 254 logs "length FE" even when only 1 word comes
    // back.
    const uint16_t asked = *length;
    int status = calls_.ordinal111(FHandle, key, kPskeyStore, asked, buffer, length);
    Log(kLogType,
        QString::asprintf("Reading pskey %04X, length %02X, result %d", key, asked, status));
    return status;
}

int TQNTInterface::ReadBDAddress(uint32_t* lap, uint8_t* uap, uint16_t* nap) {
    int status = calls_.ordinal112(FHandle, lap, uap, nap);
    Log(kLogType,
        QString::asprintf("Got BDAddress : %04X%02X%06X, result %d", *nap, *uap, *lap, status));
    return status;
}
