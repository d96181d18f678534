// The shell blocks of README.md and deploy/README.md, read from the pages at
// test time and typed line by line on test hosts, each line as its own
// command (bash -o pipefail -c LINE, in one working directory per host), as
// a user would type them; every line must succeed.
//
// Every code block of those pages has a marker on the last non-blank line
// before it, an HTML comment that the rendered page does not show:
//
//     <!-- doc-test: server -->    typed on the host that serves (beta)
//     <!-- doc-test: client -->    typed on another host (alpha), where the
//                                  server is known as beta
//     <!-- doc-test: package -->   needs the Debian package installed: skipped
//     <!-- doc-test: checkout -->  needs the source checkout and its build
//                                  tools: skipped
//     <!-- doc-test: text -->      not commands (a listing, a layout)
//
// Blocks run in the order of the page, so a later block finds what an
// earlier one made.  Beta runs the listener with its server before the
// first block; both hosts start with empty spools.  A block without a
// marker fails the test; skipped blocks are named on standard output.

#include <gtest/gtest.h>

#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "doc_blocks.hpp"
#include "host_programs.hpp"
#include "layout.hpp"
#include "process.hpp"
#include "test_network.hpp"
#include "wait_for.hpp"

namespace {

const std::string work_dir = "/tmp/doc-test";

// Markers that are not run, and why.
std::string skip_reason(const std::string& kind)
{
    if (kind == "package")
        return "needs the Debian package";
    if (kind == "checkout")
        return "needs the source checkout and its build tools";
    if (kind == "text")
        return "not commands";
    return "";
}

TEST(DocBlocks, MarkersContinuationsAndCommentsAreRead)
{
    const std::string page =
        "# Title\n"
        "\n"
        "<!-- doc-test: server -->\n"
        "\n"
        "    mkdir -p /tmp/a     # a comment after the command stays\n"
        "    # a comment line is no command\n"
        "\n"
        "    pkgmake -p x \\\n"
        "      -n y /tmp/a\n"
        "Text right after the block.\n"
        "\n"
        "    unmarked\n"
        "\n"
        "<!--doc-test:client-->\n"
        "```sh\n"
        "parcelshow -s beta: all\n"
        "```\n"
        "  - a list item\n"
        "    whose continuation is no block\n";
    std::vector<doc_block> blocks = read_doc_blocks(page);
    ASSERT_EQ(blocks.size(), 3u);
    EXPECT_EQ(blocks[0].line, 5);
    EXPECT_EQ(blocks[0].kind, "server");
    EXPECT_EQ(blocks[0].commands,
              (std::vector<std::string>{"mkdir -p /tmp/a     # a comment after the command stays",
                                        "pkgmake -p x   -n y /tmp/a"}));
    EXPECT_EQ(blocks[1].line, 12);
    EXPECT_EQ(blocks[1].kind, "");
    EXPECT_EQ(blocks[1].commands, std::vector<std::string>{"unmarked"});
    EXPECT_EQ(blocks[2].line, 16);
    EXPECT_EQ(blocks[2].kind, "client");
    EXPECT_EQ(blocks[2].commands, std::vector<std::string>{"parcelshow -s beta: all"});
}

class Docs : public ::testing::Test {
protected:
    void SetUp() override
    {
        SKIP_UNLESS_ROOT();
        testhost::host_config client_host{"alpha"};
        testhost::host_config server_host{"beta"};
        for (testhost::host_config* config : {&client_host, &server_host}) {
            config->programs.push_back({PKGMAKE_PATH, testhost::build_program("pkgmake")});
            config->programs.push_back({PKGSIGN_PATH, testhost::build_program("pkgsign")});
        }
        network = std::make_unique<testhost::test_network>(
            std::vector<testhost::host_config>{client_host, server_host});
        testhost::test_host& beta = network->host("beta");
        ASSERT_TRUE(testhost::start_listener(beta, {.address = beta.ipv4()}).listening);
        for (const char* name : {"alpha", "beta"})
            ASSERT_TRUE(network->host(name).make_directory(work_dir));
    }

    // Types the page's blocks; a block stops at its first failing line.
    void type_page(const std::string& name)
    {
        std::string page = read_file(std::string(SOURCE_DIR) + "/" + name);
        ASSERT_FALSE(page.empty()) << name;
        int typed = 0;
        for (const doc_block& block : read_doc_blocks(page)) {
            std::string where = name + ":" + std::to_string(block.line);
            std::string reason = skip_reason(block.kind);
            if (!reason.empty()) {
                if (block.kind != "text")
                    std::cout << "skipped " << where << " (" << reason
                              << "): " << block.commands.front() << "\n";
                continue;
            }
            if (block.kind != "server" && block.kind != "client") {
                ADD_FAILURE() << where << ": a code block without a known doc-test marker ("
                              << (block.kind.empty() ? "none" : block.kind)
                              << "); see the top of tests/system/docs/docs_test.cpp";
                continue;
            }
            typed += type_block(block, where);
        }
        std::cout << name << ": " << typed << " lines typed\n";
    }

    int type_block(const doc_block& block, const std::string& where)
    {
        testhost::test_host& host = network->host(block.kind == "server" ? "beta" : "alpha");
        process_options in_work_dir;
        in_work_dir.cwd = work_dir;
        int typed = 0;
        for (const std::string& command : block.commands) {
            process_result result = host.run({"/bin/bash", "-o", "pipefail", "-c", command},
                                             in_work_dir);
            ++typed;
            if (result.exit_code != 0) {
                ADD_FAILURE() << where << " on " << block.kind << ": \"" << command
                              << "\" ended with " << result.exit_code << "\n"
                              << result.out << result.err;
                break;
            }
        }
        return typed;
    }

    std::unique_ptr<testhost::test_network> network;
};

TEST_F(Docs, ReadmeBlocksRunAsWritten)
{
    type_page("README.md");
}

TEST_F(Docs, DeployReadmeBlocksRunAsWritten)
{
    type_page("deploy/README.md");
}

}  // namespace
