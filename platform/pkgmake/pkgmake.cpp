// pkgmake: makes a package in file-system form (pkginfo, pkgmap, setinfo
// for a set, the payload under reloc/) from a directory of files and a
// few fields given on the command line.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>

#include "diag.hpp"
#include "exit_status.hpp"
#include "names.hpp"
#include "package_builder.hpp"
#include "package_signature.hpp"
#include "pkginfo_file.hpp"
#include "program_info.hpp"

namespace {

constexpr char usage_text[] =
    "usage: pkgmake -p pkg -n name -c category -v version -a arch [-f KEY=VALUE]... "
    "[-m member]... [-S secret-key] destdir [payload]";

constexpr char option_lines[] =
    "  -p pkg         the package's name, its directory in destdir\n"
    "  -n name        its NAME, one line of text\n"
    "  -c category    its CATEGORY, a comma-separated list\n"
    "  -v version     its VERSION\n"
    "  -a arch        its ARCH\n"
    "  -f KEY=VALUE   a further pkginfo field; may be repeated\n"
    "  -m member      makes a set package with this member; may be repeated\n"
    "  -S secret-key  signs the package with this key (see pkgsign)\n";

// A value is one line of text: no control characters, not empty, and not
// wrapped in double quotes (which a reader would take off).
bool valid_value(const std::string& value)
{
    // The length test lets a lone double quote through, while two quotes with nothing between them
    // are refused, as is "abc" written with its quotes. An opening quote without a closing one
    // passes.
    if (value.empty() || (value.size() >= 2 && value.front() == '"' && value.back() == '"'))
        return false;
    // The cast matters where plain char is signed: a byte of 0x80 or more, as in UTF-8 text, would
    // otherwise compare as negative, fall below 0x20 and be refused. Tab and newline are below
    // 0x20 and do not pass.
    return std::none_of(value.begin(), value.end(), [](char c) {
        auto byte = static_cast<unsigned char>(c);
        return byte < 0x20 || byte == 0x7f;
    });
}

bool valid_key(const std::string& key)
{
    if (key.empty() || !(key[0] >= 'A' && key[0] <= 'Z'))
        return false;
    for (char c : key) {
        if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'))
            return false;
    }
    // The required fields have options of their own, so -f may not set them as well; otherwise one
    // key could end up with two values.
    return std::find(std::begin(required_fields), std::end(required_fields), key) ==
           std::end(required_fields);
}

bool valid_categories(const std::string& list)
{
    for (const std::string& category : split_list(list)) {
        // valid_value accepts blanks, since a NAME may contain them, so a category needs the extra
        // test. The checks apply to each item of the list, not to the list as a whole.
        if (category.empty() || !valid_value(category) ||
            category.find_first_of(" \t") != std::string::npos)
            return false;
    }
    return true;
}

// Returns an empty string when the field was stored, otherwise the problem, which main prints
// together with the usage text.
std::string add_field(package_fields& fields, const std::string& pair)
{
    // Only the first equals sign divides the pair: A=b=c gives key A and value b=c. With no equals
    // sign the whole text becomes the key and the value is left empty, which valid_value then
    // refuses.
    std::size_t equals = pair.find('=');
    std::string key = pair.substr(0, equals);
    std::string value = equals == std::string::npos ? "" : pair.substr(equals + 1);
    if (!valid_key(key) || !valid_value(value))
        return "-f takes KEY=VALUE, KEY in capitals other than PKG, NAME, CATEGORY, VERSION, ARCH";
    for (const auto& field : fields.extra) {
        if (field.first == key)
            return "field " + key + " is given twice";
    }
    fields.extra.emplace_back(key, value);
    return {};
}

std::string add_member(package_fields& fields, const std::string& member)
{
    if (!valid_package_name(member))
        return "-m takes a package name";
    // A repeated member is dropped silently, unlike a repeated -f key: the second mention adds
    // nothing, whereas a second value for a key would be a conflict.
    if (std::find(fields.members.begin(), fields.members.end(), member) == fields.members.end())
        fields.members.push_back(member);
    return {};
}

// Follows the convention of add_field: an empty result means the option was accepted. A value is
// stored before it is checked, which does no harm because main exits on any problem and never
// builds from these fields.
std::string take_option(package_fields& fields, int option, const std::string& value)
{
    switch (option) {
    case 'p':
        fields.pkg = value;
        return valid_package_name(value) ? "" : "-p takes a package name (letters, digits, +-._)";
    case 'n':
        fields.name = value;
        return valid_value(value) ? "" : "-n takes one line of text";
    case 'c':
        fields.category = value;
        return valid_categories(value) ? "" : "-c takes a comma-separated list of categories";
    case 'v':
        fields.version = value;
        return valid_value(value) ? "" : "-v takes one line of text";
    case 'a':
        fields.arch = value;
        return valid_value(value) ? "" : "-a takes one line of text";
    case 'f':
        return add_field(fields, value);
    case 'm':
        return add_member(fields, value);
    // getopt_long returns a colon for a missing value because of the colon near the start of
    // main's option string; optopt then holds the option's letter.
    case ':':
        return std::string("option -") + static_cast<char>(optopt) + " needs a value";
    default:
        return "unknown option -" + printable(std::string(1, static_cast<char>(optopt)));
    }
}

// Reads the secret key before anything is built, so that a bad key
// leaves nothing behind.
bool load_signer(const std::string& secret_path, package_signer& signer)
{
    std::string error;
    // Has to come before the key is loaded, as libsodium must be initialised before its other
    // functions are used.
    if (!crypto_start()) {
        diag("libsodium cannot start");
        return false;
    }
    if (!load_secret_key(secret_path, signer.key, error)) {
        diag(error);
        return false;
    }
    signer.comment = signature_comment(secret_path);
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    diag_set_program("pkgmake");
    // Turns off getopt's own messages, so that problems are reported once, through diag.
    opterr = 0;
    package_fields fields;
    std::string secret_path;
    int option;
    // The leading plus sign ends option parsing at the first operand, so anything after destdir
    // counts as an operand even if it starts with a dash.
    while ((option = getopt_long(argc, argv, "+:a:c:f:m:n:p:v:S:V", standard_options, nullptr)) !=
           -1) {
        if (option == 'V')
            return show_version("pkgmake");
        if (option == option_help)
            return show_help(usage_text, option_lines);
        // Only the path is kept here, and the last -S wins. The key is read once the whole command
        // line has been accepted.
        if (option == 'S') {
            secret_path = optarg;
            continue;
        }
        // optarg is null when an option comes without a value, and a std::string must not be made
        // from a null pointer.
        std::string problem = option == '?'
                                  ? "unknown option " + refused_option(argv)
                                  : take_option(fields, option, optarg == nullptr ? "" : optarg);
        if (!problem.empty()) {
            diag(problem + "; " + usage_text);
            return exit_usage;
        }
    }
    // An empty field stands for an option that was not given, so no separate flags are needed.
    if (fields.pkg.empty() || fields.name.empty() || fields.category.empty() ||
        fields.version.empty() || fields.arch.empty()) {
        diag(std::string("-p, -n, -c, -v and -a are all needed; ") + usage_text);
        return exit_usage;
    }
    int operands = argc - optind;
    if (operands < 1 || operands > 2) {
        diag(std::string("a destination directory and at most one payload directory; ") +
             usage_text);
        return exit_usage;
    }
    // Checked after the loop because -m may come before -p, when the package's own name is not yet
    // known.
    if (std::find(fields.members.begin(), fields.members.end(), fields.pkg) !=
        fields.members.end()) {
        diag("a set cannot be its own member");
        return exit_usage;
    }
    std::string payload = operands == 2 ? argv[optind + 1] : "";
    package_signer signer;
    if (!secret_path.empty() && !load_signer(secret_path, signer))
        return exit_failure;
    // A null pointer tells make_package to leave out the signature. Otherwise it points at the
    // local signer, which outlives the call.
    const package_signer* signing = secret_path.empty() ? nullptr : &signer;
    return make_package(fields, argv[optind], payload, signing) ? exit_success : exit_failure;
}
