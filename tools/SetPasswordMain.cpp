// vesk-set-password: sets the administrator password of the programs beside it.
//
//   vesk-set-password                 asks for the new password twice on the
//                                     terminal (no echo), or reads one line from
//                                     standard input when it is not a terminal
//   vesk-set-password --random [--if-missing]
//                                     sets a random password and prints it once;
//                                     with --if-missing only when none is set
//
// The hashed form goes into the Password key of section SysOption of the
// Option.ini beside this program, as one safe update of the file; every other
// line stays as it is.
#include <cstdio>
#include <iostream>
#include <optional>
#include <sodium.h>
#include <string>
#include <string_view>
#include <termios.h>
#include <unistd.h>

#include "common/AppDirUnit.h"
#include "settings/ProfileFileUnit.h"
#include "settings/SysOptionUnit.h"

namespace {

constexpr int kExitUsage = 2;

std::string ReadLine(std::istream& in) {
  std::string line;
  std::getline(in, line);
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
  return line;
}

// Reads one line from the terminal with echo off.
std::string ReadHidden(const char* prompt) {
  std::fputs(prompt, stderr);
  std::fflush(stderr);
  termios old{};
  const bool tty = tcgetattr(STDIN_FILENO, &old) == 0;
  if (tty) {
    termios quiet = old;
    quiet.c_lflag &= static_cast<tcflag_t>(~ECHO);
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
  }
  std::string line = ReadLine(std::cin);
  if (tty) tcsetattr(STDIN_FILENO, TCSAFLUSH, &old);
  std::fputs("\n", stderr);
  return line;
}

std::string RandomPassword() {
  // 12 characters from an alphabet without look-alikes (0/O, 1/l/I).
  static constexpr std::string_view kAlphabet =
      "abcdefghijkmnpqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789";
  std::string pw;
  for (int i = 0; i < 12; ++i) {
    pw += kAlphabet[randombytes_uniform(static_cast<uint32_t>(kAlphabet.size()))];
  }
  return pw;
}

// The new password: a random one, one entered twice on a terminal, or a line
// of standard input; nullopt, with the reason on standard error, when it
// cannot be used.
std::optional<std::string> NewPassword(bool random) {
  std::string password;
  if (random) {
    password = RandomPassword();
  } else if (isatty(STDIN_FILENO)) {
    password = ReadHidden("New administrator password: ");
    if (ReadHidden("Repeat the new password: ") != password) {
      std::cerr << "vesk-set-password: the two entries differ; nothing was changed\n";
      return std::nullopt;
    }
  } else {
    password = ReadLine(std::cin);
  }
  // The prompt of the programs removes leading and trailing blanks and control
  // characters; a password that has them could never be entered there.
  if (!password.empty() && (static_cast<unsigned char>(password.front()) <= ' ' ||
                            static_cast<unsigned char>(password.back()) <= ' ')) {
    std::cerr << "vesk-set-password: a password cannot begin or end with a blank\n";
    return std::nullopt;
  }
  return password;
}

}  // namespace

int main(int argc, char** argv) {
  bool random = false;
  bool ifMissing = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--random") {
      random = true;
    } else if (arg == "--if-missing") {
      ifMissing = true;
    } else {
      std::cerr << "usage: vesk-set-password [--random [--if-missing]]\n";
      return kExitUsage;
    }
  }
  if (ifMissing && !random) {
    std::cerr << "vesk-set-password: --if-missing goes with --random\n";
    return kExitUsage;
  }
  if (sodium_init() < 0) {
    std::cerr << "vesk-set-password: libsodium could not be initialised\n";
    return 1;
  }
  ShareNewFilesWithFolderGroup(ApplicationDirectory());
  const std::string file = (ApplicationDirectory() / kOptionFileName).string();
  const TProfileFile ini(file);
  if (ifMissing && ini.Read().Find(kSysOptionSection, kPasswordKey).has_value()) return 0;

  const std::optional<std::string> password = NewPassword(random);
  if (!password) return 1;
  try {
    if (!StoreAdministratorPassword(file, *password).IsOk()) {
      std::cerr << "Unable to write to " << file << "\n";
      return 1;
    }
  } catch (const std::exception& e) {
    std::cerr << "vesk-set-password: " << e.what() << "\n";
    return 1;
  }
  if (random) {
    std::cout << *password << "\n";
  } else {
    std::cerr << "The administrator password in " << file << " was changed.\n";
  }
  return 0;
}
