/*
 * Trims what the user typed and passes it to TSysOption for checking or changing. Both paths use
 * the same trimming, so a password set with stray blanks is still accepted later.
 */
#include "shell/AdminPasswordUnit.h"

#include "settings/SysOptionUnit.h"

std::string TrimBlanksAndControls(std::string_view text) {
  // The cast keeps UTF-8 text intact: where char is signed, bytes from 0x80 up are negative and
  // would count as blanks.
  auto blank = [](char c) { return static_cast<unsigned char>(c) <= ' '; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return std::string(text);
}

bool IsAdminPasswordEntry(TSysOption& options, std::string_view entered) {
  return options.VerifyPassword(TrimBlanksAndControls(entered));
}

TPasswordChange ChangeAdminPasswordEntries(TSysOption& options, std::string_view password,
                                           std::string_view confirmation) {
  const std::string first = TrimBlanksAndControls(password);
  // Compared before the options are touched, so a mismatch changes neither memory nor file.
  if (first != TrimBlanksAndControls(confirmation)) return TPasswordChange::kMismatch;
  options.SetPassword(first);
  options.Save();
  return TPasswordChange::kChanged;
}
