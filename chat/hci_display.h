#pragma once
// The text of the main window's HCI message list: names of events and
// commands as the window shows them, and the lines for sent commands and
// received events. Plain C++, so the lines are tested and timed without a window.
#include <cstdint>
#include <string>
#include <vector>

class HciEventPdu;

// Number Of Completed Packets: never shown.
constexpr int kHiddenEventCode = 0x13;

// The window's name of an event code; empty for a code without one.
const char* hci_event_display_name(int code);
// Replaces text with the name of a named opcode; leaves it alone otherwise.
void load_hci_command_name(int opcode, std::wstring& text);
// The same name narrow, or null.
const char* hci_command_display_name(int opcode);

// "HCI Event: NAME  Event Code: CC  Parameters:  XXXX ..."; for any code.
std::string hci_event_line(int code, const HciEventPdu& event);
// "Send HCI Command: NAME   0x.. 0x.. " for a command's flat word array
// (word 0 the count including itself, word 1 the opcode). At most `words_held`
// words are read, whatever word 0 claims.
std::string sent_command_line(const int32_t* words, int words_held);
// The lines a Command Complete adds; for Read_BD_ADDR none, the address goes
// to *address instead ("LAP:..  UAP:..  NAP:..", untouched on a failure).
std::vector<std::string> command_complete_lines(int opcode, const HciEventPdu& event,
                                                std::string* address);
