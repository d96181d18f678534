// The forms of the BEGIN and END lines and of final texts whatever the
// locale and the catalog.

#include <gtest/gtest.h>

#include <regex>

#include "layout.hpp"
#include "log_text.hpp"
#include "test_network.hpp"

using testhost::host_config;
using testhost::test_host;
using testhost::test_network;

namespace {

std::string probe()
{
    return testhost::build_program("runtime-probe");
}

}  // namespace

// BEGIN and END lines keep the ctime form under a locale with other day and
// month names; the locale is built on the host, or the test is skipped.
TEST(CentralLog, TimesAreInTheCtimeFormWhateverTheLocale)
{
    SKIP_UNLESS_ROOT();
    test_network network(std::vector<host_config>{{"beta"}});
    test_host& beta = network.host("beta");
    ASSERT_TRUE(beta.make_directory("/tmp/locales"));
    beta.run({"/usr/bin/localedef", "-i", "fr_FR", "-f", "UTF-8", "/tmp/locales/fr_FR.UTF-8"});
    process_options french{.env = {"LOCPATH=/tmp/locales", "LANG=fr_FR.UTF-8",
                                   "LC_ALL=fr_FR.UTF-8"}};
    process_result day = beta.run({"/bin/date", "-d", "2026-12-05", "+%a"}, french);
    if (day.out != "sam.\n")
        GTEST_SKIP() << "no French locale could be built here: " << day.out << day.err;

    process_result run = beta.run({probe(), "probe", "open", "end", "0"}, french);
    EXPECT_EQ(run.exit_code, 0) << run.err;
    const std::string ctime_form =
        "(Sun|Mon|Tue|Wed|Thu|Fri|Sat) (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) "
        "[ 1-3][0-9] [0-2][0-9]:[0-5][0-9]:[0-6][0-9] [0-9]{4}";
    std::string log = beta.read_file(layout::central_log);
    EXPECT_TRUE(std::regex_match(log, std::regex("=== " + ctime_form + " BEGIN probe\\.\n"
                                                 "\\* Terminating normally\\.\n"
                                                 "=== " + ctime_form + " END probe\\.\n")))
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
    process_result made =
        beta.run({"/usr/bin/gencat", "/tmp/catalog/softhaul.cat", "/tmp/catalog/source"});
    ASSERT_EQ(made.exit_code, 0) << made.err;
    process_result run = beta.run({probe(), "probe", "open", "end", "0"},
                                  {.env = {"NLSPATH=/tmp/catalog/%N"}});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(without_times(beta.read_file(layout::central_log)),
              request_log("probe", {"* Done 100%\n"}));
}
