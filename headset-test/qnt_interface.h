#pragma once
// The wrapper of the production-test library: opens a link over the chosen
// transport, reads the PIO word, a persistent-store key and the Bluetooth
// address, and reports every call as one line to the debug window.
#include <QString>
#include <cstdint>

class TCommForm;

// The library's six calls, named by their import ordinals; tests put their
// own in place of the library's.
struct VarnelCalls {
    uint32_t (*ordinal103)(int transport, const char* device, int data_rate, int timeout_ms);
    uint32_t (*ordinal104)(int port, int spi_device, int reserved);
    int (*ordinal47)(uint32_t handle);
    int (*ordinal30)(uint32_t handle, uint16_t* mask, uint16_t* value);
    int (*ordinal111)(uint32_t handle, uint16_t key, int store, uint16_t length, uint16_t* buffer,
                      uint16_t* length_out);
    int (*ordinal112)(uint32_t handle, uint32_t* lap, uint8_t* uap, uint16_t* nap);
    // Why the last open failed; null when the library cannot say.
    const char* (*last_open_error)() = nullptr;
};

// The stand-in library's calls.
const VarnelCalls& varnel_library();

class TQNTInterface {
  public:
    explicit TQNTInterface(TCommForm* comm_form, const VarnelCalls& calls = varnel_library());
    ~TQNTInterface();
    TQNTInterface(const TQNTInterface&) = delete;
    TQNTInterface& operator=(const TQNTInterface&) = delete;

    void Log(int type, const QString& text);
    int SetTransport(uint8_t number);
    int SetUSBDevice(const QString& name);
    int Connect();
    // Why the last Connect did not open a link, empty when it did or the
    // library did not say.
    QString ConnectError() const { return connect_error_; }
    int Disconnect();
    int ReadPIO(uint16_t* mask, uint16_t* value);
    int ReadPSKey(uint16_t key, uint16_t* length, uint16_t* buffer);
    int ReadBDAddress(uint32_t* lap, uint8_t* uap, uint16_t* nap);

    TCommForm* FCommForm;
    uint32_t FHandle = 0;
    int32_t FDataRate = 38400;
    int32_t FTimeout = 2000;
    int8_t FPort = 1;
    uint8_t FTransport = 1;
    uint16_t FSpiDevice = 0;
    QString FUSBDevice = "\\\\.\\BTWUSB-0";
    QString FName;

  private:
    const VarnelCalls& calls_;
    QString connect_error_;
};
