// pkgtrans: translates packages between file-system form and the package
// datastream.  With -s it writes packages from a directory as one
// datastream; without, it unpacks a datastream into a directory, and -p
// keeps the privileged modes that the datastream gives.  Where trusted
// keys are configured, or given with -K, every unpacked package must be
// signed by one of them; a package whose minimum version is pinned must
// carry at least that version.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "diag.hpp"
#include "exit_status.hpp"
#include "layout.hpp"
#include "program_info.hpp"
#include "signature_check.hpp"
#include "stream_unpacker.hpp"
#include "stream_writer.hpp"

namespace {

constexpr char usage_text[] =
    "usage: pkgtrans -s srcdir dest [pkg ...] | "
    "pkgtrans [-p] [-u] [-K public-key]... [-M minimum-versions]... stream destdir [pkg ...]";

constexpr char option_lines[] =
    "  -s             write the packages of srcdir as one datastream to dest (- for standard output)\n"
    "  -p             when unpacking, keep the privileged modes the datastream gives\n"
    "  -K public-key  when unpacking, trust this key (or directory of *.pub keys) too\n"
    "  -u             when unpacking with trusted keys, let unsigned packages through\n"
    "  -M file        when unpacking, also apply the minimum versions this file pins\n";

// A source directory that is itself a package (it holds pkginfo) stands for
// that package in its parent directory; names given with it are its
// neighbours there, such as the members of a set.
void source_as_package(std::string& source, std::vector<std::string>& packages)
{
    std::string dir = source;
    while (dir.size() > 1 && dir.back() == '/')
        dir.pop_back();
    struct stat status {};
    if (stat((dir + "/pkginfo").c_str(), &status) == -1 || !S_ISREG(status.st_mode))
        return;
    size_t slash = dir.find_last_of('/');
    std::string name = slash == std::string::npos ? dir : dir.substr(slash + 1);
    if (name.empty() || name == "." || name == "..")
        return;
    source = slash == std::string::npos ? "." : slash == 0 ? "/" : dir.substr(0, slash);
    packages.insert(packages.begin(), name);
}

int usage(const std::string& problem)
{
    diag(problem + "; " + usage_text);
    return exit_usage;
}

bool load_keys(const std::vector<std::string>& key_paths, bool allow_unsigned,
               signature_policy& policy)
{
    if (!crypto_start()) {
        diag("libsodium cannot start");
        return false;
    }
    std::string error;
    if (!load_policy(layout::trusted_keys_dir, key_paths, allow_unsigned, policy, error)) {
        diag(error + "; no package is unpacked unchecked");
        return false;
    }
    return true;
}

// The configured pins, if any, then those of each file given.
bool load_pins(const std::vector<std::string>& pin_paths, signature_policy& policy)
{
    std::string error;
    bool ok = load_version_pins(layout::minimum_versions, true, policy.pins, error);
    for (std::size_t i = 0; ok && i < pin_paths.size(); ++i)
        ok = load_version_pins(pin_paths[i], false, policy.pins, error);
    if (!ok)
        diag(error + "; no package is unpacked");
    return ok;
}

}  // namespace

int main(int argc, char** argv)
{
    diag_set_program("pkgtrans");
    // A reader that goes away is reported as a write error, not a signal.
    signal(SIGPIPE, SIG_IGN);
    opterr = 0;
    bool to_stream = false;
    bool keep_privileges = false;
    bool allow_unsigned = false;
    std::vector<std::string> key_paths;
    std::vector<std::string> pin_paths;
    int option;
    while ((option = getopt_long(argc, argv, "+:psuK:M:V", standard_options, nullptr)) != -1) {
        if (option == 'V')
            return show_version("pkgtrans");
        if (option == option_help)
            return show_help(usage_text, option_lines);
        if (option == 's')
            to_stream = true;
        else if (option == 'p')
            keep_privileges = true;
        else if (option == 'u')
            allow_unsigned = true;
        else if (option == 'K')
            key_paths.push_back(optarg);
        else if (option == 'M')
            pin_paths.push_back(optarg);
        else if (option == ':')
            return usage(std::string("option -") + static_cast<char>(optopt) + " needs a value");
        else
            return usage("unknown option " + refused_option(argv));
    }
    if (to_stream &&
        (keep_privileges || allow_unsigned || !key_paths.empty() || !pin_paths.empty()))
        return usage("-p, -u, -K and -M apply only to unpacking");
    if (argc - optind < 2)
        return usage("a source and a destination are needed");
    std::string source = argv[optind];
    std::string dest = argv[optind + 1];
    std::vector<std::string> packages(argv + optind + 2, argv + argc);
    if (source.empty() || dest.empty())
        return usage("empty source or destination");
    if (to_stream) {
        source_as_package(source, packages);
        return write_datastream(source, dest, packages);
    }
    signature_policy policy;
    if (!load_keys(key_paths, allow_unsigned, policy) || !load_pins(pin_paths, policy))
        return exit_failure;
    return unpack_datastream(source, dest, packages, keep_privileges, policy);
}
