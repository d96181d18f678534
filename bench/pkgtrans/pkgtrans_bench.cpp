// Times "pkgtrans -s" writing a package of a few hundred files against
// bsdtar and cpio writing the same tree in the same cpio format, and
// reports the ratio and each command's peak memory.  Each command writes
// into a pipe that this program drains and counts, so none can take a
// short cut for /dev/null.  A
// second, ten times smaller package shows that pkgtrans's memory does
// not grow with the size of what it writes.
//
// Usage: pkgtrans_bench [MiB]   (default 200; the tree is made in the
// build tree and removed afterwards)
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "sys/spawn.hpp"
#include "sys/unique_fd.hpp"

namespace {

constexpr int file_count = 400;
constexpr int rounds = 3;

struct measure {
    double seconds = 0;   // best of the rounds
    long peak_kib = 0;    // largest resident set of the rounds
    long long bytes = 0;  // what the command wrote
    bool ok = true;
};

void write_or_die(const std::string& path, const std::string& data)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd == -1 || write(fd, data.data(), data.size()) != static_cast<ssize_t>(data.size())) {
        std::perror(path.c_str());
        std::exit(1);
    }
    close(fd);
}

// A package directory "bench" below root with total_mib of file data in
// file_count files of varied sizes, spread over a few folders.
void make_package(const std::string& root, long total_mib)
{
    std::string package = root + "/bench";
    std::filesystem::create_directories(package + "/reloc");
    write_or_die(package + "/pkginfo",
                 "PKG=bench\nNAME=Benchmark\nCATEGORY=test\nVERSION=1\nARCH=all\n");
    write_or_die(package + "/pkgmap", ": 1 0\n");
    std::mt19937_64 random(42);
    std::string chunk(1 << 20, '\0');
    for (char& c : chunk)
        c = static_cast<char>(random());
    long total = total_mib << 20;
    for (int i = 0; i < file_count; ++i) {
        std::string folder = package + "/reloc/d" + std::to_string(i % 16);
        std::filesystem::create_directories(folder);
        // Sizes from a few bytes to about twice the mean.
        long mean = total / (file_count - (file_count + 6) / 7);
        auto size = static_cast<size_t>(
            (i % 7 == 0)
                ? 17
                : mean / 2 + static_cast<long>(random() % static_cast<unsigned long>(mean)));
        std::string data;
        while (data.size() < size)
            data.append(chunk, 0, std::min(size - data.size(), chunk.size()));
        write_or_die(folder + "/f" + std::to_string(i), data);
    }
}

long long tree_bytes(const std::string& root)
{
    long long total = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
        if (entry.is_regular_file())
            total += static_cast<long long>(entry.file_size());
    }
    return total;
}

long long drain(int fd)
{
    static char buffer[1 << 16];
    long long total = 0;
    ssize_t n;
    while ((n = read(fd, buffer, sizeof buffer)) > 0)
        total += n;
    return total;
}

bool run_once(const std::vector<std::string>& argv, const std::string& cwd,
              const std::string& input_file, double& seconds, long& peak_kib, long long& bytes)
{
    int link[2];
    if (pipe2(link, O_CLOEXEC) == -1)
        return false;
    fcntl(link[0], F_SETPIPE_SZ, 1 << 20);  // fewer wake-ups, for every command alike
    sys::unique_fd in(
        open(input_file.empty() ? "/dev/null" : input_file.c_str(), O_RDONLY | O_CLOEXEC));
    sys::spawn_plan plan{in.get(), link[1], -1};
    plan.directory = cwd.c_str();
    auto start = std::chrono::steady_clock::now();
    pid_t pid = in.valid() ? sys::spawn(argv, plan) : -1;
    close(link[1]);
    if (pid == -1) {
        close(link[0]);
        return false;
    }
    bytes = drain(link[0]);
    close(link[0]);
    int status = 0;
    rusage usage{};
    if (wait4(pid, &status, 0, &usage) == -1)
        return false;
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    peak_kib = usage.ru_maxrss;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

measure time_command(const std::vector<std::string>& argv, const std::string& cwd,
                     const std::string& input_file = "")
{
    measure result;
    result.seconds = 1e9;
    double seconds = 0;
    long peak = 0;
    run_once(argv, cwd, input_file, seconds, peak, result.bytes);  // warms the page cache
    for (int round = 0; round < rounds; ++round) {
        if (!run_once(argv, cwd, input_file, seconds, peak, result.bytes)) {
            result.ok = false;
            return result;
        }
        result.seconds = std::min(result.seconds, seconds);
        result.peak_kib = std::max(result.peak_kib, peak);
    }
    return result;
}

bool have(const char* program)
{
    std::string path = std::string("/usr/bin/") + program;
    return access(path.c_str(), X_OK) == 0;
}

// The file list cpio reads on standard input, made with find's order.
std::string make_cpio_list(const std::string& root)
{
    std::string list_path = root + "/cpio-list";
    std::string list = "bench\n";
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root + "/bench"))
        list += std::filesystem::relative(entry.path(), root).string() + "\n";
    write_or_die(list_path, list);
    return list_path;
}

void report(const char* label, const measure& m)
{
    if (!m.ok) {
        std::printf("%-38s failed\n", label);
        return;
    }
    double mib = static_cast<double>(m.bytes) / (1 << 20);
    std::printf("%-38s %7.3f s %7.0f MiB/s %8.1f MiB out %7ld KiB peak\n", label, m.seconds,
                mib / m.seconds, mib, m.peak_kib);
}

}  // namespace

int main(int argc, char** argv)
{
    long mib = argc > 1 ? std::atol(argv[1]) : 200;
    if (mib < 10) {
        std::fprintf(stderr, "usage: pkgtrans_bench [MiB >= 10]\n");
        return 2;
    }
    std::string work = BENCH_WORK_DIR;
    std::string large = work + "/large";
    std::string small = work + "/small";
    std::filesystem::remove_all(work);
    // The trees are made in a child, so that the memory used to make
    // them is not counted in the peak of the commands forked later.
    pid_t maker = fork();
    if (maker == 0) {
        make_package(large, mib);
        make_package(small, mib / 10);
        _exit(0);
    }
    int status = 0;
    if (waitpid(maker, &status, 0) == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "pkgtrans_bench: could not make the trees\n");
        return 1;
    }
    long long large_bytes = tree_bytes(large);
    long long small_bytes = tree_bytes(small);

    std::printf(
        "tree: %d files, %.1f MiB of data (%.1f MiB for the memory check); "
        "best of %d runs\n",
        file_count, static_cast<double>(large_bytes) / (1 << 20),
        static_cast<double>(small_bytes) / (1 << 20), rounds);
    measure ours = time_command({PKGTRANS_PATH, "-s", large, "-", "bench"}, large);
    measure ours_small = time_command({PKGTRANS_PATH, "-s", small, "-", "bench"}, small);
    report("pkgtrans -s", ours);
    report("pkgtrans -s (tree ten times smaller)", ours_small);
    if (have("bsdtar")) {
        measure tar = time_command({"/usr/bin/bsdtar", "-cf", "-", "--format", "newc", "bench"},
                                   large);
        report("bsdtar -cf - --format newc", tar);
        if (tar.ok && ours.ok)
            std::printf("ratio pkgtrans / bsdtar: %.2f\n", ours.seconds / tar.seconds);
    }
    if (have("cpio")) {
        std::string list = make_cpio_list(large);
        measure cpio = time_command({"/usr/bin/cpio", "-o", "-H", "newc", "--quiet"}, large, list);
        report("cpio -o -H newc", cpio);
        if (cpio.ok && ours.ok)
            std::printf("ratio pkgtrans / cpio: %.2f\n", ours.seconds / cpio.seconds);
    }
    std::filesystem::remove_all(work);
    return ours.ok && ours_small.ok ? 0 : 1;
}
