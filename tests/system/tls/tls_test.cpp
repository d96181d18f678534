// The service through a TLS engine: stunnel on beta in front of a listener
// that only listens on a loopback address, and stunnel on alpha beside the
// client, which names the engine as the host beta.  The certificates are
// made on the hosts for each test; no key leaves its test host's scratch.

#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "background_process.hpp"
#include "host_paths.hpp"
#include "host_programs.hpp"
#include "layout.hpp"
#include "log_text.hpp"
#include "test_network.hpp"
#include "wait_for.hpp"

using lines = std::vector<std::string>;

namespace {

const char backend[] = "127.0.0.2";      // beta's listener, reached only by its engine
const int tls_port = 7443;               // beta's engine
const char good_engine[] = "127.0.0.3";  // alpha's engines, all on the service port
const char wrong_ca_engine[] = "127.0.0.4";
const char no_cert_engine[] = "127.0.0.5";

// alpha (the first host, 127.0.0.11) resolves the names to its own
// engines; they reach beta's engine by its address.
const char alpha_hosts[] =
    "127.0.0.11 alpha\n"
    "127.0.0.3 beta\n"
    "127.0.0.4 beta-wrong-ca\n"
    "127.0.0.5 beta-no-cert\n";

// A client-side engine named name, reaching beta's engine at beta_address.
std::string engine_service(const std::string& name, const std::string& accept,
                           const std::string& beta_address, const std::string& ca, bool with_cert)
{
    std::string text = "[" + name + "]\nclient = yes\naccept = " + accept + ":" +
                       std::to_string(layout::service_port) + "\nconnect = " + beta_address + ":" +
                       std::to_string(tls_port) +
                       "\nverifyChain = yes\ncheckHost = beta\nCAfile = /tmp/tls/" + ca + "\n";
    if (with_cert)
        text += "cert = /tmp/tls/alpha.crt\nkey = /tmp/tls/alpha.key\n";
    return text;
}

}  // namespace

class TlsEngine : public ::testing::Test {
protected:
    void SetUp() override
    {
        SKIP_UNLESS_ROOT();
        for (const char* program : {STUNNEL, OPENSSL})
            if (access(program, X_OK) != 0)
                GTEST_SKIP() << program << " is missing: run scripts/setup";
        testhost::host_config alpha_config{"alpha"};
        alpha_config.hosts_file = alpha_hosts;
        network = std::make_unique<testhost::test_network>(
            std::vector<testhost::host_config>{alpha_config, {"beta"}});
        alpha = &network->host("alpha");
        beta = &network->host("beta");
        ASSERT_TRUE(beta->copy_tree(EXAMPLE_SPOOL, layout::spool_dir));
        make_certificates();
        start_engines();
    }

    // On beta: a CA, beta's certificate and alpha's client certificate,
    // and another CA that signed nothing of this service.  alpha gets
    // both CA certificates and its own key and certificate.
    void make_certificates()
    {
        ASSERT_TRUE(beta->make_directory("/tmp/tls", 0700));
        ASSERT_TRUE(alpha->make_directory("/tmp/tls", 0700));
        make_ca("ca");
        make_ca("other-ca");
        sign("beta", "serverAuth");
        sign("alpha", "clientAuth");
        for (const char* file : {"ca.crt", "other-ca.crt", "alpha.crt", "alpha.key"})
            ASSERT_TRUE(alpha->write_file(std::string("/tmp/tls/") + file,
                                          beta->read_file(std::string("/tmp/tls/") + file), 0600));
    }

    void openssl(const lines& args)
    {
        lines argv = {OPENSSL};
        argv.insert(argv.end(), args.begin(), args.end());
        process_result made = beta->run(argv, {.cwd = "/tmp/tls"});
        ASSERT_EQ(made.exit_code, 0) << made.err;
    }

    void make_ca(const std::string& name)
    {
        openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                 "-keyout", name + ".key", "-out", name + ".crt", "-days", "2", "-subj",
                 "/CN=softhaul test " + name});
    }

    // A certificate for name signed by the CA, with name as its DNS name.
    void sign(const std::string& name, const std::string& usage)
    {
        ASSERT_TRUE(beta->write_file("/tmp/tls/" + name + ".ext",
                                     "subjectAltName = DNS:" + name +
                                         "\nextendedKeyUsage = " + usage + "\n"));
        openssl({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
                 name + ".key", "-out", name + ".csr", "-subj", "/CN=" + name});
        openssl({"x509", "-req", "-in", name + ".csr", "-CA", "ca.crt", "-CAkey", "ca.key",
                 "-CAcreateserial", "-days", "2", "-extfile", name + ".ext", "-out",
                 name + ".crt"});
    }

    void start_engines()
    {
        beta->spawn({host_paths::listener, "-a", backend, "-l", "/tmp/listener.log"});
        ASSERT_TRUE(
            beta->write_file("/tmp/tls/stunnel.conf",
                             "foreground = yes\npid =\n[softhaul]\naccept = " + beta->ipv4() + ":" +
                                 std::to_string(tls_port) + "\nconnect = " + backend + ":" +
                                 std::to_string(layout::service_port) +
                                 "\nlocal = " + beta->ipv4() +
                                 "\ncert = /tmp/tls/beta.crt\nkey = /tmp/tls/beta.key\n"
                                 "verifyChain = yes\nCAfile = /tmp/tls/ca.crt\n"));
        beta_engine = &beta->spawn({STUNNEL, "/tmp/tls/stunnel.conf"});
        ASSERT_TRUE(alpha->write_file(
            "/tmp/tls/stunnel.conf",
            "foreground = yes\npid =\n" +
                engine_service("softhaul", good_engine, beta->ipv4(), "ca.crt", true) +
                engine_service("wrong-ca", wrong_ca_engine, beta->ipv4(), "other-ca.crt", true) +
                engine_service("no-cert", no_cert_engine, beta->ipv4(), "ca.crt", false)));
        alpha_engine = &alpha->spawn({STUNNEL, "/tmp/tls/stunnel.conf"});
        wait_for_listening(*beta, 2);  // the listener and beta's engine
        wait_for_listening(*alpha, 3);
    }

    // Until host has this many listening TCP sockets, without connecting:
    // a probe through an engine would start a server.
    void wait_for_listening(testhost::test_host& host, size_t count)
    {
        auto listening = [&] { return host.run({"/bin/ss", "-Hltn"}).out; };
        auto enough = [&](const std::string& sockets) {
            return count_of(sockets, "LISTEN") >= count;
        };
        ASSERT_TRUE(testhost::wait_until(listening, enough, std::chrono::seconds(30)))
            << "beta's engine: " << beta_engine->err()
            << "\nalpha's engine: " << alpha_engine->err();
    }

    process_result client(const std::string& name, const lines& args)
    {
        return testhost::run_client(*alpha, name, args, {.env = {"NETPATH=tcp"}});
    }

    std::string listener_log() { return beta->read_file("/tmp/listener.log"); }

    std::unique_ptr<testhost::test_network> network;
    testhost::test_host* alpha = nullptr;
    testhost::test_host* beta = nullptr;
    testhost::background_process* beta_engine = nullptr;
    testhost::background_process* alpha_engine = nullptr;
};

TEST_F(TlsEngine, FetchAndListingArriveWholeThroughTheEngines)
{
    process_result fetch = client("parceldup", {"-s", "beta:", "sysbase"});
    EXPECT_EQ(fetch.exit_code, 0) << fetch.err << alpha_engine->err();
    EXPECT_EQ(fetch.err, "");
    process_result local = beta->run({layout::pkgtrans, "-s", layout::spool_dir, "-", "sysbase"});
    ASSERT_EQ(local.exit_code, 0) << local.err;
    ASSERT_FALSE(local.out.empty());
    EXPECT_TRUE(fetch.out == local.out) << "fetched " << fetch.out.size()
                                        << " bytes, pkgtrans -s on beta wrote " << local.out.size();

    process_result listing = client("parcelshow", {"-s", "beta:", "all"});
    EXPECT_EQ(listing.exit_code, 0) << listing.err;
    EXPECT_EQ(listing.out, beta->run({layout::pkginfo, "-d", layout::spool_dir, "all"}).out);

    // Both runs went through beta's engine: the listener saw them come from it.
    auto central_log = [&] { return without_times(beta->read_file(layout::central_log)); };
    auto both_ended = [](const std::string& log) {
        return count_of(log, "* Terminating normally.\n") == 2;
    };
    EXPECT_TRUE(testhost::wait_until(central_log, both_ended));
    EXPECT_EQ(count_of(listener_log(), "connection from " + beta->ipv4()), 2u) << listener_log();
}

// An engine that does not trust beta's certificate, and one with no
// certificate of its own, get no further than the handshake: no server
// is started and the client fails.
TEST_F(TlsEngine, ClientSideThatCannotProveTrustIsRefused)
{
    for (const char* host : {"beta-wrong-ca", "beta-no-cert"}) {
        SCOPED_TRACE(host);
        process_result fetch = client("parceldup", {"-s", std::string(host) + ":", "sysbase"});
        EXPECT_NE(fetch.exit_code, 0);
        EXPECT_EQ(fetch.out, "");
    }
    EXPECT_EQ(count_of(listener_log(), "server pid"), 0u) << listener_log();
    // The engines log a refusal on their own time, after the client has ended.
    EXPECT_TRUE(testhost::wait_for_text([this] { return alpha_engine->err(); },
                                        "certificate verify failed"));
    EXPECT_TRUE(testhost::wait_for_text([this] { return beta_engine->err(); },
                                        "peer did not return a certificate"));
}
