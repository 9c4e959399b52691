#include "low/LowUnit.h"

// An upward include, which the check must name.
#include "high/HighUnit.h"
