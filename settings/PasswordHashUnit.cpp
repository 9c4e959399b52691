/*
 * Turns a password into a libsodium Argon2id string and checks entered text against a stored
 * value. Checking first sorts the stored value by its shape: a hashed form goes to libsodium,
 * anything else is compared as plain text. The library is initialised on first use.
 */
#include "settings/PasswordHashUnit.h"

#include <mutex>
#include <sodium.h>

#include "common/VeskErrorUnit.h"

namespace {

void InitSodium() {
  static std::once_flag once;
  // If the lambda throws, the flag stays unset, so the next call tries again.
  std::call_once(once, [] {
    if (sodium_init() < 0) throw TVeskError("libsodium could not be initialised");
  });
}

constexpr std::string_view kPrefix = "$argon2id$v=19$m=";

}  // namespace

std::string HashPassword(std::string_view password) {
  InitSodium();
  char out[crypto_pwhash_STRBYTES];
  if (crypto_pwhash_str(out, password.data(), password.size(), crypto_pwhash_OPSLIMIT_INTERACTIVE,
                        crypto_pwhash_MEMLIMIT_INTERACTIVE) != 0) {
    throw TVeskError("The password could not be hashed (out of memory)");
  }
  return std::string(out);
}

bool IsHashedPassword(std::string_view stored) {
  // "$argon2id$v=19$m=<n>,t=<n>,p=<n>$<salt>$<hash>": five '$' and the prefix.
  if (stored.size() >= crypto_pwhash_STRBYTES || stored.substr(0, kPrefix.size()) != kPrefix) {
    return false;
  }
  size_t dollars = 0;
  for (const char c : stored) {
    if (c == '$') ++dollars;
    if (static_cast<unsigned char>(c) < 0x21 || static_cast<unsigned char>(c) > 0x7E) return false;
  }
  // The prefix brings three '$'; the salt and the hash bring one each.
  return dollars == 5;
}

bool VerifyStoredPassword(std::string_view stored, std::string_view entered) {
  if (!IsHashedPassword(stored)) return stored == entered;
  InitSodium();
  const std::string hash(stored);  // NUL-terminated for libsodium
  return crypto_pwhash_str_verify(hash.c_str(), entered.data(), entered.size()) == 0;
}
