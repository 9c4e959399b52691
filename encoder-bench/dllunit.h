#pragma once

// The encoder library's four functions as EncoderBench calls them. The bench
// shares only this interface with the server: the declarations and buffer
// sizes of libveskcom32.so, nothing of its driver.
#include "veskcom32/Veskcom32.h"
