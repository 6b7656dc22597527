// The console's help display and state display.
#pragma once

void SimpleHelpD(void);
// The present settings, for the console's ? in message mode.
void stateDisplay(void);
