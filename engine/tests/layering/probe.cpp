// Includes one header as a source of a layer would.
#include PROBE_HEADER

int layer_probe() { return 0; }
