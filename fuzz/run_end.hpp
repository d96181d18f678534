// terminate, as the dialogue harnesses link it: the end of a run unwinds
// back to the harness instead of ending the process.  They link with
// -Wl,--wrap=_Z9terminatei, which sends every call of terminate(int) from
// another unit here; the product's own terminate is left as it is.
#pragma once

struct run_ended {
    int status;
};
