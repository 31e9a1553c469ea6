#pragma once
// Stand-in of the production-test library: opens a link to the simulated
// module (outside/zorvex/sim_module.h) that a COM port, an LPT port or a USB
// device name leads to, and reads its PIO word, persistent-store keys and
// Bluetooth address. It only reads: nothing is written to the module.
//
// The module of "COM3" (or "\\.\COM3") lives in $PARLET_MODULE_DIR/COM3, of
// LPT port 1 in .../LPT1, of the USB device "\\.\QNT0" in .../QNT0: the name
// without "\\.\", in upper case. A name that could leave that directory opens
// nothing. The calls are named by the library's import ordinals.
#include <cstdint>

// Status codes of every call but the opens.
enum VarnelStatus : int {
    kVarnelNoHandle = -1,
    kVarnelError = 0,
    kVarnelOk = 1,
    kVarnelNotSupported = 2,
    kVarnelInternalError = 3,
};

enum VarnelTransport : int { kVarnelVxsp = 1, kVarnelUsb = 2 };

// Ordinal 103: a link over VXSP on a COM port (transport 1) or to a USB device
// (2); the handle, 0 when it did not open (the reason goes to standard error).
uint32_t varnel_open_transport(int transport, const char* device, int data_rate, int timeout_ms);
// Ordinal 104: a link over SPI on a parallel port.
uint32_t varnel_open_spi(int port, int spi_device, int reserved);
// Why the last open on the calling thread gave 0 (the text that went to
// standard error, without the library's name); empty after one that opened.
const char* varnel_last_open_error();
// Ordinal 47: closes the link.
int varnel_close(uint32_t handle);
// Ordinal 30.
int varnel_read_pio(uint32_t handle, uint16_t* mask, uint16_t* value);
// Ordinal 111: at most length words of the key into buffer, the count in
// length_out. store must be 7 (the implementation store); anything else is
// not supported.
int varnel_read_pskey(uint32_t handle, uint16_t key, int store, uint16_t length, uint16_t* buffer,
                      uint16_t* length_out);
// Ordinal 112.
int varnel_read_bdaddr(uint32_t handle, uint32_t* lap, uint8_t* uap, uint16_t* nap);
