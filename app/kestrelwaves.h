// The firmware's units in one include: start-up and main loop, senders,
// receive passes, console, displays and result codes.
#pragma once

#include "KestrelwavesDef.h"
#include "console.h"
#include "display.h"
#include "main_loop.h"
#include "receive.h"
#include "result.h"
#include "senders.h"
