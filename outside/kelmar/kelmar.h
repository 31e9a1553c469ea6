#pragma once
// Stand-in of the EEPROM library: reaches the I2C EEPROM of the simulated
// module (outside/zorvex/sim_module.h) on the transport that a transport text
// names. Everything runs in the caller's thread and reports through the
// E2Handler set with SetE2Handler.
// A write takes the module's lock (sim::ModuleLock): a wait for another
// holder is reported as a message, and one that outlasts the bound fails.
//
// The library works on 2^size bytes; byte i lives at (i & mask) of the
// EEPROM, modulo its real size, so a mask or size that is too small shows as
// aliasing. Files are the EEPROM bytes in address order, no header.

// The report interface; the library never deletes it.
class E2Handler {
  public:
    virtual void OnProgress(int percent) = 0;
    virtual void OnBegin(const char* step) = 0;
    virtual void OnComplete(int result) = 0;
    virtual void OnMessage(const char* text) = 0;

  protected:
    ~E2Handler() = default;
};

void SetE2Handler(E2Handler* handler);
// PIO lines of the I2C clock, data and write-protect signals; -1: the default.
void e2SetPioLines(int scl, int sda, int wp);
// 1 when the EEPROM answered; 0 when the port was not taken in time (another
// program holds its mutex); -1 for any other failure, which the message
// names: an argument refused, the port's mutex refused, no module, no EEPROM.
// transport: NAME=VALUE words (may be null);
// lock_port 1 takes the port's mutex, waiting up to timeout_ms; verbose
// non-zero reports the set-up; size is log2 of the bytes (4 to 18).
int e2Init(const char* transport, int lock_port, int verbose, int size, int mask, int timeout_ms);
// The EEPROM's 7-bit bus address; 0 when none is open.
int e2GetDeviceAddress();
// verify: read back after writing; progress: call OnProgress.
void e2Program(const char* file, int verify, int progress);
void e2Dump(const char* file, int verify, int progress);
// 1 when the file's bytes match the EEPROM from address 0.
int e2Verify(const char* file, int progress);
void e2Clear(int value, int verify, int progress);
// 1 when 2^size distinct bytes can be stored.
int e2CheckSize();
void e2Close();
