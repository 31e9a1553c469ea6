#pragma once

// State codes that travel adapter -> report_status -> StatusSink -> PduHandler.
// No layer of the transports acts on them.
using TransportStatus = int;
constexpr TransportStatus TRANSPORT_STATUS_UNEXPECTED_STATE = 0;  // H4DS machines lost
constexpr TransportStatus TRANSPORT_STATUS_PEER_RESTARTED = 1;
constexpr TransportStatus TRANSPORT_STATUS_RETRANSMIT_LIMIT = 2;
constexpr TransportStatus TRANSPORT_STATUS_SYNC_LOST = 3;
constexpr TransportStatus TRANSPORT_STATUS_STREAM_ERROR = 4;
constexpr TransportStatus TRANSPORT_STATUS_DEVICE_SHUT_DOWN = 5;  // USB device after an OS error
// The port that failed (STREAM_ERROR) works again.
constexpr TransportStatus TRANSPORT_STATUS_PORT_BACK = 6;
// The peer that stopped answering (RETRANSMIT_LIMIT) is heard again; told
// where nothing the peer sends would show it (an H4DS chip woken by the host
// answers only "ia").
constexpr TransportStatus TRANSPORT_STATUS_PEER_HEARD = 7;
