#pragma once

#include <functional>
#include <optional>

#include "fias/FiasRecordUnit.h"

class TBaseDoorlock;
class TDoorlockRecordManager;
class TFiasLinkOption;
class TLogFile;
class TSysOption;

// The key records of the FIAS link as card jobs (cardjobs/CardJobServiceUnit.h),
// under the same rules, counter, records and log lines as the XML jobs:
//
//   KR  KT N: a new card; KT D: a copy card carrying the room's stored start
//       (needs UseNativeDoorlockDb). Check-in: the desk's clock, or GA at 00:00
//       when GA is after today; check-out: GD at DT (or DefaultCheckOutTime);
//       then the DelayMinutes margins as for the XML issue. RegisterId = G#,
//       GuestName = GN, the room from the room map (or RN as the lock number,
//       with empty building and floor codes, without one). Answered by KA.
//   KD  acknowledged by KA (AS OK) and one log line; the encoder is not
//       called: an offline desk encoder has nothing to write at check-out.
//   KZ  the card on the encoder is read; answered by a KZ record whose RN is
//       the room-map room of the lock number read (or that text itself
//       without a map).
//   KM  refused (KA, AS UR): cards of an offline lock cannot be changed.
//
// Every answer carries AS, a fixed ASCII CT (40 characters at most, so it
// survives any link encoding), KC and WS (and for KA G#) as the request had
// them, and DA/TI of the desk's clock (fias/FiasAnswerUnit.h); a KA for a
// written card adds $2 when CardIdInAnswer is set and the KR carried no $2 of
// its own: the card number in upper-case hexadecimal without leading zeros,
// then the issue number within its hour that the card was written with as two
// upper-case hexadecimal digits, so every key written, a copy too, has its own.
// A KC names this desk's KeyCoder when both are equal, or when both are all
// digits of the same value ("1" and "01"). The request's DA and TI are never
// the clock: one that does not read is logged and refuses nothing; GA, GD and
// DT make the card and are read strictly. AS: OK done; RY the encoder
// refused the write or read, or the copy card's stored start could not be
// looked up, or the interface is shutting down; UR no device, port not open,
// the issue counter cannot be saved, or a refused request (KM, KT O, another
// KT, K# over 1, RN or GD missing, an unreadable GA, GD or DT, a check-out not
// after the check-in, a room not in the map, a lock number over the encoder's
// 192 GBK bytes, another KC, a copy card without UseNativeDoorlockDb); BY the
// encoder was not free within BusyWaitSeconds.
// A refused request is logged as one line, never recorded, and calls no
// encoder; a KR that reached the encoder's write is recorded as an XML issue is.
//
// Thread-safe: Handle may run on several threads; the jobs run one at a time
// in the process (DoorlockJobLock, shared with the XML jobs and the test
// window). Nothing throws: an exception from the device (the counter cannot
// be saved) becomes an answer with AS UR and a log line.
class TFiasKeyJobs {
 public:
  // Everything given must outlive the jobs; device, store, log and settings
  // may be null as for TCardJobService.
  TFiasKeyJobs(const TFiasLinkOption& option, TBaseDoorlock* device, TDoorlockRecordManager* store,
               const TLogFile* log, const TSysOption* settings);
  TFiasKeyJobs(const TFiasKeyJobs&) = delete;
  TFiasKeyJobs& operator=(const TFiasKeyJobs&) = delete;

  // The answer to a key record received while the link is alive: KA for KR,
  // KD and KM, KZ for KZ; nullopt (and a log line) for any other record type.
  // `stopping`, asked once a job holds the job lock, tells that shut-down has
  // begun: the job is then not started and the answer is AS RY.
  std::optional<TFiasRecord> Handle(const TFiasRecord& request,
                                    const std::function<bool()>& stopping) const;

 private:
  TFiasRecord KeyRequest(const TFiasRecord& request, const std::function<bool()>& stopping) const;
  TFiasRecord KeyDelete(const TFiasRecord& request) const;
  TFiasRecord KeyRead(const TFiasRecord& request, const std::function<bool()>& stopping) const;
  void Log(const std::string& text) const;

  const TFiasLinkOption& option_;
  TBaseDoorlock* const device_;
  TDoorlockRecordManager* const store_;
  const TLogFile* const log_;
  const TSysOption* const settings_;
};
