#pragma once
// Start-up of Parlet2: choose the transport, build its configuration, run the
// engine under the main window, tear down in order.
#include <QIcon>

#include "chat/transport_config_handle.h"

// Lets the user choose a transport; a null handle when the user cancelled or
// no configuration could be made.
TransportConfigHandle choose_transport();
// The whole program after the toolkit's set-up; always 0.
int InitInstance();
// The program's icon, drawn here.
QIcon parlet_icon();
