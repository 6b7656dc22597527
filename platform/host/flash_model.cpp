// Flash with NOR semantics, kept in a file: erase sets a 2 KB page to 0xFF, a
// write can only clear bits, and the status says what the chip would say.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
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
  int fd = -1;                 // the image file, locked for this module
  bool reportedError = false;  // a write error was reported and nothing succeeded since
  int failEraseCount = 0, failWriteCount = 0;
  uint8_t failEraseStatus = 0, failWriteStatus = 0;
} gFlash;

// The image outlives resets (it is the file's); the injected faults do not.
class FlashModel : public Model {
 public:
  void reset() override { gFlash.failEraseCount = gFlash.failWriteCount = 0; }
};
FlashModel gFlashModel;

bool writeFully(int fd, const uint8_t* data, size_t size, off_t offset) {
  while (size > 0) {
    ssize_t n = pwrite(fd, data, size, offset);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0) {
      if (n == 0)
        errno = ENOSPC;
      return false;
    }
    data += n;
    size -= (size_t)n;
    offset += n;
  }
  return true;
}

// Writes a changed range of the image to the file. False when the file did not
// take it: the caller reports a failed flash operation, as the chip would.
bool persist(uint32_t offset, uint32_t size) {
  if (gFlash.fd < 0)
    return true;
  if (writeFully(gFlash.fd, gFlash.image.data() + offset, size, offset)) {
    gFlash.reportedError = false;
    return true;
  }
  // One line per spell of failures: the firmware retries each operation.
  if (!gFlash.reportedError) {
    fprintf(stderr, "kestrelwaves: cannot write the flash file %s: %s\n", gFlash.path.c_str(),
            strerror(errno));
    gFlash.reportedError = true;
  }
  return false;
}

void closeFile() {
  if (gFlash.fd >= 0)
    close(gFlash.fd);
  gFlash.fd = -1;
}

}  // namespace

bool flashOpen(const std::string& path, std::string* error) {
  closeFile();
  gFlash.image.assign(kFlashSize, 0xFF);
  gFlash.path = path;
  gFlash.reportedError = false;
  if (path.empty())
    return true;
  // Non-blocking, so that opening a FIFO does not wait for a writer; the
  // descriptor is used only for pread and pwrite on a regular file.
  int fd = open(path.c_str(), O_RDWR | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  bool created = false;
  if (fd < 0 && errno == ENOENT) {
    fd = open(path.c_str(), O_RDWR | O_CLOEXEC | O_CREAT | O_EXCL, 0644);
    created = fd >= 0;
  }
  if (fd < 0) {
    *error = "cannot open the flash file " + path + " for writing: " + strerror(errno);
    return false;
  }
  auto fail = [&](const std::string& message) {
    *error = message;
    if (created)
      unlink(path.c_str());
    close(fd);
    return false;
  };
  struct stat st;
  if (fstat(fd, &st) != 0)
    return fail("cannot examine the flash file " + path + ": " + strerror(errno));
  if (!S_ISREG(st.st_mode))
    return fail("the flash file " + path + " is not a regular file");
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK)
      return fail("the flash file " + path + " is in use by another module");
    return fail("cannot lock the flash file " + path + ": " + strerror(errno));
  }
  if (st.st_size != 0 && st.st_size != (off_t)kFlashSize) {
    return fail("the flash file " + path + " is " + std::to_string((long long)st.st_size) +
                " bytes long; a flash image is " + std::to_string(kFlashSize) +
                " bytes (an empty or missing file starts erased)");
  }
  if (st.st_size == 0) {
    // Erased flash reads 0xFF everywhere.
    if (!writeFully(fd, gFlash.image.data(), kFlashSize, 0)) {
      std::string reason = strerror(errno);
      // An empty file given to us is left empty.
      if (!created && ftruncate(fd, 0) != 0)
        reason += ", and it could not be emptied again";
      return fail("cannot write the flash file " + path + ": " + reason);
    }
  } else {
    ssize_t n = pread(fd, gFlash.image.data(), kFlashSize, 0);
    if (n != (ssize_t)kFlashSize) {
      std::string reason = n < 0 ? strerror(errno) : "short read";
      return fail("cannot read the flash file " + path + ": " + reason);
    }
  }
  gFlash.fd = fd;
  return true;
}

Model& flashModel() {
  return gFlashModel;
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
    std::vector<uint8_t> before(gFlash.image.begin() + page,
                                gFlash.image.begin() + page + kPageSize);
    memset(gFlash.image.data() + page, 0xFF, kPageSize);
    if (!persist(page, kPageSize)) {
      // The file holds the flash: what it did not take did not happen.
      memcpy(gFlash.image.data() + page, before.data(), kPageSize);
      status = ST_ERR_FLASH_ERASE_FAIL;
    }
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
    std::vector<uint8_t> before(gFlash.image.begin() + offset,
                                gFlash.image.begin() + offset + 2 * (size_t)length);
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
    if (!persist(offset, 2 * length)) {
      memcpy(gFlash.image.data() + offset, before.data(), before.size());
      status = ST_ERR_FLASH_VERIFY_FAILED;
    }
  }
  _writeBasePri(level);
  return status;
}

extern "C" int8u halFlashReadByte(int32u address) {
  return host::flashReadByte(address);
}
