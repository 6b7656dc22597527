// The console's number readers and the interface-mode question.
#pragma once

#include "kw_types.h"

int8u getInt8uFromUser(void);
int16u getInt16uFromUser(void);
void ifmode(void);
