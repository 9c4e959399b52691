#include "low/LowUnit.h"

// A socket header outside net/, which the check must name.
#include <sys/socket.h>

// An upward include, which the check must name.
#include "high/HighUnit.h"
