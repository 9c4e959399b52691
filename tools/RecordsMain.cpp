// vesk-records: lists or exports the issued-card history of the record store
// beside it, without a display (see tools/RecordsToolUnit.h).
#include <iostream>
#include <string>
#include <vector>

#include "common/AppDirUnit.h"
#include "common/ClockUnit.h"
#include "tools/RecordsToolUnit.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  const int status =
      RunRecordsTool(args, ApplicationDirectory(), ProcessClock().Now(), std::cout, std::cerr);
  std::cout.flush();
  return status;
}
