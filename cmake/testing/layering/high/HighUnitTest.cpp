// A test may use the bare socket calls.
#include <netinet/in.h>

#include "high/HighUnit.h"
