#include "result.h"

#include "kw_stdio.h"

int8u imode;

static const char* const res_dat[15] = {"@000", "@001", "@002", "@003", "@004",
                                        "@005", "@006", "@007", "@008", "@009",
                                        "@00A", "@00B", "@00C", "@00D", "@00E"};

void res_dsp(int8u dt) {
  // Only codes 0 to 14 exist; keep the index inside the table.
  int8u code = dt & 0x0F;
  printf("%s", res_dat[code < 15 ? code : 14]);
  printf("@>>>");
}
