// The register map on the chip: one volatile 32-bit access per call.
#include "reg_addresses.h"

extern "C" int32u regRead(RegId reg) {
  int32u address = reg < REG_COUNT ? kRegAddresses[reg].address : kRegUnmapped;
  if (address == kRegUnmapped) {
    return 0;
  }
  return *reinterpret_cast<volatile int32u*>(address);
}

extern "C" void regWrite(RegId reg, int32u value) {
  int32u address = reg < REG_COUNT ? kRegAddresses[reg].address : kRegUnmapped;
  if (address == kRegUnmapped) {
    return;
  }
  *reinterpret_cast<volatile int32u*>(address) = value;
}
