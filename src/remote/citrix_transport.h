#pragma once

// The CITRIXVC channel transport: pads attached to the client of a remote-desktop session.

#include "device/device.h"

extern const kelvane_transport citrix_transport;
