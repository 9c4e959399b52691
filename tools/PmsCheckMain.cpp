// vesk-pms-check: checks the PMS link of a door-lock interface server the way
// the PMS uses it: one NUL-framed request, one NUL-framed response; or, with
// --fias, the FIAS-style link: the handshake and one key read (KZ).
//
//   vesk-pms-check [-t SECONDS] [-r FILE] [HOST [PORT]]
//   vesk-pms-check --fias [-t SECONDS] [--key-coder KC] [HOST [PORT]]
//   vesk-pms-check --fias --listen PORT [-t SECONDS] [--key-coder KC]
//
// PORT defaults to DoorlockPortNo (with --fias: Port of [FiasLink]) of the
// Option.ini beside this program; DoorlockPortNo is 8886 when the file or the
// key is missing. Prints the response and the round-trip time. Exit status:
// 0 a response came, 1 another failure (unknown host, network unreachable),
// 2 bad command line or request file, 3 connection refused, 4 no connection or
// response in time, 5 connection closed without a response.
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <getopt.h>
#include <iostream>
#include <optional>
#include <string>

#include "common/AppDirUnit.h"
#include "common/FileUnit.h"
#include "fias/FiasLogUnit.h"
#include "fias/FiasRecordUnit.h"
#include "settings/ProfileFileUnit.h"
#include "settings/SysOptionUnit.h"
#include "tools/FiasCheckUnit.h"
#include "tools/PmsCheckUnit.h"

namespace {

constexpr int kExitUsage = 2;
constexpr const char* kUsage =
    "usage: vesk-pms-check [-t SECONDS] [-r FILE] [HOST [PORT]]\n"
    "       vesk-pms-check --fias [-t SECONDS] [--key-coder KC] [HOST [PORT]]\n"
    "       vesk-pms-check --fias --listen PORT [-t SECONDS] [--key-coder KC]\n"
    "Sends one request to the door-lock interface at HOST (default 127.0.0.1) and\n"
    "PORT (default: DoorlockPortNo of the Option.ini beside this program, 8886\n"
    "without one) with the PMS framing (the request, then one NUL byte) and prints\n"
    "the response and the round-trip time.\n"
    "  -t, --timeout SECONDS  give up after this long (default 10; fractions allowed)\n"
    "  -r, --request FILE     send the bytes of FILE (UTF-8, no NUL byte) instead of\n"
    "                         "
    "<DoorRequest type=\"ReadCard\"/>, which reads the card\n"
    "                         on the encoder and changes nothing\n"
    "  --fias                 check the FIAS-style link instead, as the PMS: connect\n"
    "                         (PORT default: Port of [FiasLink] in that Option.ini),\n"
    "                         make the handshake (LS, the desk's LD/LR/LA, LA), send\n"
    "                         one KZ (reads the card on the encoder, changes\n"
    "                         nothing) and print the desk's KZ answer. A desk whose\n"
    "                         link listens takes the link over from its PMS for the\n"
    "                         check: the PMS must connect again afterwards\n"
    "  --listen PORT          with --fias: play the PMS's server for a desk whose\n"
    "                         link connects (Mode=connect): wait on PORT for it\n"
    "  --key-coder KC         with --fias: name encoder KC in the KZ (a routing desk\n"
    "                         reads the card on that encoder; without it, on its\n"
    "                         DefaultKeyCoder)\n"
    "  -h, --help             show this text\n"
    "Exit status: 0 a response came, 1 other failure, 2 bad command line or request\n"
    "file, 3 connection refused, 4 no connection or response in time, 5 connection\n"
    "closed without a response (as the server does for a request it cannot read).\n";

int Usage(const std::string& problem) {
  std::cerr << "vesk-pms-check: " << problem << "\n" << kUsage;
  return kExitUsage;
}

std::string Milliseconds(std::chrono::microseconds us) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f ms", static_cast<double>(us.count()) / 1000.0);
  return text;
}

// The port number of `text` (1 to 65535), or nothing.
std::optional<uint16_t> PortNumber(const std::string& text) {
  char* end = nullptr;
  errno = 0;
  const long value = std::strtol(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || errno != 0 || value < 1 || value > 65535) return std::nullopt;
  return static_cast<uint16_t>(value);
}

// vesk-pms-check --fias: the check of the FIAS-style link.
int CheckFias(std::chrono::milliseconds timeout, const std::optional<std::string>& listenPort,
              const std::optional<std::string>& keyCoder, int argumentCount, char** arguments) {
  TFiasCheckOptions options;
  options.Timeout = timeout;
  if (keyCoder) {
    if (!IsFiasKeyCoder(*keyCoder)) {
      return Usage("--key-coder needs 1 to 8 printable ASCII characters other than |: " +
                   *keyCoder);
    }
    options.KeyCoder = *keyCoder;
  }
  // The encoding of the desk beside this program, when it has a link.
  const TProfileData ini = TProfileFile(ApplicationDirectory() / kOptionFileName).Read();
  if (const std::optional<std::string> encoding = ini.Find("FiasLink", "Encoding")) {
    static_cast<void>(TryParseFiasEncoding(*encoding, &options.Encoding));
  }
  if (listenPort) {
    if (argumentCount > 0) return Usage("--listen takes no HOST or PORT");
    const std::optional<uint16_t> port = PortNumber(*listenPort);
    if (!port) return Usage("--listen needs a port number from 1 to 65535: " + *listenPort);
    options.Listen = true;
    options.ListenPort = *port;
  } else {
    if (argumentCount > 0) options.Host = arguments[0];
    if (argumentCount > 1) {
      options.Port = arguments[1];
    } else {
      options.Port = ini.ReadString("FiasLink", "Port", "");
      if (options.Port.empty()) {
        return Usage(
            "no PORT given and no Port in [FiasLink] of the Option.ini beside this program");
      }
    }
  }

  const TFiasCheckResult result = RunFiasCheck(options);
  if (result.Outcome != TFiasPms::TOutcome::kDone) {
    std::cerr << "vesk-pms-check: " << result.Error << "\n";
    return FiasPmsExitStatus(result.Outcome);
  }
  std::cout << FiasLogLine(TFiasDirection::kReceived, result.Answer, options.Encoding) << "\n"
            << "round trip " << Milliseconds(result.RoundTrip) << " (connect "
            << Milliseconds(result.ConnectTime) << ", handshake " << Milliseconds(result.Handshake)
            << ") to " << result.Peer << "\n";
  return 0;
}

// -t SECONDS -> options->Timeout; what is wrong with the text otherwise.
std::optional<std::string> ReadTimeout(const char* text, TPmsCheckOptions* options) {
  char* end = nullptr;
  errno = 0;
  const double seconds = std::strtod(text, &end);
  if (end == text || *end != '\0' || errno != 0 || !std::isfinite(seconds) || seconds <= 0 ||
      seconds > 86400) {
    return std::string("the time-out must be a number of seconds above 0: ") + text;
  }
  options->Timeout = std::chrono::milliseconds(static_cast<long long>(std::ceil(seconds * 1000)));
  return std::nullopt;
}

// -r FILE -> options->Request; what is wrong with the file otherwise.
std::optional<std::string> ReadRequestFile(const char* file, TPmsCheckOptions* options) {
  std::string bytes;
  if (const TStatus read = ReadWholeFile(file, &bytes); !read.IsOk()) {
    return "cannot read the request file: " + read.Message();
  }
  if (bytes.find('\0') != std::string::npos) {
    return std::string("the request file holds a NUL byte, which would end the request there: ") +
           file;
  }
  options->Request = std::move(bytes);
  return std::nullopt;
}

// The XML check of [HOST [PORT]] (the port of the Option.ini beside this
// program by default): the answer and the round trip, or why none came.
int CheckXml(TPmsCheckOptions options, int argCount, char** args) {
  if (argCount > 0) options.Host = args[0];
  if (argCount > 1) {
    options.Port = args[1];
  } else {
    // The port the server beside this program listens on.
    TSysOption settings((ApplicationDirectory() / kOptionFileName).string());
    settings.Load();
    options.Port = std::to_string(settings.DoorlockPortNo);
  }

  const TPmsCheckResult result = RunPmsCheck(options);
  if (result.Outcome != TPmsCheckOutcome::kAnswered) {
    std::cerr << "vesk-pms-check: " << result.Error << "\n";
    return PmsCheckExitStatus(result.Outcome);
  }
  std::cout << result.Response << "\n"
            << "round trip " << Milliseconds(result.RoundTrip) << " (connect "
            << Milliseconds(result.ConnectTime) << ") to " << result.Peer << "\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  TPmsCheckOptions options;
  bool fias = false;
  bool requestGiven = false;
  std::optional<std::string> listenPort;
  std::optional<std::string> keyCoder;
  static const option kLong[] = {{"timeout", required_argument, nullptr, 't'},
                                 {"request", required_argument, nullptr, 'r'},
                                 {"fias", no_argument, nullptr, 'f'},
                                 {"listen", required_argument, nullptr, 'l'},
                                 {"key-coder", required_argument, nullptr, 'k'},
                                 {"help", no_argument, nullptr, 'h'},
                                 {nullptr, 0, nullptr, 0}};
  opterr = 0;
  for (;;) {
    const int opt = getopt_long(argc, argv, ":t:r:h", kLong, nullptr);
    if (opt == -1) break;
    switch (opt) {
      case 't':
        if (std::optional<std::string> wrong = ReadTimeout(optarg, &options)) return Usage(*wrong);
        break;
      case 'r':
        if (std::optional<std::string> wrong = ReadRequestFile(optarg, &options)) {
          return Usage(*wrong);
        }
        requestGiven = true;
        break;
      case 'f':
        fias = true;
        break;
      case 'l':
        listenPort = optarg;
        break;
      case 'k':
        keyCoder = optarg;
        break;
      case 'h':
        std::cout << kUsage;
        return 0;
      case ':':
        return Usage(std::string("option needs a value: ") + argv[optind - 1]);
      default:
        return Usage(std::string("unknown option: ") + argv[optind - 1]);
    }
  }
  if (argc - optind > 2) return Usage("too many arguments");
  if (listenPort && !fias) return Usage("--listen needs --fias");
  if (keyCoder && !fias) return Usage("--key-coder needs --fias");
  if (fias) {
    if (requestGiven) return Usage("--request is for the XML link, not with --fias");
    return CheckFias(options.Timeout, listenPort, keyCoder, argc - optind, argv + optind);
  }
  return CheckXml(std::move(options), argc - optind, argv + optind);
}
