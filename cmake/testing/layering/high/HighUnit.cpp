#include "high/HighUnit.h"

// Named in VESK_SOCKET_FILES: it may make the bare calls.
#include <poll.h>

#include "low/LowUnit.h"
