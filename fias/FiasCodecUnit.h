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
// only here, when a record is read or written. STX and ETX are single bytes
// in every encoding and never part of a character, so records are framed on
// bytes; fields are split at a '|' that is a character of its own, since in
// GBK, GB18030 and Big5 the second byte of a character may be 0x7C (王瑋 is
// CD F5 AC 7C in GBK), and decoded each after that.
//
// All functions are pure and safe to call from any thread; nothing throws.

// The encoding of the text in a link's values. GBK, GB18030 and Big5 have
// characters of several bytes; the others are read a byte at a time.
enum class TFiasEncoding { Utf8, Gbk, Cp1252, Gb18030, Big5, Cp1250, Cp1251 };

// "UTF-8", "GBK", "CP1252", "GB18030", "BIG5", "CP1250" or "CP1251" (ASCII
// letters in any case) -> *out. False, and *out untouched, for any other text.
[[nodiscard]] bool TryParseFiasEncoding(std::string_view name, TFiasEncoding* out);

// "UTF-8", "GBK", "CP1252", "GB18030", "BIG5", "CP1250" or "CP1251".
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
//  - the rest is split at each '|' that is a character of its own in
//    `encoding`; each piece is a field: 2 characters of ID, the rest its
//    value, decoded from `encoding` (so fields come in any order, and values
//    are neither trimmed nor padded: "GN|" is GN with an empty value);
//  - the '|' after the last field may be missing;
//  - a control byte (0x00-0x1F, 0x7F) in a value becomes a blank, so no value
//    read here can break a record or a log line when it is written again.
// A record that cannot be read (shorter than 2 bytes, a type or field ID that
// is not IsFiasId, no '|' after the type, an empty piece or one shorter than
// its ID, as in "KR||") gives an error whose message names the reason in
// Chinese, for the log; *out is then untouched. In GBK, GB18030 and Big5 a
// lead byte (0x81-0xFE) takes the byte after it into its character when that
// byte can end one, so a '|' right after a lead byte is part of the value
// (and, where the code page leaves that pair undefined, read as '?').
[[nodiscard]] TStatus ParseFiasRecord(std::string_view data, TFiasEncoding encoding,
                                      TFiasRecord* out);

// The bytes of `record` on the wire, STX to ETX, its values encoded in
// `encoding`. Whatever the values hold, the result is one well-formed record:
// every '|', STX, ETX or other control byte (0x00-0x1F, 0x7F) of a value that
// is a character of its own is sent as a blank. A character whose second byte
// is '|' (GBK, GB18030, Big5) is sent as it is: ParseFiasRecord reads it back
// whole, and no trail byte is STX or ETX. The writer does not cut: records of the
// program stay far below TFiasFramer::kMaxRecordBytes, the most a PMS reads.
std::string WriteFiasRecord(const TFiasRecord& record, TFiasEncoding encoding);
