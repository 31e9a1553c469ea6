#pragma once
// Stand-in of the SPI transport library: opens the SPI link to a simulated
// module (sim_module.h) and reaches its processor.
#include <cstdint>

// Non-zero when the transport opened. text: NAME=VALUE words (see
// sim::TransportSpec); port and multiplexer of -1 take the defaults.
int zorv_open(const char* text, int port, int multiplexer);
void zorv_close();
// The text of a transport variable ("SPITRANS", "SPIPORT", "SPIMUTEX" or one
// the transport text set); empty when unknown or not open. Valid until the
// next zorv_open or zorv_close.
const char* zorv_getvar(const char* name);
// The code and text of the last failure; either pointer may be null.
int zorv_get_last_error(int* code, const char** text);
// 0 when the processor is reset and stopped.
int zorv_xap_reset_and_stop();
// 0 when the processor is reset and running.
int zorv_xap_reset_and_go();
// 2 for the newer core; 0 when no module answers.
int zorv_get_core_type();
int zorv_set_proc_type(int type);
// 0 when the 16-bit word at the address was read into the low bits of value.
int zorv_read_verify(unsigned address, uint32_t* value);

namespace sim {
struct TransportSpec;
}
// For the libraries layered on the transport: the open transport, if any.
bool zorv_current_transport(sim::TransportSpec* spec);
