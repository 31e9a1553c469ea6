#pragma once
// Undoes the kernel's parity marking (PARMRK): a byte received with a parity
// or framing error comes as FF 00 x, a real FF as FF FF. An error becomes the
// error character; everything else comes out as it was sent.
#include <cstddef>
#include <cstdint>

class ParityMarkDecoder {
  public:
    explicit ParityMarkDecoder(uint8_t error_char = 0xC0) : error_char_(error_char) {}

    // Decodes in place and returns the bytes left; a marking cut at the end of
    // the chunk is finished by the next one. Never more bytes out than in.
    size_t decode(uint8_t* data, size_t length);
    void reset() { state_ = State::plain; }

  private:
    enum class State { plain, mark, mark_zero };
    State state_ = State::plain;
    uint8_t error_char_;
};
