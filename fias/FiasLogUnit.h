#pragma once

#include <string>
#include <string_view>

#include "fias/FiasCodecUnit.h"
#include "fias/FiasFramerUnit.h"

// Which way a record went on the link.
enum class TFiasDirection { kReceived, kSent };

// The log line of one record: "FIAS< " (received) or "FIAS> " (sent), then
// "<STX>", the record's data, "<ETX>". `data` is the bytes between STX and ETX
// as they are on the wire (what TFiasFramer yields; a written record without
// its first and last byte), decoded from `encoding` with '?' for what cannot
// be decoded. Every control byte in the data is shown by its name in angle
// brackets ("<CR>", "<NUL>", "<DEL>"), so one record is always one line of
// well-formed UTF-8, whatever arrived:
//
//   FIAS< <STX>LS|DA250601|TI143000|<ETX>
//
// Pure; safe from any thread.
std::string FiasLogLine(TFiasDirection direction, std::string_view data, TFiasEncoding encoding);

// The log line of bytes the framer dropped: "FIAS 丢弃 <n> 字节：" and why;
// bytes outside a record add "：" and their first bytes (frame.Head) shown as
// in FiasLogLine, control bytes by name, so a peer that writes records without
// STX and ETX can be seen for what it sends:
//
//   FIAS 丢弃 23 字节：记录之外的字节：LS|DA250601|TI143000|<CR><LF>
//
// Pure; safe from any thread.
std::string FiasDropLine(const TFiasFrame& frame, TFiasEncoding encoding);
