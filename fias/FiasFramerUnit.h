#pragma once

#include <cstddef>
#include <deque>
#include <string>
#include <string_view>

// What the framer threw away, and why.
enum class TFiasDropReason {
  kOutsideRecord,  // bytes before an STX: garbage between records, a stray byte after an ETX
  kCutByStx,       // a record that a new STX began again before its ETX
  kTooLong,        // a record whose data grew past TFiasFramer::kMaxRecordBytes
  kUnfinished,     // a record still open when the connection ended (see Finish)
};

// One thing the framer hands on: a whole record, or a report of dropped bytes.
struct TFiasFrame {
  enum class TKind { kRecord, kDropped };

  TKind Kind = TKind::kRecord;
  // Record: the bytes between STX and ETX, in the link's encoding, without
  // either. Dropped CutByStx or TooLong: the data of that record as far as
  // it came (at most kMaxRecordBytes of it), so its type and fields can still
  // be seen. Never longer than kMaxRecordBytes, never holding STX or ETX.
  std::string Data;
  // Dropped: why, and how many received bytes went (an STX that began a
  // dropped record counts as one of them).
  TFiasDropReason Reason = TFiasDropReason::kOutsideRecord;
  size_t DroppedBytes = 0;
  // Dropped OutsideRecord: the first of those bytes, at most
  // TFiasFramer::kShownBytes, so the log can show what a peer sent; empty for
  // the other reasons.
  std::string Head;
};

// Splits the bytes of one FIAS connection into records framed by STX (0x02)
// and ETX (0x03), and reports the bytes it drops; docs/reference.md ("The FIAS
// framer") gives the rules. Frames come out in the order of the bytes that
// made them. Memory is bounded: at most kMaxRecordBytes of an open record are
// held, plus the frames not yet taken. Plain value; used by one connection
// thread only. Nothing here fails.
class TFiasFramer {
 public:
  static constexpr char kStx = '\x02';
  static constexpr char kEtx = '\x03';
  static constexpr size_t kMaxRecordBytes = 2000;
  static constexpr size_t kShownBytes = 80;

  // Adds received bytes, as many reads as the socket makes.
  void Append(std::string_view bytes);

  // Takes the next frame into *frame; false (and *frame untouched) when no
  // whole frame is ready.
  [[nodiscard]] bool Next(TFiasFrame* frame);

  // True while a run of bytes outside a record is held, not yet reported.
  bool HoldsOutsideBytes() const { return outside_ > 0; }

  // Reports the run of bytes outside a record held so far (a peer that went
  // quiet after them) into *frame, as the STX after them would; false when
  // none is held. An open record is left alone. Call it once Next has
  // returned false.
  [[nodiscard]] bool FlushOutside(TFiasFrame* frame);

  // The connection has ended: reports what is still held (an open record as
  // Unfinished, a run of bytes outside a record as OutsideRecord) into *frame
  // and forgets it; false when nothing is held. Call it once Next has
  // returned false, so the report comes after every earlier frame.
  [[nodiscard]] bool Finish(TFiasFrame* frame);

 private:
  enum class TState { kOutside, kInRecord };

  void Drop(TFiasDropReason reason, size_t bytes, std::string data = {});
  void AddOutside(std::string_view bytes);
  TFiasFrame TakeOutside();

  TState state_ = TState::kOutside;
  std::string record_;  // data of the open record; InRecord only
  size_t outside_ = 0;  // bytes dropped outside a record since the last report
  std::string outsideHead_;  // the first kShownBytes of them
  std::deque<TFiasFrame> ready_;
};
