// Compiled alone by the Floors tests with the include path of one library:
// the header FLOOR_PROBE_HEADER names is reachable from that floor or not.
#include FLOOR_PROBE_HEADER
