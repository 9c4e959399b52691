#pragma once

#include <string_view>

#include "common/DateTimeUnit.h"
#include "fias/FiasRecordUnit.h"

// The answer records of the key system, as every key answer forms them:
// AS and CT, then KC and WS as the request had them (an absent field is sent
// empty), G# as well when the answer carries the reservation, then DA and TI
// of the desk's clock at `now`:
//
//   KA|ASOK|CTCard encoded|KC2|WSFRONT1|G#48812|DA250601|TI143000|
//
// CT is sent as given: the callers keep it fixed ASCII of 40 characters at
// most, so it survives any link encoding. Pure functions, no I/O; safe from
// any thread.

// The answer record of `type` (KA, or KZ for a read) to `request`, with the
// fields every answer carries; G# only when `withReservation`. Further fields
// (RN of a KZ, $2 of a written card) are added by the caller after these.
// REQUIRES: IsFiasId(type); otherwise throws std::invalid_argument.
TFiasRecord FiasAnswer(std::string_view type, const TFiasRecord& request, std::string_view as,
                       std::string_view ct, bool withReservation, TDateTime now);

// The answer that refuses a key record without running it: for a KZ a KZ
// with an empty RN (no room was read), for any other record (KR, KD, KM) a KA
// carrying G#.
TFiasRecord FiasRefusal(const TFiasRecord& request, std::string_view as, std::string_view ct,
                        TDateTime now);
