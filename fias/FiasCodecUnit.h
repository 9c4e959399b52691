#pragma once

#include <string>
#include <string_view>

#include "common/StatusUnit.h"
#include "fias/FiasRecordUnit.h"

// Reading and writing FIAS records on the wire, and the text encoding of the
// link. A record is STX, the 2-character type, '|', then each field as its
// 2-character ID, its value and '|', then ETX:
//
//   <STX>KR|KC2|KTN|RN305|GNDoe, J|DA250601|TI143000|<ETX>
//
// Inside the program every value is UTF-8; the encoding of the link is applied
// only here, when a record is read or written. The framing bytes (STX, ETX,
// '|') are single ASCII bytes in every encoding, so records are split on bytes
// before any text is decoded.
//
// All functions are pure and safe to call from any thread; nothing throws.

// The encoding of the text in a link's values.
enum class TFiasEncoding { Utf8, Gbk, Cp1252 };

// "UTF-8", "GBK" or "CP1252" (ASCII letters in any case) -> *out. False, and
// *out untouched, for any other text.
[[nodiscard]] bool TryParseFiasEncoding(std::string_view name, TFiasEncoding* out);

// "UTF-8", "GBK" or "CP1252".
std::string_view FiasEncodingName(TFiasEncoding encoding);

// Bytes in the link's encoding -> UTF-8. What cannot be decoded becomes '?',
// so the result is always well-formed UTF-8. Control bytes pass unchanged.
std::string DecodeFiasText(std::string_view bytes, TFiasEncoding encoding);

// UTF-8 -> the link's encoding. A character the encoding cannot hold, and
// every byte that is not well-formed UTF-8, becomes '?'.
std::string EncodeFiasText(std::string_view utf8, TFiasEncoding encoding);

// Reads one record from `data`, the bytes between STX and ETX (as TFiasFramer
// yields them), into *out:
//  - the type is the first 2 characters, and '|' must follow it;
//  - the rest is split on '|'; each piece is a field: 2 characters of ID, the
//    rest its value, decoded from `encoding` (so fields come in any order, and
//    values are neither trimmed nor padded: "GN|" is GN with an empty value);
//  - the '|' after the last field may be missing;
//  - a control byte (0x00-0x1F, 0x7F) in a value becomes a blank, so no value
//    read here can break a record or a log line when it is written again.
// A record that cannot be read (shorter than 2 bytes, a type or field ID that
// is not IsFiasId, no '|' after the type, an empty piece or one shorter than
// its ID, as in "KR||") gives an error whose message names the reason in
// Chinese, for the log; *out is then untouched. In GBK, a character whose
// second byte is '|' splits its field as any '|' does (the writer never sends
// one).
[[nodiscard]] TStatus ParseFiasRecord(std::string_view data, TFiasEncoding encoding,
                                      TFiasRecord* out);

// The bytes of `record` on the wire, STX to ETX, its values encoded in
// `encoding`. Whatever the values hold, the result is one well-formed record:
// every byte of a value that would break the framing ('|', STX, ETX or any
// other control byte 0x00-0x1F, 0x7F) is sent as a blank, and so is a GBK
// character whose second byte is '|'. The writer does not cut: records of the
// program stay far below TFiasFramer::kMaxRecordBytes, the most a PMS reads.
std::string WriteFiasRecord(const TFiasRecord& record, TFiasEncoding encoding);
