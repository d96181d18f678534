// transfer_bench: how fast a package travels from the server on "beta" to
// parceldup on "alpha" over loopback, against pkgtrans writing the same
// datastream locally, and what the client's request log costs when the
// admin directory is on a disk rather than on tmpfs (the client syncs its
// log after every relayed piece).
//
// usage: transfer_bench [MiB]     (as root; default 16 MiB of payload)

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <thread>

#include "layout.hpp"
#include "test_network.hpp"

namespace fs = std::filesystem;
using clock_type = std::chrono::steady_clock;

namespace {

// A payload of files of mixed sizes, random bytes (with their NULs).
void make_payload(const fs::path& dir, size_t mebibytes)
{
    fs::create_directories(dir);
    // The fixed seed yields the same byte sequence on every run, so two runs with the same size
    // argument move identical payloads and their times can be compared.
    std::mt19937_64 random(42);
    std::string chunk(1 << 20, '\0');
    for (size_t file = 0; file < mebibytes; ++file) {
        // 1 MiB divides evenly by 8, so no tail of old bytes is left. The buffer is refilled for
        // each part, so the parts differ, and since each is exactly 1 MiB their number equals the
        // size asked for.
        for (size_t i = 0; i + 8 <= chunk.size(); i += 8) {
            unsigned long long word = random();
            std::memcpy(chunk.data() + i, &word, 8);
        }
        std::ofstream(dir / ("part" + std::to_string(file)), std::ios::binary) << chunk;
    }
}

double seconds_of(const std::function<void()>& work)
{
    auto start = clock_type::now();
    work();
    return std::chrono::duration<double>(clock_type::now() - start).count();
}

// Polls the listener's log for its start message, up to 200 times at 50 ms, so about 10 seconds
// before it gives up with false.
bool wait_for_listener(testhost::test_host& beta)
{
    for (int tries = 0; tries < 200; ++tries) {
        if (beta.read_file("/tmp/listener.log").find("listening on") != std::string::npos)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

}  // namespace

int main(int argc, char** argv)
{
    if (geteuid() != 0) {
        std::fprintf(stderr, "transfer_bench: run as root (it makes test hosts)\n");
        return 1;
    }
    size_t mebibytes = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 16;
    fs::path work = fs::path(BENCH_DIR) / "work";
    fs::remove_all(work);
    make_payload(work / "payload", mebibytes);
    fs::create_directories(work / "disk-admin");
    // The mode given at creation is cut by the umask, so it is set again here: writable by all
    // users, with the sticky bit.
    chmod((work / "disk-admin").c_str(), 01777);

    testhost::test_network network(std::vector<testhost::host_config>{{"alpha"}, {"beta"}});
    testhost::test_host& alpha = network.host("alpha");
    testhost::test_host& beta = network.host("beta");
    beta.copy_tree(work / "payload", "/tmp/payload");
    // Puts package "big" into beta's spool directory. The local pkgtrans run and both fetches read
    // it from there, so this has to succeed before anything is timed.
    process_result made = beta.run({testhost::build_program("pkgmake"), "-p", "big", "-n",
                                    "Benchmark payload", "-c", "application", "-v", "1", "-a",
                                    "all", layout::spool_dir, "/tmp/payload"});
    if (made.exit_code != 0) {
        std::fprintf(stderr, "transfer_bench: pkgmake failed: %s", made.err.c_str());
        return 1;
    }
    beta.spawn({host_paths::listener, "-a", beta.ipv4(), "-l", "/tmp/listener.log"});
    if (!wait_for_listener(beta)) {
        std::fprintf(stderr, "transfer_bench: the listener did not start\n");
        return 1;
    }

    size_t bytes = 0;
    // The size of this datastream, kept through the capture, is the numerator of all three rates
    // below.
    double local = seconds_of([&] {
        bytes = beta.run({layout::pkgtrans, "-s", layout::spool_dir, "-", "big"}).out.size();
    });
    std::string fetch = "/usr/bin/parceldup -s beta: big > /tmp/big.pkg";
    double on_tmpfs = seconds_of([&] { alpha.run({"/bin/sh", "-c", fetch}); });
    // Has to come after the first timed fetch, which needs the admin directory as the test host
    // set it up. From here on alpha writes its log into disk-admin, where its size can be read
    // from outside the test host.
    alpha.run({"/bin/mount", "--bind", (work / "disk-admin").string(), layout::admin_dir});
    double on_disk = seconds_of([&] {
        // The longer timeout leaves room for a sync to disk after every relayed piece.
        alpha.run({"/bin/sh", "-c", fetch}, {.timeout = std::chrono::minutes(30)});
    });
    // The second fetch overwrote the first one's output, so this is the size from the disk run.
    size_t fetched = fs::file_size(alpha.path("/tmp/big.pkg"));
    size_t log_size = fs::file_size(work / "disk-admin" / "log");

    // Taken off the fetch times for the rates and the ratio only; the seconds column keeps the
    // full time. A 16 MiB fetch that took 4.0 s shows as 4.000 s and 16 / (4 - 2) = 8.0 MiB/s.
    const double pause = 2.0;  // the server waits 2 s after every service
    double mib = static_cast<double>(bytes) / (1 << 20);
    std::printf("datastream: %.1f MiB (%zu bytes fetched)\n", mib, fetched);
    std::printf("pkgtrans -s on beta                %7.3f s  %8.1f MiB/s\n", local, mib / local);
    std::printf("parceldup, admin dir on tmpfs      %7.3f s  %8.1f MiB/s (less the 2 s pause)\n",
                on_tmpfs, mib / (on_tmpfs - pause));
    std::printf("parceldup, admin dir on disk       %7.3f s  %8.1f MiB/s (less the 2 s pause)\n",
                on_disk, mib / (on_disk - pause));
    std::printf("ratio fetch (tmpfs) / local pkgtrans: %.2f\n", (on_tmpfs - pause) / local);
    std::printf("client's central log after the disk run: %zu bytes\n", log_size);
    fs::remove_all(work);
    return 0;
}
