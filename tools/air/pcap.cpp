/*
 * Writes a pcap stream: open() puts down the global header, and each write() appends one record
 * header with its bytes, then flushes. The form given to open() decides both the link type and
 * whether a record holds the bare PSDU or a ZEP datagram wrapped in hand-built IPv4 and UDP
 * headers. Until open() succeeds, and after a failed flush, writes do nothing.
 */
#include "pcap.h"

#include <time.h>

#include <cerrno>
#include <cstring>

#include "zep.h"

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

bool PcapWriter::open(const std::string& path, Form form, std::string* error) {
  form_ = form;
  path_ = path;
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
  put32(file_, form == Form::Zep ? kZepLinkType : kFramesLinkType);
  // Flushing the header now lets a full disk fail open() itself; the null file_ then keeps
  // isOpen() false and the destructor from closing it again.
  if (fflush(file_) != 0 || ferror(file_)) {
    *error = "cannot write the capture " + path + ": " + strerror(errno);
    fclose(file_);
    file_ = nullptr;
    return false;
  }
  return true;
}

// The fwrite results go unchecked; the stream's error flag stays set, so this one test also
// catches a write that failed earlier in the record.
void PcapWriter::flush() {
  if (fflush(file_) == 0 && !ferror(file_))
    return;
  failed_ = true;
  fprintf(stderr, "kestrelwaves-air: the capture %s: %s; frames from here on are not captured\n",
          path_.c_str(), strerror(errno));
  fflush(stderr);
}

void PcapWriter::write(const std::vector<uint8_t>& psdu, uint16_t transmitter, uint8_t channel) {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  write(psdu, transmitter, channel, (int64_t)ts.tv_sec * 1000000000 + ts.tv_nsec);
}

void PcapWriter::write(const std::vector<uint8_t>& psdu, uint16_t transmitter, uint8_t channel,
                       int64_t timeNs) {
  if (!file_ || failed_)
    return;
  if (form_ == Form::Frames) {
    // Split into seconds and microseconds, rounded down: 2500000999 ns gives 2 and 500000.
    put32(file_, (uint32_t)(timeNs / 1000000000));
    put32(file_, (uint32_t)(timeNs % 1000000000 / 1000));
    // Captured length, then original length: equal, as no frame is cut short.
    put32(file_, (uint32_t)psdu.size());
    put32(file_, (uint32_t)psdu.size());
    fwrite(psdu.data(), 1, psdu.size(), file_);
    flush();
    return;
  }
  zep::Data data;
  data.channel = channel;
  data.device = transmitter;
  data.sequence = ++sequence_;
  data.psdu = psdu;
  std::vector<uint8_t> zep = zep::encodeData(data);
  // IPv4 127.0.0.1 to itself, UDP from port 0 to the ZEP port (no UDP checksum).
  const size_t udp = 8 + zep.size(), total = 20 + udp;
  uint8_t head[28] = {0x45,
                      0,
                      (uint8_t)(total >> 8),
                      (uint8_t)total,
                      0,
                      0,
                      0x40,
                      0,
                      64,
                      17,
                      0,
                      0,
                      127,
                      0,
                      0,
                      1,
                      127,
                      0,
                      0,
                      1,
                      0,
                      0,
                      (uint8_t)(zep::kDefaultPort >> 8),
                      (uint8_t)zep::kDefaultPort,
                      (uint8_t)(udp >> 8),
                      (uint8_t)udp,
                      0,
                      0};
  // The IPv4 header checksum, summed while bytes 10 and 11 are still zero. With a 50-byte ZEP
  // datagram total is 78, the words add up to 0x1C361, the carry folds in to 0xC362, and the
  // complement 0x3C9D is stored.
  uint32_t sum = 0;
  for (int i = 0; i < 20; i += 2) sum += (uint32_t)(head[i] << 8 | head[i + 1]);
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  head[10] = (uint8_t)(~sum >> 8);
  head[11] = (uint8_t)~sum;
  put32(file_, (uint32_t)(timeNs / 1000000000));
  put32(file_, (uint32_t)(timeNs % 1000000000 / 1000));
  put32(file_, (uint32_t)total);
  put32(file_, (uint32_t)total);
  fwrite(head, 1, sizeof head, file_);
  fwrite(zep.data(), 1, zep.size(), file_);
  flush();
}

}  // namespace air
