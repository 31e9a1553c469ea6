#pragma once
// Turns received HCI events into integer arrays: [0] the count, [1] the
// event code, then one integer per parameter (an address gives LAP, UAP,
// NAP; a byte string one integer per byte).
//
// The caller stores the capacity of `out`, in integers, in out[0]; the
// array holds at least max(5, packet size) elements. With a null `out` the
// event is checked and counted but nothing is written. Nothing is read
// outside the packet and nothing is written past out[0] elements.
#include "packets/pdu.h"

// Status codes for a failed decoding.
constexpr int HCI_DECODE_BAD_LENGTH = 0;
constexpr int HCI_DECODE_UNKNOWN_EVENT = 3;

// Returns the number of integers (out[0] included) or 0. `status` is written
// only when the event failed its length checks (HCI_DECODE_BAD_LENGTH) or
// has a code that is not known (HCI_DECODE_UNKNOWN_EVENT); a packet on
// another channel, or a result that does not fit the capacity, gives 0 and
// leaves it alone.
int hci_decode_event(const Pdu& pdu, int* out, int* status);

// The same for an event known to be Command Complete: out[1] = 0x0E,
// out[2] = Num_HCI_Command_Packets, out[3] = the opcode, out[4] = Status,
// then the return parameters of the commands whose replies are read. Does
// not write out[0].
int hci_decode_command_complete(const Pdu& pdu, int* out, int* status);

// hci_decode_event with every read bounds-checked and the capacity checked at
// each integer: the reference the fast path of fixed-layout rows is tested
// and fuzzed against.
int hci_decode_event_checked(const Pdu& pdu, int* out, int* status);
