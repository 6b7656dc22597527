// The pin control channel: a Unix-domain stream socket on which a test or a
// tool reads and drives GPIO pins, wakes a sleeping module, and is told of
// every level change of the pins it watches. One command a line:
//   get N               -> pin N high|low
//   drive N high|low    -> ok          (inputs and alternate-function pins)
//   wake                -> ok
//   watch N / unwatch N -> ok, then "pin N high|low at MS.mmm" on each change
// Anything else is answered "error ..." and otherwise ignored.
#pragma once

#include <cstdint>
#include <string>

namespace host {

constexpr size_t kControlMaxLine = 64;  // longer lines are refused
constexpr int kControlMaxClients = 4;

// Answers one command line (without its line end); watched holds the client's
// watched pins (bit n: GPIO n). The answer has no line end.
std::string controlCommand(const std::string& line, uint32_t* watched);
// The event line for a watched pin that changed, at module time nowNs.
std::string controlEventLine(int pin, bool high, int64_t nowNs);

// Serves the channel at path from the platform's poll loop. Refuses a path
// that exists and is not a socket, or a socket that another process serves.
bool controlOpen(const std::string& path, std::string* error);
// Closes every connection and removes the socket file, if it is still ours.
void controlClose();

}  // namespace host
