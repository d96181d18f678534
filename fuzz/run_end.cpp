/*
 * Turns a call of terminate into a run_ended exception carrying its status.
 */
#include "run_end.hpp"

extern "C" [[noreturn]] void __wrap__Z9terminatei(int status)
{
    throw run_ended{status};
}
