// When the central log cannot take a request log whole: the request log is
// kept where it was made and the fallback file names it; the central log
// holds whole logs only.  Also the forms of the BEGIN and END lines and of
// final texts whatever the locale and the catalog.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>

#include "layout.hpp"
#include "log_text.hpp"
#include "test_network.hpp"
#include "wait_for.hpp"

namespace fs = std::filesystem;
using testhost::host_config;
using testhost::test_host;
using testhost::test_network;

namespace {

const std::string fallback_file = "/tmp/softhaul.msg";
const std::string filler = "filler";

std::string probe()
{
    return testhost::build_program("runtime-probe");
}

std::vector<std::string> as_nobody(std::vector<std::string> argv)
{
    std::vector<std::string> wrapped = {"/usr/bin/setpriv", "--reuid=nobody", "--regid=nogroup",
                                        "--clear-groups"};
    wrapped.insert(wrapped.end(), argv.begin(), argv.end());
    return wrapped;
}

// The request logs left in the admin directory, the test's filler aside.
std::vector<std::string> kept_logs(const test_host& host)
{
    std::vector<std::string> names = host.leftover_request_logs();
    std::erase(names, filler);
    return names;
}

// The fallback line that names a kept request log.
std::string not_appended(const std::string& request_log_path, const std::string& why)
{
    return "couldnt append " + request_log_path + " to " + layout::central_log + ": " + why + "\n";
}

// Writes to the file until its file system is full.
bool fill_up(const std::string& path)
{
    std::ofstream out(path, std::ios::binary);
    const std::string block(4096, 'f');
    for (int written = 0; written < 100000; ++written) {
        out.write(block.data(), static_cast<std::streamsize>(block.size()));
        out.flush();
        if (!out)
            return true;
    }
    return false;
}

// A run whose request log needs a few pages, as the probe's arguments and
// as the entries it logs.
struct long_run {
    std::vector<std::string> argv = {probe(), "probe", "signals", "open"};
    std::vector<std::string> entries;
    long_run()
    {
        for (int i = 0; i < 30; ++i) {
            std::string text = "entry " + std::to_string(i) + " " + std::string(190, 'x');
            argv.insert(argv.end(), {"line", text});
            entries.push_back("* " + text + "\n");
        }
        argv.insert(argv.end(), {"ready", "pause"});
        entries.push_back("* Terminating due to signal 15.\n");
    }
};

}  // namespace

// The admin directory a small file system that fills while a run lasts:
// the space the append needs cannot be reserved, so nothing is written, also
// to an append-only central log, which could not be cut back.  A later run cannot even write
// its BEGIN line: its empty log is kept and named too.
TEST(CentralLog, FullAdminDirectoryKeepsTheRequestLog)
{
    SKIP_UNLESS_ROOT();
    for (bool append_only : {false, true}) {
        SCOPED_TRACE(append_only ? "append-only central log" : "plain central log");
        test_network network(std::vector<host_config>{{"beta"}});
        test_host& beta = network.host("beta");
        process_result mounted = beta.run(
            {"/bin/mount", "-t", "tmpfs", "-o", "size=256k,mode=1777", "small", layout::admin_dir});
        ASSERT_EQ(mounted.exit_code, 0) << mounted.err;
        const std::string earlier = "=== an earlier run\n";
        ASSERT_TRUE(beta.write_file(layout::central_log, earlier, 0666));
        if (append_only) {
            process_result attribute = beta.run({"/usr/bin/chattr", "+a", layout::central_log});
            if (attribute.exit_code != 0)
                GTEST_SKIP() << "no append-only attribute on tmpfs here: " << attribute.err;
        }

        long_run run;
        auto& running = beta.spawn(run.argv);
        ASSERT_TRUE(testhost::wait_for_text([&] { return running.out(); }, "ready\n"));
        ASSERT_TRUE(fill_up(beta.path(std::string(layout::admin_dir) + "/" + filler)));
        running.signal(SIGTERM);
        EXPECT_EQ(running.wait().exit_code, 15);

        std::vector<std::string> kept = kept_logs(beta);
        ASSERT_EQ(kept.size(), 1u);
        std::string kept_path = std::string(layout::admin_dir) + "/" + kept[0];
        EXPECT_EQ(without_times(beta.read_file(kept_path)), request_log("probe", run.entries));
        std::string central = beta.read_file(layout::central_log);
        EXPECT_EQ(central, earlier);
        std::string first_line = not_appended(kept_path, "No space left on device");
        EXPECT_EQ(beta.read_file(fallback_file), first_line);

        process_result later = beta.run({probe(), "later", "open", "line", "lost", "end", "0"});
        EXPECT_EQ(later.exit_code, 0) << later.err;
        EXPECT_EQ(beta.read_file(layout::central_log), central);
        kept = kept_logs(beta);
        ASSERT_EQ(kept.size(), 2u);
        std::string later_name = kept[0].starts_with("later") ? kept[0] : kept[1];
        std::string later_path = std::string(layout::admin_dir) + "/" + later_name;
        EXPECT_EQ(beta.read_file(fallback_file),
                  first_line +
                      not_appended(later_path, "request log incomplete: No space left on device"));
    }
}

// A central log that the run cannot open: the reason is named with the kept
// log, and the log is whole.
TEST(CentralLog, RefusedCentralLogIsNamedInTheFallbackFile)
{
    SKIP_UNLESS_ROOT();
    test_network network(std::vector<host_config>{{"beta"}});
    test_host& beta = network.host("beta");
    const std::string elsewhere = "/tmp/elsewhere";
    struct refusal {
        std::string name;
        std::function<bool()> make;
        bool as_service_user;
        std::string why;
    };
    const std::vector<refusal> refusals = {
        {"symbolic link",
         [&] {
             return beta.write_file(elsewhere, "") &&
                    symlink(elsewhere.c_str(), beta.path(layout::central_log).c_str()) == 0;
         },
         false, "a symbolic link, not followed"},
        {"directory", [&] { return beta.make_directory(layout::central_log); }, false,
         "Is a directory"},
        {"read-only file",
         [&] {
             return beta.write_file(layout::central_log, "") &&
                    beta.change_mode(layout::central_log, 0644);
         },
         true, "Permission denied"},
    };
    for (const refusal& each : refusals) {
        SCOPED_TRACE(each.name);
        for (const std::string& name : beta.leftover_request_logs())
            fs::remove(beta.path(std::string(layout::admin_dir) + "/" + name));
        fs::remove_all(beta.path(layout::central_log));
        fs::remove(beta.path(fallback_file));
        ASSERT_TRUE(each.make());

        std::vector<std::string> argv = {probe(), "probe", "open", "line", "kept", "end", "0"};
        process_result run = beta.run(each.as_service_user ? as_nobody(argv) : argv);
        EXPECT_EQ(run.exit_code, 0) << run.err;
        std::vector<std::string> kept = beta.leftover_request_logs();
        ASSERT_EQ(kept.size(), 1u);
        std::string kept_path = std::string(layout::admin_dir) + "/" + kept[0];
        EXPECT_EQ(without_times(beta.read_file(kept_path)),
                  request_log("probe", {"* kept\n", "* Terminating normally.\n"}));
        EXPECT_EQ(beta.read_file(fallback_file), not_appended(kept_path, each.why));
    }
    EXPECT_EQ(beta.read_file(elsewhere), "");
}

// Any user may lock the world-writable central log.  The run waits for the
// lock a few seconds only, and a signal cuts the wait short: either way its
// request log is kept and named, and the run ends with its own status.
TEST(CentralLog, LockHeldByAnotherUserKeepsTheRequestLog)
{
    SKIP_UNLESS_ROOT();
    test_network network(std::vector<host_config>{{"beta"}});
    test_host& beta = network.host("beta");
    ASSERT_TRUE(beta.write_file(layout::central_log, "", 0666));
    auto& holder = beta.spawn(
        as_nobody({"/usr/bin/flock", layout::central_log, "/bin/sleep", "120"}));
    auto lock_taken = [&] {
        process_result tried = beta.run({"/usr/bin/flock", "-n", layout::central_log, "/bin/true"});
        return std::to_string(tried.exit_code);
    };
    ASSERT_TRUE(
        testhost::wait_until(lock_taken, [](const std::string& code) { return code == "1"; }));

    process_result waited = beta.run(
        {probe(), "probe", "signals", "open", "line", "waited", "end", "7"});
    EXPECT_EQ(waited.exit_code, 7) << waited.err;
    std::vector<std::string> kept = kept_logs(beta);
    ASSERT_EQ(kept.size(), 1u);
    std::string waited_path = std::string(layout::admin_dir) + "/" + kept[0];
    std::string first_line = not_appended(waited_path,
                                          "the central log stayed locked for 5 seconds");
    EXPECT_EQ(beta.read_file(fallback_file), first_line);

    auto& cut = beta.spawn({probe(), "cut", "signals", "open", "line", "cut", "end", "0"});
    std::string cut_path;
    ASSERT_TRUE(testhost::wait_until(
        [&] {
            for (const std::string& name : kept_logs(beta))
                if (name.starts_with("cut"))
                    cut_path = std::string(layout::admin_dir) + "/" + name;
            return cut_path.empty() ? std::string() : beta.read_file(cut_path);
        },
        [](const std::string& log) { return log.find(" END cut.") != std::string::npos; }));
    ASSERT_TRUE(cut.signal(SIGTERM));
    EXPECT_EQ(cut.wait(std::chrono::seconds(3)).exit_code, 0);
    EXPECT_EQ(without_times(beta.read_file(cut_path)),
              request_log("cut", {"* cut\n", "* Terminating normally.\n"}));
    EXPECT_EQ(beta.read_file(fallback_file),
              first_line +
                  not_appended(cut_path, "a signal cut short the wait for the central log's lock"));
    EXPECT_EQ(beta.read_file(layout::central_log), "");
    holder.signal(SIGKILL);
}

// Where the administrator's files are missing, any user may put something at
// their paths.  A FIFO is never waited on, and a FIFO or another user's file
// is not used: the central log's case keeps the request log and names it, the
// defaults file's is told in the fallback file, and a fallback file that is
// no file to trust is left alone.
TEST(CentralLog, PlantedFilesAreNeitherWaitedOnNorUsed)
{
    SKIP_UNLESS_ROOT();
    test_network network(std::vector<host_config>{{"beta"}});
    test_host& beta = network.host("beta");
    const std::string defaults = layout::defaults_file;
    const std::string central = layout::central_log;
    auto fifo = [&](const std::string& path) {
        return [&beta, path] { return mkfifo(beta.path(path).c_str(), 0666) == 0; };
    };
    auto strangers = [&](const std::string& path, mode_t mode) {
        return [&beta, path, mode] {
            return beta.write_file(path, "mail stranger\n", mode) &&
                   chown(beta.path(path).c_str(), 4242, 4242) == 0;
        };
    };
    struct planted {
        std::string name;
        std::function<bool()> make;
        // What the fallback file holds after the run; "KEPT" and a reason:
        // the line that names the kept request log.
        std::string fallback;
    };
    const std::string kept_line = "KEPT";
    const std::vector<planted> cases = {
        {"FIFO at the central log", fifo(central), kept_line + "not a regular file"},
        {"another user's central log", strangers(central, 0666),
         kept_line + "owned by another user"},
        {"FIFO at the defaults file", fifo(defaults),
         "ignored " + defaults + ": not a regular file\n"},
        {"another user's defaults file", strangers(defaults, 0644),
         "ignored " + defaults + ": owned by another user\n"},
        {"world-writable defaults file",
         [&] {
             return beta.write_file(defaults, "mail stranger\n", 0666) &&
                    beta.change_mode(defaults, 0666);
         },
         "ignored " + defaults + ": writable by others\n"},
        {"FIFO at the fallback file with a FIFO at the central log",
         [&] { return fifo(fallback_file)() && fifo(central)(); }, ""},
    };
    for (const planted& each : cases) {
        SCOPED_TRACE(each.name);
        for (const std::string& name : kept_logs(beta))
            fs::remove(beta.path(std::string(layout::admin_dir) + "/" + name));
        for (const std::string& path : {central, defaults, fallback_file})
            fs::remove(beta.path(path));
        ASSERT_TRUE(each.make());

        process_result run = beta.run({probe(), "probe", "open", "line", "planted", "end", "0"},
                                      {.timeout = std::chrono::seconds(10)});
        EXPECT_EQ(run.exit_code, 0) << run.err;
        std::vector<std::string> kept = kept_logs(beta);
        bool keeps = each.fallback.starts_with(kept_line) || each.fallback.empty();
        ASSERT_EQ(kept.size(), keeps ? 1u : 0u);
        if (each.fallback.starts_with(kept_line)) {
            std::string kept_path = std::string(layout::admin_dir) + "/" + kept[0];
            EXPECT_EQ(beta.read_file(fallback_file),
                      not_appended(kept_path, each.fallback.substr(kept_line.size())));
        } else if (!each.fallback.empty()) {
            EXPECT_EQ(beta.read_file(fallback_file), each.fallback);
            EXPECT_EQ(without_times(beta.read_file(central)),
                      request_log("probe", {"* planted\n", "* Terminating normally.\n"}));
        }
    }
}

// BEGIN and END lines keep the ctime form under a locale with other day and
// month names; the locale is built on the host, or the test is skipped.
TEST(CentralLog, TimesAreInTheCtimeFormWhateverTheLocale)
{
    SKIP_UNLESS_ROOT();
    test_network network(std::vector<host_config>{{"beta"}});
    test_host& beta = network.host("beta");
    ASSERT_TRUE(beta.make_directory("/tmp/locales"));
    beta.run({"/usr/bin/localedef", "-i", "fr_FR", "-f", "UTF-8", "/tmp/locales/fr_FR.UTF-8"});
    process_options french{
        .env = {"LOCPATH=/tmp/locales", "LANG=fr_FR.UTF-8", "LC_ALL=fr_FR.UTF-8"}};
    process_result day = beta.run({"/bin/date", "-d", "2026-12-05", "+%a"}, french);
    if (day.out != "sam.\n")
        GTEST_SKIP() << "no French locale could be built here: " << day.out << day.err;

    process_result run = beta.run({probe(), "probe", "open", "end", "0"}, french);
    EXPECT_EQ(run.exit_code, 0) << run.err;
    const std::string ctime_form =
        "(Sun|Mon|Tue|Wed|Thu|Fri|Sat) (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) "
        "[ 1-3][0-9] [0-2][0-9]:[0-5][0-9]:[0-6][0-9] [0-9]{4}";
    std::string log = beta.read_file(layout::central_log);
    EXPECT_TRUE(std::regex_match(log, std::regex("=== " + ctime_form +
                                                 " BEGIN probe\\.\n"
                                                 "\\* Terminating normally\\.\n"
                                                 "=== " +
                                                 ctime_form + " END probe\\.\n")))
        << log;
}

// A catalog's final text without conversions is formatted like any other:
// "%%" in it gives "%".
TEST(CentralLog, CatalogFinalTextIsFormatted)
{
    SKIP_UNLESS_ROOT();
    test_network network(std::vector<host_config>{{"beta"}});
    test_host& beta = network.host("beta");
    ASSERT_TRUE(beta.make_directory("/tmp/catalog"));
    ASSERT_TRUE(beta.write_file("/tmp/catalog/source", "$set 1\n13 Done 100%%\\n\n"));
    process_result made = beta.run(
        {"/usr/bin/gencat", "/tmp/catalog/softhaul.cat", "/tmp/catalog/source"});
    ASSERT_EQ(made.exit_code, 0) << made.err;
    process_result run = beta.run({probe(), "probe", "open", "end", "0"},
                                  {.env = {"NLSPATH=/tmp/catalog/%N"}});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(without_times(beta.read_file(layout::central_log)),
              request_log("probe", {"* Done 100%\n"}));
}
