// The commands of a request confined to the served roots: what they may read
// is bounded by the kernel, so that a directory swapped for a link while a
// request runs cannot lead them outside.
#pragma once

#include "sys/spawn.hpp"

// The plan with the confinement added: before exec the child restricts
// itself with Landlock to reading below the served roots, beside program
// and the libraries it runs with.  Without served roots the plan is
// returned as it is.  Where Landlock is missing or a system-call filter
// forbids it, the child runs unconfined; a confinement that is there but
// cannot be set up fails the child.
sys::spawn_plan confined(sys::spawn_plan plan, const char* program);
