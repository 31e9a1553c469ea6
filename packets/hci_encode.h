#pragma once
// HciIntArray: a caller-owned array of 32-bit integers. Element 0 is the
// number of elements (element 0 included), element 1 the opcode or event
// code, then one integer per parameter in wire order: a number is one
// integer, a device address three (LAP, UAP, NAP), a byte string one per byte.
// The array ends at element array[0]; a cursor points at the next element.
#include <cstdint>
#include <memory>

#include "packets/hci_commands.h"

// Stores `len` bytes as one integer each (0 to 255) at the cursor and moves
// it on. Fails, writing nothing, when they would pass the end of the array.
bool hci_int_array_append_bytes(const uint8_t* bytes, uint32_t len, int32_t* array,
                                int32_t** cursor);

// Takes up to `len` integers from the cursor into `buf` (low 8 bits each),
// moves the cursor past them and returns how many. With no integer left, a
// null `buf` or a `len` of 0 it changes nothing and returns the number of
// integers left.
int32_t hci_int_array_take_bytes(uint8_t* buf, uint32_t len, const int32_t* array,
                                 const int32_t** cursor);

// The command that `array` describes, or null for a null array, a count
// below 2, an opcode we cannot build, or parameters that make no valid
// packet. Parameters the array does not supply stay 0; surplus integers
// are ignored.
std::unique_ptr<HciCommandPdu> hci_encode_command(const int32_t* array);

// Set Event Filter from the integers between `cursor` and `end`: filter
// type, condition type, the condition, then the auto-accept flag.
std::unique_ptr<HciSetEventFilterCommandPdu> hci_encode_set_event_filter(const int32_t* array,
                                                                         const int32_t* cursor,
                                                                         const int32_t* end);
