// Senders of one universe in any order through its merge. Each record of seven bytes is
// one packet: its sender's CID byte, priority, option bits, sequence number, slot count
// (times two), level, and how far the clock moves before it (odd: silent senders are
// dropped first). Whatever the merge makes must be a valid packet whose layer lengths match
// its size, and its summary must be text that the renderings can take.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "packets.h"
#include "safe_text.h"
#include "source_merge.h"

namespace {
constexpr size_t kRecordSize = 7;

void Check(const Packet* frame) {
  if (frame == nullptr) return;
  const unsigned char* bytes = frame->Buffer(false);
  Bytes copy(bytes, bytes + frame->Size(false, false));
  if (!frame->Valid() || copy.size() > E131::kMaxPacketSize || !LengthsMatch(copy)) abort();
}
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The merge reports senders on standard output; keep the fuzzer's console readable.
  if (freopen("/dev/null", "w", stdout) == nullptr) return 0;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  SourceMerge merge(1, 1000);
  int64_t now = 1;
  for (size_t at = 0; at + kRecordSize <= size; at += kRecordSize) {
    const uint8_t* record = data + at;
    now += record[6] * 8;
    if ((record[6] & 1) != 0) Check(merge.Expire(now));
    Bytes bytes = FromSender(E131Packet(1, record[4] * 2, record[5], record[3]), record[0], record[1],
                             std::string(reinterpret_cast<const char*>(record), 5));
    bytes[Wire::kOptionsOffset] = record[2];
    Packet packet(bytes.data(), static_cast<int>(bytes.size()));
    Check(merge.Take(&packet, now));
  }
  SourceSummary summary = merge.Summary();
  volatile size_t sink = summary.winner.Json().size() + summary.winner.Label().size();
  (void)sink;
  return 0;
}
