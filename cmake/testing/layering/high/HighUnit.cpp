#include "low/LowUnit.h"

#include "high/HighUnit.h"
