// Several senders of one universe, told apart by their CID: the frame holds the levels of
// the highest priority among the senders heard lately, and at equal priority the highest
// level of each slot.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "packet.h"
#include "safe_text.h"

// Counted by the intake thread and read by the status page.
struct SourceCounts {
  std::atomic<int64_t> preview{0};     // preview data, never used
  std::atomic<int64_t> outOfOrder{0};  // older than the last packet of their sender
  std::atomic<int64_t> terminated{0};  // packets that ended their sender's stream
  std::atomic<int64_t> lost{0};        // senders dropped after falling silent
};

// Where a packet came from, as far as its merge cares.
struct FrameOrigin {
  bool artNet = false;    // made from an ArtDmx
  bool sequenced = true;  // its sender numbers its packets, so that an older one is dropped
};

// Who feeds the universe, for the status page.
struct SourceSummary {
  int active = 0;
  int artNet = 0;      // of them, Art-Net senders
  NetworkText winner;  // the name as sent; empty with no sender
  int priority = 0;
};

// One universe's senders and their merge. Used by the intake thread alone, except for
// Counts and Summary.
class SourceMerge {
 public:
  // A flood of made-up CIDs must not grow the list without end.
  static constexpr size_t kMaxSenders = 16;
  static constexpr int kLowestPriority = 0;

  SourceMerge(int universe, int64_t timeoutMillis);
  SourceMerge(const SourceMerge&) = delete;
  SourceMerge& operator=(const SourceMerge&) = delete;

  // Takes a valid data packet of the universe whose start code is 0, heard at `nowMillis`
  // from `origin`. Returns the universe's new frame, or null when the frame does not change. The frame
  // is `packet` itself or one of the merge's own, valid until the next call; the caller
  // may take its datagram, since the merge composes its own anew each time.
  Packet* Take(Packet* packet, int64_t nowMillis, FrameOrigin origin = {});
  // Drops the senders silent for the timeout; returns the new frame, or null.
  Packet* Expire(int64_t nowMillis);
  // When the first sender falls silent for the timeout; INT64_MAX with none.
  int64_t NextExpiry() const;

  const SourceCounts& Counts() const { return _counts; }
  SourceSummary Summary() const;

 private:
  using Cid = std::array<unsigned char, E131::kCidLength>;
  struct Sender {
    Cid cid{};
    int sequence = 0;
    int64_t heardMillis = 0;
    int priority = 0;
    int size = 0;
    bool artNet = false;
    std::array<unsigned char, E131::kMaxPacketSize> bytes{};  // the last packet used
  };

  Sender* Find(const Cid& cid);
  // Ranks the senders after a change: the top priority, how many share it and who wins.
  void Rank();
  // Drops sender `index` for `why`; returns whether it was in the top set.
  bool Drop(size_t index, const char* why);
  // The frame after senders left: null when the top set kept its levels.
  Packet* AfterDrops(bool topChanged);
  // The frame of the top set, headed by `header`.
  Packet* Compose(const Sender& header);
  const Sender& MostRecentTop() const;
  // Brings the summary up to date when what it shows has changed.
  void Publish(bool winnerChanged);

  int _universe;
  int64_t _timeoutMillis;
  std::vector<Sender> _senders;  // in the order first heard
  int _topPriority = kLowestPriority;
  size_t _topCount = 0;
  Cid _winner{};  // stays the winner while it shares the top priority
  bool _hasWinner = false;
  bool _reportedFull = false;
  Packet _frame{nullptr, 0};
  SourceCounts _counts;
  mutable std::mutex _summaryMutex;
  SourceSummary _summary;  // guarded by _summaryMutex
};
