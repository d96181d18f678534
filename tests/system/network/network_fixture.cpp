/*
 * Fills a host's spool from the example and captures the datastream pkgtrans writes to standard
 * output.
 */
#include "network_fixture.hpp"

#include "layout.hpp"

testing::AssertionResult with_example_spool(const testhost::test_host& host)
{
    if (!host.copy_tree(EXAMPLE_SPOOL, layout::spool_dir))
        return testing::AssertionFailure() << "cannot copy the example spool to " << host.name();
    return testing::AssertionSuccess();
}

std::string local_datastream(const testhost::test_host& host, const std::string& package)
{
    process_result local = host.run({layout::pkgtrans, "-s", layout::spool_dir, "-", package});
    // A failed run marks the test failed but does not stop it; the output is still returned.
    EXPECT_EQ(local.exit_code, 0) << local.err;
    return local.out;
}
