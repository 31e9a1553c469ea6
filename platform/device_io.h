#pragma once
// Device I/O control on a device path, the way the programs talk to the two
// USB drivers. A USB device path ("\\.\qnt0", "\\.\btwusb-0", or a "\\?\"
// device-interface path) is a Unix domain socket (SOCK_SEQPACKET) of the same
// name, lower-cased, in the USB directory, served by a driver stand-in of the
// same user: open refuses a socket that another user serves. The stand-in's
// accepting thread greets a connection as soon as it takes it up, before any
// work, so open waits only briefly for that (a socket that listens and never
// accepts is a stopped or hung stand-in), and then longer, the answer limit,
// for the stand-in to take the handle.
// A request that the stand-in does not even take up within the answer limit
// (a stopped or hung stand-in) fails, and so does every later request on that
// handle; so does a request it took up when the handle then stays silent for
// that long. The limit is ten seconds: a live stand-in on a busy machine may
// go unscheduled for a second or more while it works, and must not be taken
// for dead.
// Each open handle is one
// connection; each request (a control code with input bytes and an output
// size, a read or a write) is one message, answered by one message with a
// status and the output. Requests on a handle opened for overlapped use
// complete later: the answer fills the caller's Overlapped record and sets its
// event, so waits on events work as before. The wire format is in
// platform/device_io_protocol.h.
#include <cstdint>
#include <string>

#include "platform/event.h"

namespace platform {

// The error codes the requests report, with their values on the programs'
// original platform.
constexpr uint32_t kErrorSuccess = 0;
constexpr uint32_t kErrorInvalidFunction = 1;
constexpr uint32_t kErrorFileNotFound = 2;
constexpr uint32_t kErrorAccessDenied = 5;
constexpr uint32_t kErrorInvalidHandle = 6;
constexpr uint32_t kErrorGenFailure = 31;
constexpr uint32_t kErrorNotSupported = 50;
constexpr uint32_t kErrorSemTimeout = 121;
constexpr uint32_t kErrorInvalidParameter = 87;
constexpr uint32_t kErrorOperationAborted = 995;
constexpr uint32_t kErrorIoIncomplete = 996;
constexpr uint32_t kErrorIoPending = 997;
constexpr uint32_t kErrorDeviceNotConnected = 1167;

// How long open waits for the stand-in to take the connection up (to accept
// it and greet), in milliseconds, counted only while the opening thread itself
// runs on time. Greeting is all the accepting thread does: a live one is
// woken at once by the connection and needs no work first, so a stand-in
// silent this long is stopped or hung, not slow.
constexpr int kStandInGreetingLimitMs = 2000;
// How long open waits for the hello's answer, and a request for its first
// answer, in milliseconds. A handle keeps the limit it was opened with. Tests
// that stop or hang a stand-in on purpose shorten it.
constexpr int kStandInAnswerLimitMs = 10000;
int stand_in_answer_limit_ms();
void set_stand_in_answer_limit_ms(int ms);

// The calling thread's last error, as the device calls leave it.
uint32_t last_error();
void set_last_error(uint32_t error);

using DeviceHandle = int;
constexpr DeviceHandle kInvalidDevice = -1;

constexpr uint32_t kDeviceRead = 1;
constexpr uint32_t kDeviceWrite = 2;

// One overlapped request. The record, and the output buffer it was started
// with, must stay until the request has completed; closing the handle
// completes every request still pending (aborted).
struct Overlapped {
    explicit Overlapped(Event* event = nullptr) : event(event) {}
    Overlapped(const Overlapped&) = delete;
    Overlapped& operator=(const Overlapped&) = delete;

    Event* event;
    // Written when the request completes (under the completion lock).
    uint32_t status = kErrorSuccess;
    uint32_t transferred = 0;
    bool pending = false;   // until the final answer
    bool answered = false;  // the stand-in has taken it up (or finished it)
    uint32_t tag = 0;
};

// $PARLET_USB_DIR, or usb in the user's socket folder (platform/device_names.h).
std::string usb_device_directory();
// Makes and checks that folder before a socket is made in it; false with the
// reason in *error.
bool prepare_usb_device_directory(std::string* error);
// The socket file of a USB device path; empty when the text names no device
// that can be a file in the USB directory.
std::string usb_device_socket_file(const std::string& path);
std::string usb_device_socket_file(const std::wstring& path);

// Opens a handle (access: kDeviceRead | kDeviceWrite). A handle opened with
// overlapped set runs requests that pass an Overlapped record in the
// background; otherwise every request blocks. kInvalidDevice with last_error
// on failure: file not found, access denied (the device is held), not
// supported (the socket is no driver stand-in), or a semaphore time-out (the
// stand-in takes no connection up, or does not answer); a line on standard
// error tells the last two, and a device served by another user.
DeviceHandle open_device(const std::string& path, uint32_t access, bool overlapped);
DeviceHandle open_device(const std::wstring& path, uint32_t access, bool overlapped);
// Completes every request still pending on it as aborted. False for a handle
// that is not open.
bool close_device(DeviceHandle handle);

// Ends every request on the handle that waits on this record, as aborted
// (its event set), so that the record may go; the stand-in's later answer is
// dropped. For a handle that stays open after its user is done with it.
// False for a handle that is not open.
bool cancel_io(DeviceHandle handle, Overlapped* overlapped);

// Each request gives true when it completed at once (*transferred set), or
// false with last_error: kErrorIoPending when the stand-in goes on with it in
// the background (overlapped only), or the reason it failed. As with a
// driver, a request completed at once sets its event all the same.
bool device_io_control(DeviceHandle handle, uint32_t code, const void* input, uint32_t input_size,
                       void* output, uint32_t output_size, uint32_t* transferred,
                       Overlapped* overlapped);
bool read_device(DeviceHandle handle, void* buffer, uint32_t size, uint32_t* transferred,
                 Overlapped* overlapped);
bool write_device(DeviceHandle handle, const void* data, uint32_t size, uint32_t* transferred,
                  Overlapped* overlapped);
// The outcome of an overlapped request: true with *transferred when it
// succeeded; false with last_error kErrorIoIncomplete while it runs (wait
// false), or its failure. With wait set, waits until it has completed.
bool get_overlapped_result(DeviceHandle handle, Overlapped* overlapped, uint32_t* transferred,
                           bool wait);

}  // namespace platform
