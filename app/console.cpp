#include "FormConfig.h"
#include "kestrelwaves.h"

// Placeholders until the console lands.
int8u getInt8uFromUser(void) { return 0; }
int16u getInt16uFromUser(void) { return 0; }
void ifmode(void) {}
void formConfig(void) {}
void SimpleHelpD(void) {}
