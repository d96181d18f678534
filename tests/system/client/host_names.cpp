/*
 * Writes a files-only nsswitch.conf inside the given host, then bind-mounts it over
 * /etc/nsswitch.conf from a child process run there, and turns a failure of either step into an
 * assertion message.
 */
#include "host_names.hpp"

#include <sys/mount.h>

namespace {

constexpr char nsswitch_copy[] = "/tmp/nsswitch.conf";

}  // namespace

testing::AssertionResult use_files_only(const testhost::test_host& host)
{
    if (!host.write_file(nsswitch_copy,
                         "passwd: files\ngroup: files\nhosts: files\nservices: files\n"))
        return testing::AssertionFailure() << "cannot write " << nsswitch_copy << " on "
                                           << host.name();
    // The bind is made in the host's mount namespace and lasts as long as it.
    process_options options;
    options.in_child = [] {
        return mount(nsswitch_copy, "/etc/nsswitch.conf", nullptr, MS_BIND, nullptr) == 0;
    };
    // /bin/true has no work to do; the run is there for in_child. The copy has to be written
    // before it, since a bind needs an existing source.
    process_result bound = host.run({"/bin/true"}, options);
    if (bound.exit_code != 0)
        return testing::AssertionFailure()
               << "binding a files-only /etc/nsswitch.conf on " << host.name() << ": " << bound.err;
    return testing::AssertionSuccess();
}
