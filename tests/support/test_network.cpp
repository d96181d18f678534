/*
 * Builds a test network from a list of host configurations. The constructor checks the names, puts
 * the shared hosts' addresses on the loopback of one common namespace and then makes the hosts in
 * list order. A linked host gets a namespace of its own, and its link is laid after the host
 * exists, because the wire daemons are run on that host. A host's index in the list fixes its
 * number, and through it its addresses, device names and /etc/hosts lines. A step that fails
 * throws, so no half-built network is handed out.
 */
#include "test_network.hpp"

#include <sched.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include "layout.hpp"
#include "namespaces.hpp"
#include "process.hpp"

namespace fs = std::filesystem;

namespace testhost {

namespace {

// Host i has the number 10 + i: index 0 gives 10, and the last of the 90 hosts allowed gives 99.
// Numbers thus have two digits and fit as the last part of an IPv4 address.
constexpr int first_host_number = 10;
constexpr size_t max_hosts = 90;

// Every database from the host's own files: a name that /etc/hosts lacks is
// unknown at once, and no lookup goes to a name server or a directory.
constexpr char files_only_nsswitch[] =
    "passwd: files\n"
    "group: files\n"
    "shadow: files\n"
    "gshadow: files\n"
    "hosts: files\n"
    "networks: files\n"
    "protocols: files\n"
    "services: files\n"
    "ethers: files\n"
    "rpc: files\n"
    "netgroup: files\n"
    "aliases: files\n";

[[noreturn]] void fail(const std::string& what)
{
    throw std::runtime_error("test network: " + what);
}

std::string host_number(size_t index)
{
    return std::to_string(first_host_number + static_cast<int>(index));
}

bool is_linked(const host_config& config)
{
    return config.link != network_link::shared;
}

host_address address_of(size_t index)
{
    // The decimal digits are reused as the last IPv6 group, where they are read as hexadecimal.
    // Two hosts still get two addresses, since equal digits would need equal indices.
    std::string number = host_number(index);
    return {"127.0.0." + number, "fd00::" + number};
}

host_address address_of(const std::vector<host_config>& hosts, size_t index)
{
    // The empty IPv4 string marks a linked host, and make_hosts_file writes no IPv4 line for it.
    // Index 1 gives fd01:11::2, the host's end of its own link.
    if (is_linked(hosts[index]))
        return {"", "fd01:" + host_number(index) + "::2"};
    return address_of(index);
}

// Names for the real machine's paths to a namespace the test holds.
std::string held_namespace(int fd)
{
    // The path names this process by pid and not as /proc/self, because the ip command that opens
    // it is another process. The descriptor must stay open until that command has ended.
    return "/proc/" + std::to_string(getpid()) + "/fd/" + std::to_string(fd);
}

bool valid_name(const std::string& name)
{
    // The name is copied into a line of /etc/hosts, where a blank, a tab or a newline would begin
    // another field or line. Hence the narrow set of characters; an empty name is refused too.
    if (name.empty() || name.size() > 63)
        return false;
    // isalnum is undefined for negative values other than EOF, which a char above 127 can be,
    // hence the cast.
    for (char c : name)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '.')
            return false;
    return true;
}

void check_names(const std::vector<host_config>& hosts)
{
    if (hosts.empty() || hosts.size() > max_hosts)
        fail("between 1 and " + std::to_string(max_hosts) + " hosts, not " +
             std::to_string(hosts.size()));
    for (size_t i = 0; i < hosts.size(); ++i) {
        if (!valid_name(hosts[i].name))
            fail("not a host name: \"" + hosts[i].name + "\"");
        // Looks at earlier hosts, so a pair is compared once. A second host of the same name could
        // not be reached through host(), which returns the first match.
        for (size_t j = 0; j < i; ++j)
            if (hosts[j].name == hosts[i].name)
                fail("two hosts named " + hosts[i].name);
    }
}

// The /etc/hosts of the shared hosts, or (for_linked) the one of the
// linked hosts, which reach every other host over IPv6 only.
std::string make_hosts_file(const std::vector<host_config>& hosts, bool for_linked)
{
    std::string text = "127.0.0.1\tlocalhost\n::1\tlocalhost ip6-localhost ip6-loopback\n";
    for (size_t i = 0; i < hosts.size(); ++i) {
        host_address address = address_of(hosts, i);
        // On a linked host 127.0.0.x is its own loopback, so an IPv4 line there would lead back to
        // itself instead of to the host named.
        if (!address.ipv4.empty() && !for_linked)
            text += address.ipv4 + "\t" + hosts[i].name + "\n";
        text += address.ipv6 + "\t" + hosts[i].name + "\n";
    }
    return text;
}

// Runs the ip commands, one a line, in the network namespace net_fd.
void run_ip(int net_fd, const std::string& commands)
{
    process_options options;
    options.input = commands;
    options.timeout = std::chrono::seconds(10);
    // The child joins the namespace, not the test process, which stays in its own network. As
    // setns changes the network namespace alone, the /proc paths in the commands still resolve as
    // they do for the test.
    options.in_child = [net_fd] { return setns(net_fd, CLONE_NEWNET) == 0; };
    process_result result = run_process({"/sbin/ip", "-batch", "-"}, options);
    if (result.exit_code != 0)
        fail("configuring the network with /sbin/ip failed: " + result.err);
}

void configure_loopback(int net_fd, const std::vector<host_config>& hosts)
{
    std::string commands = "link set lo up\n";
    for (size_t i = 0; i < hosts.size(); ++i) {
        if (is_linked(hosts[i]))
            continue;
        host_address address = address_of(i);
        commands += "address add " + address.ipv4 + "/8 dev lo\n";
        commands += "address add " + address.ipv6 + "/128 dev lo nodad\n";
    }
    run_ip(net_fd, commands);
}

// The two ends of a host's link get their addresses; the host routes
// everything over it.
void address_link(int net_fd, const std::string& shared_end, int host_net_fd,
                  const std::string& host_end, size_t index)
{
    // Each link is a /64 of its own: index 1 gives fd01:11::/64 with ::1 on the shared side and
    // ::2 on the host's. With nodad an address is usable at once instead of being tentative while
    // duplicates are looked for.
    std::string prefix = "fd01:" + host_number(index) + "::";
    run_ip(net_fd, "address add " + prefix + "1/64 dev " + shared_end +
                       " nodad\n"
                       "link set " +
                       shared_end + " up\n");
    // The default route comes last in the batch, since its gateway can be reached only once the
    // address is set and the device is up.
    run_ip(host_net_fd, "address add " + prefix + "2/64 dev " + host_end +
                            " nodad\n"
                            "link set " +
                            host_end +
                            " up\n"
                            "route add default via " +
                            prefix + "1\n");
}

void link_by_veth(int net_fd, int host_net_fd, size_t index)
{
    std::string shared_end = "veth" + host_number(index);
    // The peer is created inside the host's namespace, so several hosts can each have an eth0
    // without a clash of names in the shared one.
    run_ip(net_fd, "link add " + shared_end + " type veth peer name eth0 netns " +
                       held_namespace(host_net_fd) + "\n");
    address_link(net_fd, shared_end, host_net_fd, "eth0", index);
}

// Two VDE switches on the host, each with a tap device, and a wirefilter
// between them; the second tap then moves to the shared namespace.  They
// run as daemons in the network's PID namespace and end with it.
void link_by_wire(int net_fd, int host_net_fd, const test_host& host, size_t index,
                  const std::vector<std::string>& wire_options)
{
    std::string shared_end = "wire" + host_number(index);
    std::vector<std::vector<std::string>> commands = {
        {"/usr/bin/vde_switch", "--daemon", "--sock", "/tmp/wire-host.ctl", "--tap", "tap0"},
        {"/usr/bin/vde_switch", "--daemon", "--sock", "/tmp/wire-shared.ctl", "--tap", shared_end},
        {"/usr/bin/wirefilter", "--daemon", "-v", "/tmp/wire-host.ctl:/tmp/wire-shared.ctl"},
    };
    // The options belong to wirefilter, which is the last command. It also has to run last, as it
    // joins the sockets that the two switches make.
    commands.back().insert(commands.back().end(), wire_options.begin(), wire_options.end());
    for (const std::vector<std::string>& command : commands) {
        process_result result = host.run(command);
        if (result.exit_code != 0)
            fail(command[0] + " failed on " + host.name() + ": " + result.err);
    }
    // Both taps come into being in the host's namespace, where the switches run. The move has to
    // precede address_link, which looks for this device in the shared namespace.
    run_ip(host_net_fd, "link set " + shared_end + " netns " + held_namespace(net_fd) + "\n");
    address_link(net_fd, shared_end, host_net_fd, "tap0", index);
}

std::vector<std::string> host_env(const network_options& options)
{
    std::vector<std::string> env = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
    if (!options.nlspath.empty())
        env.push_back("NLSPATH=" + options.nlspath);
    // A sanitizer setting is passed on only if the test itself was started with it; otherwise the
    // variable stays unset on the host.
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
        if (const char* value = std::getenv(name))
            env.push_back(std::string(name) + "=" + value);
    return env;
}

bool inside_any(const std::string& path, const std::vector<private_dir>& dirs)
{
    for (const private_dir& dir : dirs)
        if (path_inside(path, dir.path))
            return true;
    return false;
}

host_plan plan_for(const host_config& config, const std::string& hosts_file)
{
    host_plan plan;
    plan.name = config.name;
    plan.dirs = {{"/tmp", 01777, false},
                 {layout::spool_dir, 0755, false},
                 {layout::admin_dir, config.admin_mode, config.admin_read_only}};
    std::string fallback_dir = fs::path(layout::fallback_msg).parent_path().string();
    // The directory is added only when none of the three above already covers it, so it is not set
    // up a second time within one of them.
    if (!inside_any(fallback_dir, plan.dirs))
        plan.dirs.push_back({fallback_dir, 01777, false});
    plan.dirs.insert(plan.dirs.end(), config.private_dirs.begin(), config.private_dirs.end());
    // A configured file replaces the generated text as a whole. A test that gives its own
    // /etc/hosts must therefore name the other hosts itself.
    plan.files = {{"/etc/hosts", config.hosts_file.value_or(hosts_file)},
                  {"/etc/services", config.services_file.value_or(standard_services())},
                  {"/etc/nsswitch.conf", files_only_nsswitch}};
    plan.bound = {{host_paths::bin_dir, host_paths::build_bin_dir},
                  {host_paths::catalog_dir, host_paths::build_catalog_dir}};
    plan.programs = config.programs;
    // Daemons' configurations, /etc/aliases and the like that a test writes.
    plan.overlaid = {"/etc"};
    return plan;
}

}  // namespace

std::string build_program(const std::string& name)
{
    return std::string(host_paths::bin_dir) + "/" + name;
}

std::vector<program_link> standard_programs()
{
    std::vector<program_link> programs = {
        {layout::pkginfo, build_program("pkginfo")},
        {layout::pkgtrans, build_program("pkgtrans")},
        {layout::mailx, build_program("recorder")},
        {layout::server, build_program("softhaul")},
        {host_paths::listener, build_program("softhaul-listener")},
    };
    for (const char* name : {"parcelreq", "parcelshow", "parceldup", "parcelpipe", "parcelsetup"})
        programs.push_back(
            {std::string(host_paths::client_dir) + "/" + name, build_program("parcelreq")});
    return programs;
}

std::string standard_services()
{
    std::string text = read_file("/etc/services");
    // Without this, a last line lacking its newline would run together with the service entry.
    if (!text.empty() && text.back() != '\n')
        text += '\n';
    return text + layout::service_name + "\t" + std::to_string(layout::service_port) + "/tcp\n";
}

test_network::test_network(std::vector<host_config> hosts, const network_options& options)
{
    check_names(hosts);
    if (!pids_.valid())
        fail(std::string("cannot make a PID namespace: ") + std::strerror(errno));
    net_ = new_network_namespace();
    if (!net_.valid())
        fail(std::string("cannot make a network namespace: ") + std::strerror(errno));
    configure_loopback(net_.get(), hosts);
    // Both texts come from the complete list before the first host is made, so a host can name
    // those made after it.
    hosts_file_ = make_hosts_file(hosts, false);
    std::string linked_hosts_file = make_hosts_file(hosts, true);
    host_runtime runtime{host_env(options), options.run_timeout, pids_.fd()};
    for (size_t i = 0; i < hosts.size(); ++i) {
        if (!is_linked(hosts[i])) {
            hosts_.push_back(std::make_unique<test_host>(net_.get(),
                                                         plan_for(hosts[i], hosts_file_),
                                                         address_of(hosts, i), runtime));
            continue;
        }
        sys::unique_fd own = new_network_namespace();
        if (!own.valid())
            fail(std::string("cannot make a network namespace: ") + std::strerror(errno));
        run_ip(own.get(), "link set lo up\n");
        hosts_.push_back(std::make_unique<test_host>(own.get(),
                                                     plan_for(hosts[i], linked_hosts_file),
                                                     address_of(hosts, i), runtime));
        if (hosts[i].link == network_link::veth)
            link_by_veth(net_.get(), own.get(), i);
        else
            link_by_wire(net_.get(), own.get(), *hosts_.back(), i, hosts[i].wire_options);
        // The namespace is handed over after the link is laid, because the calls above still use
        // own. If one of them throws, own closes the descriptor itself.
        own_nets_.push_back(std::move(own));
    }
}

test_network::~test_network() = default;

test_host& test_network::host(const std::string& name)
{
    for (const std::unique_ptr<test_host>& host : hosts_)
        if (host->name() == name)
            return *host;
    throw std::out_of_range("test network: no host named " + name);
}

}  // namespace testhost
