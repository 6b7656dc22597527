/*
 * Builds the messages exchanged with the time master, reads their payloads, and cuts a received
 * byte stream back into messages. Bytes enter through Stream::append and leave as whole messages
 * through next. reportOf and carriedOf index the payload without checking its length, so
 * fromMemberOk or fromMasterOk has to accept the message first; joinOf checks for itself.
 */
#include "virtual_time.h"

namespace vtime {
namespace {

Message make(Type type, int64_t time, std::vector<uint8_t> payload, uint8_t flags = 0) {
  Message m;
  m.type = type;
  m.flags = flags;
  m.time = time;
  m.payload = std::move(payload);
  return m;
}

Message carrying(Type type, int64_t start, uint8_t channel, uint8_t second,
                 const std::vector<uint8_t>& psdu) {
  std::vector<uint8_t> payload;
  payload.reserve(2 + psdu.size());
  payload.push_back(channel);
  payload.push_back(second);
  payload.insert(payload.end(), psdu.begin(), psdu.end());
  return make(type, start, std::move(payload));
}

}  // namespace

Message join(uint16_t node, const std::string& token) {
  std::vector<uint8_t> payload;
  putLe(&payload, node, 2);
  payload.insert(payload.end(), token.begin(), token.end());
  return make(Type::Join, 0, std::move(payload));
}

Message grant(int64_t until, bool final) {
  return make(Type::Grant, until, {}, final ? kFinal : 0);
}

Message frame(int64_t start, uint8_t channel, uint8_t power, const std::vector<uint8_t>& psdu) {
  return carrying(Type::Frame, start, channel, power, psdu);
}

// The payload is 8 + 1 + 8 = 17 bytes; reportOf reads the same offsets 0, 8 and 9.
Message report(int64_t reached, int64_t earliestFrame, uint8_t channel, int64_t idleUntil) {
  std::vector<uint8_t> payload;
  putLe(&payload, (uint64_t)earliestFrame, 8);
  payload.push_back(channel);
  putLe(&payload, (uint64_t)idleUntil, 8);
  return make(Type::Report, reached, std::move(payload));
}

Message deliver(int64_t start, uint8_t channel, uint8_t lqi, const std::vector<uint8_t>& psdu) {
  return carrying(Type::Deliver, start, channel, lqi, psdu);
}

Message wake(int64_t now) {
  return make(Type::Wake, now, {});
}

Report reportOf(const Message& m) {
  return {(int64_t)getLe(m.payload.data(), 8), m.payload[8],
          (int64_t)getLe(m.payload.data() + 9, 8)};
}

Carried carriedOf(const Message& m) {
  return {m.payload[0], m.payload[1], std::vector<uint8_t>(m.payload.begin() + 2, m.payload.end())};
}

// Accepts payloads of 2 to 66 bytes; on false neither output is written.
bool joinOf(const Message& m, uint16_t* node, std::string* token) {
  if (m.type != Type::Join || m.payload.size() < 2 || m.payload.size() > 2 + kMaxToken)
    return false;
  *node = (uint16_t)getLe(m.payload.data(), 2);
  token->assign(m.payload.begin() + 2, m.payload.end());
  return true;
}

bool sameToken(const std::string& given, const std::string& run) {
  uint8_t differ = given.size() == run.size() ? 0 : 1;
  // Runs over the whole of run without stopping at a difference. Past the end of given, ~run[i]
  // stands in, which always differs.
  for (size_t i = 0; i < run.size(); i++)
    differ |= (uint8_t)(run[i] ^ (i < given.size() ? given[i] : ~run[i]));
  return differ == 0;
}

void Stream::append(const uint8_t* bytes, size_t size) {
  // Storage is emptied only once everything was taken; until then taken_ marks where the unread
  // bytes begin.
  if (taken_ == in_.size()) {
    in_.clear();
    taken_ = 0;
  }
  in_.insert(in_.end(), bytes, bytes + size);
}

// Garbage is reported only once 16 bytes are there, and nothing is skipped, so later calls report
// it again.
Stream::Next Stream::peek(Message* m, uint32_t* length) const {
  if (buffered() < kHeaderSize)
    return Next::More;
  return parseHeader(in_.data() + taken_, m, length) ? Next::Message : Next::Garbage;
}

Stream::Next Stream::next(Message* m) {
  uint32_t length = 0;
  Next header = peek(m, &length);
  if (header != Next::Message)
    return header;
  // A 7-byte payload needs 23 buffered bytes. Until they have come nothing is taken, though peek
  // has already set the header fields of *m.
  if (buffered() < kHeaderSize + length)
    return Next::More;
  const uint8_t* payload = in_.data() + taken_ + kHeaderSize;
  m->payload.assign(payload, payload + length);
  taken_ += kHeaderSize + length;
  return Next::Message;
}

}  // namespace vtime
