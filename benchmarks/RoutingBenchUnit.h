#pragma once

// The routing desk's figures for vesk-load-bench: KR -> KA through a routing
// desk to a remote desk against KR -> KA straight to a desk like it, and four
// coders whose simulated encoders take 300 ms per card, one KR to each at
// once, against one KR to one of them. Starts its own VeskDoorLock processes
// (each in a folder of its own, FIAS links on loopback only) and stops them.
// Benchmark code only.

// Prints the figures; false when a request was not answered OK or a desk did
// not start or stop cleanly. `smoke`: a few rounds only.
bool MeasureRouting(bool smoke);
