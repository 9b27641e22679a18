// Several senders of one universe: priority, highest level at equal priority, termination
// and silence.
#include "source_merge.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <limits>

#include "counter.h"
#include "e131_data.h"
#include "safe_text.h"

using namespace E131;

namespace {
// Writes the usual 8-4-4-4-12 form: a dash goes in before bytes 4, 6, 8 and 10, and each byte
// gives its high digit first, so 0x3F becomes "3f".
std::string CidText(const unsigned char* cid) {
  constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  for (int i = 0; i < kCidLength; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
    text += kHex[cid[i] >> 4];
    text += kHex[cid[i] & 0xF];
  }
  return text;
}

NetworkText NameOf(const unsigned char* bytes) {
  return NetworkText::FromField(bytes + kSourceNameOffset, kSourceNameLength);
}
}  // namespace

SourceMerge::SourceMerge(int universe, int64_t timeoutMillis) : _universe(universe), _timeoutMillis(timeoutMillis) {}

// The pointer leads into _senders, so adding or erasing a sender makes it stale.
SourceMerge::Sender* SourceMerge::Find(const Cid& cid) {
  auto found =
      std::find_if(_senders.begin(), _senders.end(), [&cid](const Sender& sender) { return sender.cid == cid; });
  return found == _senders.end() ? nullptr : &*found;
}

Packet* SourceMerge::Take(Packet* packet, int64_t nowMillis, FrameOrigin origin) {
  int options = packet->Options();
  // Preview data leaves before the sender is looked up, so it neither adds a sender nor renews
  // heardMillis: one that sends nothing else still times out.
  if ((options & kPreviewData) != 0) {
    AddOwn(&_counts.preview, 1);
    return nullptr;
  }
  const unsigned char* bytes = packet->Buffer(false);
  Cid cid;
  memcpy(cid.data(), bytes + kCidOffset, kCidLength);
  Sender* sender = Find(cid);
  // Tested before termination, so a late packet cannot end a stream, and before heardMillis is
  // set, so it does not keep its sender alive. A sender not yet listed has no sequence to compare
  // with.
  if (sender != nullptr && origin.sequenced && IsOldSequence(packet->SequenceNo(), sender->sequence)) {
    AddOwn(&_counts.outOfOrder, 1);
    return nullptr;
  }
  // The last packets of a stream carry no levels to show, often none at all.
  if ((options & kStreamTerminated) != 0) {
    // Counted even for an unknown sender: when a stream ends with three such packets, the first
    // drops the sender and the other two return null below.
    AddOwn(&_counts.terminated, 1);
    if (sender == nullptr) return nullptr;
    return AfterDrops(Drop(static_cast<size_t>(sender - _senders.data()), "terminated its stream"));
  }
  bool wasTop = false;
  if (sender == nullptr) {
    // With 16 listed, a 17th sender gets in only after one has been dropped. Nothing here expires
    // the silent ones; that is left to Expire.
    if (_senders.size() >= kMaxSenders) {
      if (!_reportedFull) {
        printf("Universe %d: more than %zu sources ... packets from further sources are ignored.\n", _universe,
               kMaxSenders);
      }
      _reportedFull = true;
      return nullptr;
    }
    _senders.emplace_back();
    sender = &_senders.back();
    sender->cid = cid;
    sender->artNet = origin.artNet;
  } else {
    // Read before the new priority overwrites the old one, and before Rank moves _topPriority; a
    // new sender was never on top.
    wasTop = sender->priority == _topPriority;
  }
  sender->sequence = packet->SequenceNo();
  sender->heardMillis = nowMillis;
  sender->priority = bytes[kPriorityOffset];
  sender->size = packet->Size(false, false);
  // The merge keeps its own copy because the caller may take the datagram of a returned packet,
  // and later merges need these levels. Rank also reads the name from it.
  memcpy(sender->bytes.data(), bytes, static_cast<size_t>(sender->size));
  Rank();
  if (sender->priority == _topPriority) return _topCount == 1 ? packet : Compose(*sender);
  // A sender that left the top set takes its levels out of the frame. With A and B at 100, B
  // falling to 90 yields A's frame; a further packet from B at 90 yields null.
  return wasTop ? Compose(MostRecentTop()) : nullptr;
}

Packet* SourceMerge::Expire(int64_t nowMillis) {
  bool dropped = false;
  bool topChanged = false;
  // Walks backwards, since erasing a sender shifts only those already visited.
  for (size_t i = _senders.size(); i-- > 0;) {
    if (nowMillis - _senders[i].heardMillis < _timeoutMillis) continue;
    // Drop stands left of the || so that it runs for each silent sender. _topPriority is not
    // ranked anew until AfterDrops, so each is judged against the top set as it was.
    topChanged = Drop(i, "timed out") || topChanged;
    dropped = true;
  }
  return dropped ? AfterDrops(topChanged) : nullptr;
}

int64_t SourceMerge::NextExpiry() const {
  int64_t next = std::numeric_limits<int64_t>::max();
  // Matches the test in Expire: heard at 1000 with a timeout of 2500, a sender is due at 3500 and
  // is dropped at exactly that time.
  for (const Sender& sender : _senders) next = std::min(next, sender.heardMillis + _timeoutMillis);
  return next;
}

// Needs at least one sender, or the search for the first at the top priority would dereference the
// end; AfterDrops handles the empty list itself.
void SourceMerge::Rank() {
  int top = kLowestPriority;
  for (const Sender& sender : _senders) top = std::max(top, sender.priority);
  _topPriority = top;
  _topCount = static_cast<size_t>(
      std::count_if(_senders.begin(), _senders.end(), [top](const Sender& sender) { return sender.priority == top; }));
  // Being heard first counts only when a winner is chosen anew. If B rises from 100 to 120 and
  // wins over A at 100, it stays the winner after returning to 100.
  auto stays = [this, top](const Sender& sender) { return sender.cid == _winner && sender.priority == top; };
  if (!_hasWinner || std::none_of(_senders.begin(), _senders.end(), stays)) {
    // At equal priority the winner is the one heard first, so that a merge does not
    // announce a new winner with every packet.
    const Sender& first =
        *std::find_if(_senders.begin(), _senders.end(), [top](const Sender& sender) { return sender.priority == top; });
    _winner = first.cid;
    _hasWinner = true;
    printf("Universe %d: now from \"%s\" (CID %s), priority %d.\n", _universe,
           NameOf(first.bytes.data()).Console().c_str(), CidText(first.cid.data()).c_str(), first.priority);
    // Forced, because the winner can change while the counts and the priority that Publish
    // compares stay the same.
    Publish(true);
    return;
  }
  Publish(false);
}

bool SourceMerge::Drop(size_t index, const char* why) {
  const Sender& sender = _senders[index];
  printf("Universe %d: source \"%s\" (CID %s) %s.\n", _universe, NameOf(sender.bytes.data()).Console().c_str(),
         CidText(sender.cid.data()).c_str(), why);
  AddOwn(&_counts.lost, 1);
  // Settled before the erase, after which `sender` no longer refers to the dropped one.
  bool top = sender.priority == _topPriority;
  // Without this, a sole sender that left and came back with the same CID would not be announced
  // again.
  if (sender.cid == _winner) _hasWinner = false;
  // Erasing in place keeps the order first heard, by which Rank picks a winner.
  _senders.erase(_senders.begin() + static_cast<std::ptrdiff_t>(index));
  return top;
}

Packet* SourceMerge::AfterDrops(bool topChanged) {
  if (_senders.empty()) {
    _topPriority = kLowestPriority;
    _topCount = 0;
    printf("Universe %d: no source left ... the last frame stays.\n", _universe);
    Publish(true);
    return nullptr;
  }
  Rank();
  return topChanged ? Compose(MostRecentTop()) : nullptr;
}

// The header, and so the CID, name and priority that go out, is that of the most recent
// sender: the top set's own levels are merged slot by slot, highest first, over the longest
// of their frames.
Packet* SourceMerge::Compose(const Sender& header) {
  if (_topCount == 1) {
    _frame.Assign(header.bytes.data(), header.size);
    return &_frame;
  }
  // Slots past the header's frame start at 0, so a longer frame's levels stand there: 10, 200
  // merged with 50, 100, 30 gives 50, 200, 30.
  std::array<unsigned char, kMaxPacketSize> merged{};
  memcpy(merged.data(), header.bytes.data(), static_cast<size_t>(header.size));
  int size = header.size;
  for (const Sender& sender : _senders) {
    if (sender.priority != _topPriority || &sender == &header) continue;
    for (int slot = kFirstSlotOffset; slot < sender.size; ++slot) {
      merged[slot] = std::max(merged[slot], sender.bytes[slot]);
    }
    size = std::max(size, sender.size);
  }
  // The lengths copied with the header describe that sender's frame alone, while the merged one
  // may be longer.
  if (size > kFirstSlotOffset) WriteE131Lengths(merged.data(), size);
  _frame.Assign(merged.data(), size);
  return &_frame;
}

// Needs a ranked, non-empty list, so that some sender has the top priority. Of two heard in the
// same millisecond, the later in the list is taken.
const SourceMerge::Sender& SourceMerge::MostRecentTop() const {
  const Sender* recent = nullptr;
  for (const Sender& sender : _senders) {
    if (sender.priority != _topPriority) continue;
    if (recent == nullptr || sender.heardMillis >= recent->heardMillis) recent = &sender;
  }
  return *recent;
}

// Only the intake thread writes the summary, so it reads it here without the lock.
void SourceMerge::Publish(bool winnerChanged) {
  int active = static_cast<int>(_senders.size());
  int artNet = static_cast<int>(
      std::count_if(_senders.begin(), _senders.end(), [](const Sender& sender) { return sender.artNet; }));
  if (!winnerChanged && _summary.active == active && _summary.artNet == artNet && _summary.priority == _topPriority)
    return;
  // The name is made before the lock is taken, so a reader of the summary waits only for the
  // assignments.
  NetworkText winner;
  for (const Sender& sender : _senders) {
    if (_hasWinner && sender.cid == _winner) winner = NameOf(sender.bytes.data());
  }
  std::lock_guard<std::mutex> lock(_summaryMutex);
  _summary.active = active;
  _summary.artNet = artNet;
  _summary.priority = active > 0 ? _topPriority : 0;
  _summary.winner = std::move(winner);
}

// Returns a copy made under the lock, so its fields all come from the same update.
SourceSummary SourceMerge::Summary() const {
  std::lock_guard<std::mutex> lock(_summaryMutex);
  return _summary;
}
