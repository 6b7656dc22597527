// The parameter record: defaults, flash persistence, automatic start, and the
// console's command loop.
#pragma once

#include "KestrelwavesDef.h"

void formCmd(void);
void ParaConf_Flash_write(void);
void auto_start(void);
void ParaConf_Rebuild(void);
void brd_chk(void);

// The flash write procedure: four erases, then four writes of the record.
// Returns the status of the fourth erase and of the fourth write.
void paraConfFlashStore(StStatus* eraseStatus, StStatus* writeStatus);
// Reads the record back from flash, printing the dump entry of every slot.
void paraConfFlashLoad(void);
// The same without printing.
void paraConfFlashRead(void);
// Prints the dump entry of slot i (" %04X", with a line break before slots 16, 32, 48).
void paraConfDumpEntry(int i);

// The console's command loop; returns when the operator ends the dialogue.
void formConfig(void);
