#pragma once
// The counted byte stream that the serial stacks hold: one port, driven from
// one thread with at most one read and one write outstanding.
#include <cstdint>

#include "runtime/ref_counted.h"
#include "transports/devices/byte_stream_engine.h"

class SerialPortDescriptor;
class PipeDescriptor;

class ByteStream : public RefCounted {
  public:
    explicit ByteStream(const SerialPortDescriptor& descriptor);
    explicit ByteStream(const PipeDescriptor& descriptor);
    // Over any device (it is owned from here on).
    explicit ByteStream(PortDevice* device);
    ~ByteStream() override;

    bool open() { return engine->open(); }
    // Start one transfer; true when it completed at once. The buffer stays in
    // use until the transfer has completed. A write of a few bytes completes
    // into the port's output queue, as into a driver's, and leaves with the
    // next write or when the thread next waits.
    bool write(const uint8_t* data, int length, int* written) {
        return engine->write(data, length, written);
    }
    bool read(uint8_t* buffer, int length, int* got) { return engine->read(buffer, length, got); }
    // The same, but a port that the last read found empty, or emptied, is
    // not asked again before the next wait's poll says it has bytes: the
    // read is left pending. For a loop that reads until a read is pending.
    bool read_when_ready(uint8_t* buffer, int length, int* got) {
        return engine->read(buffer, length, got, false);
    }
    // 0 write done, 1 read done (count in *bytes), 2 kick, 3 stop, 4 line,
    // 6 the port failed, 7 time-out.
    int wait(int timeout_ms, int* bytes) { return engine->wait(timeout_ms, bytes); }
    // Between bounded passes of work a stack takes its stop and send requests
    // here: wait() reports completions first, so under a flood of input or
    // output it would hold them off. 3 stop, 2 kick, 7 neither; never blocks.
    int take_request() { return engine->take_request(); }
    // What small writes left in the output queue goes to the port now, not
    // at the next wait. A failure is reported by the next wait.
    void flush() { engine->flush(); }
    // The bytes the port has taken so far, reopens included.
    uint64_t bytes_out() const { return engine->bytes_out(); }
    // Carries a pending write on as far as the port takes it now, then
    // bytes_out(). A failure is reported by the next wait.
    uint64_t carry_out() { return engine->carry_out(); }
    void stop() { engine->stop(); }
    void kick() { engine->kick(); }
    bool reopen() { return engine->reopen(); }
    bool cts() { return engine->cts(); }
    int baud_rate() { return engine->baud_rate(); }
    // After a transfer start returned false: 0 while it is pending, else the
    // error (an errno value) that ended it at once.
    unsigned last_error() { return byte_stream_last_error(); }
    void set_trace_observer(TraceObserver* observer) { engine->set_trace_observer(observer); }

    ByteStreamEngine* engine;
};
