/*
 * Cuts a byte stream into records with a two-state machine that keeps its place between reads.
 * Append queues whole records and drop reports in ready_, and Next takes them in order. A run
 * outside records is only counted, with its first bytes kept, until an STX, FlushOutside or Finish
 * reports it. The last two bypass the queue, so it must be emptied first.
 */
#include "fias/FiasFramerUnit.h"

#include <cassert>
#include <utility>

void TFiasFramer::Append(std::string_view bytes) {
  while (!bytes.empty()) {
    if (state_ == TState::kOutside) {
      const size_t stx = bytes.find(kStx);
      if (stx == std::string_view::npos) {
        AddOutside(bytes);
        return;
      }
      AddOutside(bytes.substr(0, stx));
      // Queued before the record opens, so the report precedes it and outside_ is 0 while a record
      // is open.
      if (outside_ > 0) ready_.push_back(TakeOutside());
      bytes.remove_prefix(stx + 1);
      state_ = TState::kInRecord;
      record_.clear();
      continue;
    }

    // InRecord: take data up to the next STX or ETX, within the length limit.
    const size_t end = bytes.find_first_of(std::string_view("\x02\x03", 2));
    const std::string_view data = bytes.substr(0, end);
    // Checked before appending, so record_ never outgrows the limit. With 1990 bytes held and 30
    // more, 10 are kept, 11 are taken and 19 are handled as outside bytes.
    if (record_.size() + data.size() > kMaxRecordBytes) {
      // The STX, the data held and the bytes up to one past the limit go; the
      // rest of this record is outside any record from here on.
      const size_t taken = kMaxRecordBytes - record_.size() + 1;
      record_.append(data.substr(0, kMaxRecordBytes - record_.size()));
      Drop(TFiasDropReason::kTooLong, 1 + kMaxRecordBytes + 1, std::move(record_));
      record_.clear();
      state_ = TState::kOutside;
      bytes.remove_prefix(taken);
      continue;
    }
    record_.append(data);
    // No end yet: the record stays open for the next Append.
    if (end == std::string_view::npos) return;
    if (bytes[end] == kEtx) {
      TFiasFrame frame;
      frame.Kind = TFiasFrame::TKind::kRecord;
      frame.Data = std::move(record_);
      ready_.push_back(std::move(frame));
      record_.clear();
      state_ = TState::kOutside;
    } else {
      // Counted before the call, since moving record_ in the same argument list could empty it
      // first.
      const size_t cut = 1 + record_.size();
      Drop(TFiasDropReason::kCutByStx, cut, std::move(record_));
      record_.clear();  // the new STX opens the next record; still InRecord
    }
    bytes.remove_prefix(end + 1);
  }
  assert(record_.size() <= kMaxRecordBytes);
}

bool TFiasFramer::Next(TFiasFrame* frame) {
  if (ready_.empty()) return false;
  *frame = std::move(ready_.front());
  ready_.pop_front();
  return true;
}

bool TFiasFramer::FlushOutside(TFiasFrame* frame) {
  if (outside_ == 0) return false;
  *frame = TakeOutside();
  return true;
}

bool TFiasFramer::Finish(TFiasFrame* frame) {
  // Filled apart from *frame, which stays untouched when nothing is held.
  TFiasFrame report;
  if (state_ == TState::kInRecord) {
    report.Kind = TFiasFrame::TKind::kDropped;
    report.Reason = TFiasDropReason::kUnfinished;
    report.DroppedBytes = 1 + record_.size();
  } else if (outside_ > 0) {
    report = TakeOutside();
  } else {
    return false;
  }
  state_ = TState::kOutside;
  record_.clear();
  outside_ = 0;
  outsideHead_.clear();
  *frame = std::move(report);
  return true;
}

void TFiasFramer::AddOutside(std::string_view bytes) {
  // Counts the whole run, though only its start is stored, so endless garbage takes no more
  // memory.
  outside_ += bytes.size();
  if (outsideHead_.size() < kShownBytes) {
    outsideHead_.append(bytes.substr(0, kShownBytes - outsideHead_.size()));
  }
}

TFiasFrame TFiasFramer::TakeOutside() {
  TFiasFrame frame;
  frame.Kind = TFiasFrame::TKind::kDropped;
  frame.Reason = TFiasDropReason::kOutsideRecord;
  frame.DroppedBytes = outside_;
  frame.Head = std::move(outsideHead_);
  outside_ = 0;
  outsideHead_.clear();
  return frame;
}

void TFiasFramer::Drop(TFiasDropReason reason, size_t bytes, std::string data) {
  TFiasFrame frame;
  frame.Kind = TFiasFrame::TKind::kDropped;
  frame.Reason = reason;
  frame.DroppedBytes = bytes;
  frame.Data = std::move(data);
  ready_.push_back(std::move(frame));
}
