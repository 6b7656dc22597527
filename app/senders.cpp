#include "kestrelwaves.h"

// Placeholders until the senders land.
void SendPKT2(void) {}
void SendPKT2F(void) {}
void SendPKT2FP(void) {}
void SendPKT2FT_init(void) {}
