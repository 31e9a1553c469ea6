#pragma once
// Start-up of Parlet2: choose the transport, build its configuration, run the
// engine under the main window, tear down in order.
#include <QIcon>
#include <QPoint>

#include "chat/transport_config_handle.h"
#include "transports/config/choice_path.h"

// Lets the user choose a transport; a null handle when the user cancelled or
// no configuration could be made. With path and where, also the path chosen
// and where the chooser stood.
TransportConfigHandle choose_transport(ChoicePath* path = nullptr, QPoint* where = nullptr);
// The whole program after the toolkit's set-up; always 0.
int InitInstance();
// The program's icon, drawn here.
QIcon parlet_icon();
