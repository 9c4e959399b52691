// vesk-status: the health of the desk beside it, or of HOST[:PORT], for a
// person or a monitoring check (see tools/StatusToolUnit.h).
#include <iostream>
#include <string>
#include <vector>

#include <curl/curl.h>

#include "common/AppDirUnit.h"
#include "tools/StatusToolUnit.h"

int main(int argc, char** argv) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  const std::vector<std::string> args(argv + 1, argv + argc);
  const int status = RunStatusTool(args, ApplicationDirectory(), std::cout, std::cerr);
  std::cout.flush();
  curl_global_cleanup();
  return status;
}
