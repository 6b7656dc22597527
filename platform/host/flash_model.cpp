// Flash with NOR semantics, kept in a file: erase sets a 2 KB page to 0xFF, a
// write can only clear bits, and the status says what the chip would say.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "chip.h"
#include "models.h"

namespace host {
namespace {

constexpr uint32_t kFlashBase = 0x08000000;
constexpr uint32_t kFlashSize = 192 * 1024;
constexpr uint32_t kPageSize = 2048;

struct Flash {
  std::vector<uint8_t> image = std::vector<uint8_t>(kFlashSize, 0xFF);
  std::string path;
  int failEraseCount = 0, failWriteCount = 0;
  uint8_t failEraseStatus = 0, failWriteStatus = 0;
} gFlash;

void persist(uint32_t offset, uint32_t size) {
  if (gFlash.path.empty())
    return;
  int fd = open(gFlash.path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0)
    return;
  // Keep the file the size of the whole flash, so that it reads back as an image.
  if (ftruncate(fd, kFlashSize) == 0) {
    ssize_t ignored = pwrite(fd, gFlash.image.data() + offset, size, offset);
    (void)ignored;
  }
  close(fd);
}

}  // namespace

bool flashOpen(const std::string& path, std::string* error) {
  gFlash.image.assign(kFlashSize, 0xFF);
  gFlash.path = path;
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT)
      return true;  // a missing file is erased flash
    *error = "cannot open the flash file " + path + ": " + strerror(errno);
    return false;
  }
  ssize_t n = pread(fd, gFlash.image.data(), kFlashSize, 0);
  close(fd);
  if (n < 0) {
    *error = "cannot read the flash file " + path + ": " + strerror(errno);
    return false;
  }
  return true;
}

void flashReset() {
  gFlash.failEraseCount = gFlash.failWriteCount = 0;
}

void flashFailNext(FlashOp op, uint8_t status, int count) {
  if (op == FlashOp::Erase) {
    gFlash.failEraseStatus = status;
    gFlash.failEraseCount = count;
  } else {
    gFlash.failWriteStatus = status;
    gFlash.failWriteCount = count;
  }
}

uint8_t flashReadByte(uint32_t address) {
  if (address < kFlashBase || address >= kFlashBase + kFlashSize)
    return 0xFF;
  return gFlash.image[address - kFlashBase];
}

}  // namespace host

extern "C" StStatus halInternalFlashErase(int8u eraseType, int32u address) {
  using namespace host;
  int32u level = _disableBasePri();
  StStatus status = ST_SUCCESS;
  if (eraseType != MFB_PAGE_ERASE || address < kFlashBase || address >= kFlashBase + kFlashSize) {
    status = ST_ERR_FLASH_ERASE_FAIL;
  } else if (gFlash.failEraseCount > 0) {
    gFlash.failEraseCount--;
    status = gFlash.failEraseStatus;
  } else {
    uint32_t page = (address - kFlashBase) / kPageSize * kPageSize;
    memset(gFlash.image.data() + page, 0xFF, kPageSize);
    persist(page, kPageSize);
  }
  _writeBasePri(level);
  return status;
}

extern "C" StStatus halInternalFlashWrite(int32u address, int16u* data, int32u length) {
  using namespace host;
  int32u level = _disableBasePri();
  StStatus status = ST_SUCCESS;
  if ((address & 1) || address < kFlashBase ||
      (uint64_t)address + 2ull * length > (uint64_t)kFlashBase + kFlashSize) {
    status = ST_ERR_FLASH_WRITE_INHIBITED;
  } else if (gFlash.failWriteCount > 0) {
    gFlash.failWriteCount--;
    status = gFlash.failWriteStatus;
  } else {
    uint32_t offset = address - kFlashBase;
    for (int32u i = 0; i < length; i++) {
      uint8_t* cell = gFlash.image.data() + offset + 2 * (size_t)i;
      uint16_t old = (uint16_t)(cell[0] | (cell[1] << 8));
      uint16_t programmed = old & data[i];
      cell[0] = (uint8_t)programmed;
      cell[1] = (uint8_t)(programmed >> 8);
      // A bit that is already 0 cannot be set by programming.
      if (programmed != data[i])
        status = ST_ERR_FLASH_PROG_FAIL;
    }
    persist(offset, 2 * length);
  }
  _writeBasePri(level);
  return status;
}

extern "C" int8u halFlashReadByte(int32u address) {
  return host::flashReadByte(address);
}
