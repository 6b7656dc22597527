// The board's transceiver, for the radio library's C entry points (radio_api.cpp).
#pragma once

#include "radio_transceiver.h"

namespace host {

Transceiver& transceiver();

}  // namespace host
