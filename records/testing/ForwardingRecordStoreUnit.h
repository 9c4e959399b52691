#pragma once

// A record store that passes every call to the back end it wraps, groups and
// the history reads included, for a test's store that notes or changes only
// the calls it overrides: whatever it does not override behaves as the back
// end does. Test code only.

#include <cstdint>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "records/RecordStoreUnit.h"

namespace vesk_testing {

class TForwardingRecordStore : public TRecordStore {
 public:
  explicit TForwardingRecordStore(std::unique_ptr<TRecordStore> inner) : inner_(std::move(inner)) {}

  TStatus Open() override { return inner_->Open(); }
  void Close() override { inner_->Close(); }
  TStatus SelectLastCheckInTime(std::string_view roomNo, TDateTime* time) override {
    return inner_->SelectLastCheckInTime(roomNo, time);
  }
  TStatus StoreLastCheckInTime(std::string_view roomNo, TDateTime time, bool* inserted) override {
    return inner_->StoreLastCheckInTime(roomNo, time, inserted);
  }
  TStatus InsertRoom(std::string_view roomNo, TDateTime time, bool* inserted) override {
    return inner_->InsertRoom(roomNo, time, inserted);
  }
  TStatus InsertIssueCardRecord(const TIssueCardRecord& record) override {
    return inner_->InsertIssueCardRecord(record);
  }
  TStatus BeginGroup() override { return inner_->BeginGroup(); }
  bool GroupLost() const override { return inner_->GroupLost(); }
  TStatus CommitGroup() override { return inner_->CommitGroup(); }
  TStatus CountIssueCardRecords(const TIssueRecordFilter& filter, int64_t* count) override {
    return inner_->CountIssueCardRecords(filter, count);
  }
  TStatus SelectIssueCardRecords(const TIssueRecordFilter& filter,
                                 const TIssueRecordPosition* after, int limit,
                                 std::vector<TIssueCardRow>* rows) override {
    return inner_->SelectIssueCardRecords(filter, after, limit, rows);
  }
  TStatus CreateHistoryIndexes() override { return inner_->CreateHistoryIndexes(); }

 private:
  std::unique_ptr<TRecordStore> inner_;
};

}  // namespace vesk_testing
