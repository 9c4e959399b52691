#pragma once

#include <string>
#include <string_view>

// The stored form of the administrator password: libsodium's Argon2id string
// ("$argon2id$v=19$m=...,t=...,p=...$<salt>$<hash>"), a salted one-way hash with
// a fresh random salt each time. Any value that is not of that form is a
// password in the clear, as earlier versions stored it. Thread-safe.

// The stored form of `password` (UTF-8). Throws TVeskError when libsodium cannot
// hash (out of memory).
std::string HashPassword(std::string_view password);

// True when `stored` has the hashed form.
bool IsHashedPassword(std::string_view stored);

// True when `entered` is the password that `stored` holds: hashed forms are
// checked by their own scheme, parameters and salt; a clear value is compared
// exactly, letter case included.
bool VerifyStoredPassword(std::string_view stored, std::string_view entered);
