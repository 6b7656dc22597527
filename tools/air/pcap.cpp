#include "pcap.h"

#include <time.h>

#include <cerrno>
#include <cstring>

namespace air {
namespace {

void put32(FILE* f, uint32_t v) {
  fwrite(&v, 4, 1, f);
}  // native order, as the magic says
void put16(FILE* f, uint16_t v) {
  fwrite(&v, 2, 1, f);
}

}  // namespace

PcapWriter::~PcapWriter() {
  if (file_)
    fclose(file_);
}

bool PcapWriter::open(const std::string& path, std::string* error) {
  file_ = fopen(path.c_str(), "wb");
  if (!file_) {
    *error = "cannot write the capture " + path + ": " + strerror(errno);
    return false;
  }
  put32(file_, 0xA1B2C3D4);  // microsecond time stamps
  put16(file_, 2);
  put16(file_, 4);
  put32(file_, 0);  // time zone
  put32(file_, 0);  // accuracy
  put32(file_, 65535);
  put32(file_, kLinkType);
  fflush(file_);
  return true;
}

void PcapWriter::write(const std::vector<uint8_t>& psdu) {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  write(psdu, (int64_t)ts.tv_sec * 1000000000 + ts.tv_nsec);
}

void PcapWriter::write(const std::vector<uint8_t>& psdu, int64_t timeNs) {
  if (!file_)
    return;
  put32(file_, (uint32_t)(timeNs / 1000000000));
  put32(file_, (uint32_t)(timeNs % 1000000000 / 1000));
  put32(file_, (uint32_t)psdu.size());
  put32(file_, (uint32_t)psdu.size());
  fwrite(psdu.data(), 1, psdu.size(), file_);
  fflush(file_);
}

}  // namespace air
