#pragma once

#include <string>
#include <string_view>

class TSysOption;

// The rules behind the administrator password windows, free of any window.

// The entered text without leading and trailing blanks and control characters
// (every byte up to and including the blank).
std::string TrimBlanksAndControls(std::string_view text);

// True when the trimmed entry is the administrator password in force (while
// none is, the one Option.ini holds at this moment; see TSysOption::VerifyPassword).
bool IsAdminPasswordEntry(TSysOption& options, std::string_view entered);

enum class TPasswordChange { kMismatch, kChanged };

// Compares the two trimmed entries exactly; when they agree, sets the new
// password and saves all system options. Throws TVeskError("Unable to write to
// <file>") when the save fails; the new password is then already in force.
TPasswordChange ChangeAdminPasswordEntries(TSysOption& options, std::string_view password,
                                           std::string_view confirmation);
