// The FIAS link's receiving and sending path: the bytes of one connection fed
// to the framer in chunks of varying size, each record it yields read by the
// parser, written back by the writer and read again. Checked:
//  - the framer never yields a record over 2000 bytes or one holding STX or
//    ETX, and every byte fed is accounted for exactly once, as part of a
//    record (with its STX and ETX) or in a drop report;
//  - whatever the parser reads has a valid type and field IDs and values of
//    well-formed UTF-8 without control bytes, and its log line is one line of
//    well-formed UTF-8;
//  - the writer's output is one whole record (STX, data without any STX, ETX
//    or other control byte, ETX) that the framer gives back as it is (when
//    within the limit), and the parser reads from it the same type and fields;
//  - any value at all, even bytes that are not UTF-8, written in a record,
//    still makes one whole record of the same number of fields.
// The first byte of the input chooses the encoding, the next two the chunk
// sizes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <string>
#include <string_view>

#include "common/TextCodecUnit.h"
#include "fias/FiasCodecUnit.h"
#include "fias/FiasFramerUnit.h"
#include "fias/FiasLogUnit.h"
#include "fias/FiasRecordUnit.h"
#include "fuzz/ChunkSizesUnit.h"

namespace {

void Check(bool condition, const char* what) {
  if (condition) return;
  std::fprintf(stderr, "fuzz_fias: broken: %s\n", what);
  std::abort();
}

bool HasControl(std::string_view bytes) {
  for (const char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7F) return true;
  }
  return false;
}

// `wire` is one whole record: STX, data free of control bytes, ETX; within
// the length limit, the framer gives back exactly that data. Returns the data.
// (The writer does not cut: a record read at the limit without its last '|',
// or raw bytes wrapped in more fields, may be written a little longer.)
std::string_view CheckWholeRecord(std::string_view wire) {
  Check(wire.size() >= 2, "a written record shorter than STX and ETX");
  Check(wire.front() == TFiasFramer::kStx && wire.back() == TFiasFramer::kEtx,
        "a written record not framed by STX and ETX");
  const std::string_view data = wire.substr(1, wire.size() - 2);
  Check(!HasControl(data), "a written record holding a control byte");
  if (data.size() > TFiasFramer::kMaxRecordBytes) return data;
  TFiasFramer framer;
  framer.Append(wire);
  TFiasFrame frame;
  Check(framer.Next(&frame), "a written record the framer does not yield");
  Check(frame.Kind == TFiasFrame::TKind::kRecord && frame.Data == data,
        "the framer yields other than the written record");
  Check(!framer.Next(&frame) && !framer.Finish(&frame), "bytes left after a written record");
  return data;
}

void CheckRecord(std::string_view data, TFiasEncoding encoding) {
  Check(data.size() <= TFiasFramer::kMaxRecordBytes, "a record over 2000 bytes");
  Check(data.find(TFiasFramer::kStx) == std::string_view::npos &&
            data.find(TFiasFramer::kEtx) == std::string_view::npos,
        "a record holding STX or ETX");

  const std::string line = FiasLogLine(TFiasDirection::kReceived, data, encoding);
  Check(IsWellFormedUtf8(line) && !HasControl(line), "a log line that is not one line of UTF-8");

  TFiasRecord record{"??"};
  if (!ParseFiasRecord(data, encoding, &record).IsOk()) return;
  Check(IsFiasId(record.Type()), "a record type that is not an ID");
  for (const TFiasField& field : record.Fields()) {
    Check(IsFiasId(field.Id), "a field ID that is not an ID");
    Check(IsWellFormedUtf8(field.Value), "a value that is not UTF-8");
    Check(!HasControl(field.Value), "a value holding a control byte");
  }

  const std::string wire = WriteFiasRecord(record, encoding);
  TFiasRecord again{"??"};
  Check(ParseFiasRecord(CheckWholeRecord(wire), encoding, &again).IsOk(),
        "a written record that does not read");
  Check(again == record, "a record that does not read back the same");

  // The raw bytes as one value: the writer makes them safe, whatever they are.
  TFiasRecord raw{"KA"};
  raw.Add("CT", std::string(data)).Add("AS", "OK");
  TFiasRecord rawBack{"??"};
  Check(
      ParseFiasRecord(CheckWholeRecord(WriteFiasRecord(raw, encoding)), encoding, &rawBack).IsOk(),
      "a written record of raw bytes that does not read");
  Check(rawBack.Fields().size() == 2 && rawBack.Value("AS") == "OK",
        "a raw value that breaks the fields");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const TFiasEncoding encodings[] = {
      TFiasEncoding::kUtf8, TFiasEncoding::kGbk,    TFiasEncoding::kCp1252, TFiasEncoding::kGb18030,
      TFiasEncoding::kBig5, TFiasEncoding::kCp1250, TFiasEncoding::kCp1251};
  const TFiasEncoding encoding = encodings[data[0] % std::size(encodings)];
  // Mostly small reads, now and then one larger than a record.
  TChunkSizes chunks(static_cast<uint32_t>(data[1]) | static_cast<uint32_t>(data[2]) << 8, 512,
                     4096);
  const std::string_view input(reinterpret_cast<const char*>(data + 3), size - 3);

  TFiasFramer framer;
  size_t accounted = 0;
  TFiasFrame frame;
  auto take = [&](const TFiasFrame& f) {
    if (f.Kind == TFiasFrame::TKind::kRecord) {
      CheckRecord(f.Data, encoding);
      accounted += f.Data.size() + 2;
    } else {
      Check(f.DroppedBytes > 0, "a drop report of no bytes");
      accounted += f.DroppedBytes;
    }
  };
  for (size_t fed = 0; fed < input.size();) {
    const size_t n = std::min(chunks.Next(), input.size() - fed);
    framer.Append(input.substr(fed, n));
    fed += n;
    while (framer.Next(&frame)) take(frame);
  }
  if (framer.Finish(&frame)) take(frame);
  Check(accounted == input.size(), "bytes neither in a record nor reported dropped");
  return 0;
}
