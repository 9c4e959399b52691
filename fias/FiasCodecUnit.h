#pragma once

#include <string>
#include <string_view>

#include "common/StatusUnit.h"
#include "fias/FiasRecordUnit.h"

// Reading and writing FIAS records on the wire, and the text encoding of the
// link: values are UTF-8 inside the program, the link's encoding is applied
// only here. Rules: docs/reference.md, "FIAS records on the wire".
//
// All functions are pure and safe to call from any thread; nothing throws.

// The encoding of the text in a link's values.
enum class TFiasEncoding { kUtf8, kGbk, kCp1252, kGb18030, kBig5, kCp1250, kCp1251 };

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
// yields them), into *out, its values decoded from `encoding`; no value read
// holds a control byte. A record that cannot be read gives an error whose
// message names the reason in Chinese, for the log; *out is then untouched.
[[nodiscard]] TStatus ParseFiasRecord(std::string_view data, TFiasEncoding encoding,
                                      TFiasRecord* out);

// The bytes of `record` on the wire, STX to ETX, its values encoded in
// `encoding`. Whatever the values hold, the result is one well-formed record
// (a value's own '|' and control bytes go as blanks). Nothing is cut: the
// program's records stay far below TFiasFramer::kMaxRecordBytes.
std::string WriteFiasRecord(const TFiasRecord& record, TFiasEncoding encoding);
