// Giving up root for the service user and group, and proving it is gone.
#pragma once

// Drops to the service user and group; ends the run with 105 when that
// cannot be done or any privilege remains.
void drop_privileges();
