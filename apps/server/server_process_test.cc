// Runs the built tirn-server program (TIRN_SERVER_BINARY) and calls it over 127.0.0.1 through
// Tirn::Http::ClientProvider and the generated stubs. Every wait is bounded.
#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/process_helpers.h"
#include "tests/raw_http.h"
#include "tests/test_tls.h"

namespace {

using namespace ServerApp::Testing;
using namespace std::chrono_literals;

// ---- The program ---------------------------------------------------------------------------

TEST(ServerProgram, HelpAndVersion) {
  TempDir dir;
  auto const help = RunToEnd({"--help"}, dir.path);
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("--key-file"), std::string::npos) << help.out;
  auto const version = RunToEnd({"--version"}, dir.path);
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out.rfind(std::string("tirn-server ") + TIRN_VERSION + "\nlibraries: tirn " +
                                TIRN_VERSION + ", OpenSSL ", 0),
            0u)
      << version.out;
  EXPECT_TRUE(Contains(version.out, ", SQLite 3.")) << version.out;
}

// SIGHUP rereads the tokens and the policy without a restart; a file that does not parse
// changes nothing, and the server keeps serving throughout.
TEST(ServerProgram, SighupReloadsTokensAndPolicy) {
  TempDir dir;
  std::string const tokens = dir.path + "/tokens";
  std::string const policy = dir.path + "/policy";
  std::ofstream(tokens) << "t0ken-alice-5f2c9e81d4b7 alice\n";
  std::ofstream(policy) << "alice *\n";
  auto args = ServeArgs(":memory:");
  args.insert(args.end(), {"--tokens", tokens, "--policy", policy});
  Running server(args, dir.path);
  ASSERT_FALSE(server.url.empty()) << server.line << server.process.Stderr();
  Client alice(server.url, "t0ken-alice-5f2c9e81d4b7");
  Client bob(server.url, "t0ken-bob-83d1a6f04c2e97");
  EXPECT_EQ(alice.Create("a1", "k", "s"), "ok");
  EXPECT_EQ(bob.Create("b1", "k", "s"), "com.ostrel.tirn.std.errors.unauthenticated");

  auto const reload = [&](std::string const& tokenText, std::string const& policyText,
                          char const* said) {
    std::ofstream(tokens) << tokenText;
    std::ofstream(policy) << policyText;
    server.process.Signal(SIGHUP);
    EXPECT_TRUE(server.process.Says(said)) << server.process.Stderr();
  };
  // bob added with reading rights, alice removed.
  reload("t0ken-bob-83d1a6f04c2e97 bob\n", "bob *.list\n", "reloaded the tokens and the policy");
  EXPECT_EQ(alice.Create("a2", "k", "s"), "com.ostrel.tirn.std.errors.unauthenticated");
  EXPECT_EQ(bob.Create("b2", "k", "s"), "com.ostrel.tirn.std.errors.unauthorized");
  EXPECT_EQ(bob.List(), std::vector<std::string>{"a1"});
  // A policy that does not parse: the tables read before stay.
  reload("t0ken-alice-5f2c9e81d4b7 alice\n", "bob\n", "reload refused");
  EXPECT_EQ(bob.List(), std::vector<std::string>{"a1"});
  EXPECT_EQ(alice.Create("a3", "k", "s"), "com.ostrel.tirn.std.errors.unauthenticated");
  EXPECT_EQ(Stop(server.process), 0);
}

// A file the server cannot trust to say what it should (a directory, a device, a FIFO nobody
// writes, one others may write) stops the start with one line naming it, within moments,
// and leaves no new file behind; so does a command-line mistake (the parser's own tests go
// through every one; these show how the program ends).
TEST(ServerProgram, FilesThatCannotBeTrustedStopTheStart) {
  TempDir dir;
  std::string const fifo = dir.path + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::string const writable = dir.path + "/writable";
  std::ofstream(writable) << "t0ken-alice-5f2c9e81d4b7-0123456789abc alice\n";
  ASSERT_EQ(chmod(writable.c_str(), 0666), 0);
  std::string const data = dir.path + "/never-made.db";
  // Each a server on `data` but for the words of its own (a run that takes longer than kWait
  // is killed, and ends with -1).
  std::vector<Refusal> cases = {
      {{"--config", dir.path}, 2, "is a directory"},
      {{"--config", "/dev/zero"}, 2, "is a device"},
      {{"--config", fifo}, 2, "is a FIFO"},
      {{"--tokens", dir.path}, 1, "is a directory"},
      {{"--tokens", "/dev/zero"}, 1, "is a device"},
      {{"--tokens", writable}, 1, "can be written by others"},
      {{"--policy", fifo}, 1, "is a FIFO"},
      {{"--key-file", fifo}, 1, "is a FIFO"},
      {{"--key-file", dir.path + "/missing.key"}, 1, "cannot open the key file"},
      {{"stray"}, 2, "unexpected argument 'stray'"},
      {{"--bogus"}, 2, "tirn-server: unrecognised option '--bogus'"},
      {{"--threads", "0"}, 2, "tirn-server: --threads wants"},
  };
  auto const serve = ServeArgs(data);
  for (auto& c : cases) c.args.insert(c.args.begin(), serve.begin(), serve.end());
  ExpectRefusals(cases, dir.path, [&] {
    EXPECT_FALSE(std::filesystem::exists(data)) << "a refused start left " << data;
    EXPECT_FALSE(std::filesystem::exists(data + ".key")) << "a refused start left its key";
  });
}

// Callers prove themselves with certificates of a CA the server trusts: the certificate's
// common name is the caller the policy sees. No certificate, one of another CA, a revoked one
// and an expired one are each refused in the handshake, with a log line saying why; after a
// reload the new CA is in force.
TEST(ServerProgram, ClientCertificatesNameCallers) {
  TempDir dir;
  test_tls::Files const serverFiles = test_tls::MakeSelfSigned("localhost");
  test_tls::Authority authority("callers CA");
  test_tls::Authority stranger("another CA");
  auto const alice = authority.Issue("alice");
  auto const carol = authority.Issue("carol");
  auto const revoked = authority.Issue("bob");
  auto const expired = authority.Issue("erin", -2 * 24 * 3600, -24 * 3600);
  auto const mallory = stranger.Issue("alice");
  std::string const caFile = dir.path + "/clients-ca.pem";
  std::string const crlFile = dir.path + "/clients.crl";
  std::filesystem::copy_file(authority.certificate(), caFile);
  std::filesystem::copy_file(authority.Revoke({revoked.serial}), crlFile);
  std::ofstream(dir.path + "/policy") << "alice *\ncarol *.list\n";
  auto args = ServeArgs(":memory:");
  args.insert(args.end(), {"--tls-cert", serverFiles.certificate, "--tls-key", serverFiles.key,
                           "--client-ca", caFile, "--client-crl", crlFile, "--policy",
                           dir.path + "/policy"});
  Running server(args, dir.path);
  ASSERT_FALSE(server.url.empty()) << server.line << server.process.Stderr();
  int made = 0;
  auto const as = [&](test_tls::Authority::Issued const* who) {
    Tirn::Http::ClientOptions options;
    options.caFile = serverFiles.certificate;
    if (who) {
      options.certificateFile = who->certificate;
      options.privateKeyFile = who->key;
    }
    return Client(server.url, options).Create("p-" + std::to_string(++made), "k", "s");
  };
  EXPECT_EQ(as(&alice), "ok");
  EXPECT_EQ(as(&carol), "com.ostrel.tirn.std.errors.unauthorized");  // the policy applies
  struct Refused {
    char const* who;
    test_tls::Authority::Issued const* certificate;
    char const* why;
  } const refused[] = {
      {"no certificate", nullptr, "sent no certificate"},
      {"another CA", &mallory, "does not verify"},
      {"revoked", &revoked, "certificate revoked"},
      {"expired", &expired, "certificate has expired"},
  };
  for (auto const& c : refused) {
    SCOPED_TRACE(c.who);
    EXPECT_NE(as(c.certificate), "ok");
    // The server says why once its side of the handshake has ended.
    EXPECT_TRUE(server.process.Says(c.why)) << server.process.Stderr();
    EXPECT_TRUE(Contains(server.process.Stderr(), "refused: ")) << server.process.Stderr();
  }
  // tirn presents one the same way.
  std::vector<std::string> const tirn = {"--url", server.url, "--ca", serverFiles.certificate};
  auto run = [&](std::vector<std::string> extra) {
    extra.insert(extra.begin(), tirn.begin(), tirn.end());
    extra.insert(extra.end(), {"kms.providers", "list"});
    return RunToEnd(TIRN_CLI_PROGRAM, extra, dir.path);
  };
  EXPECT_EQ(run({"--cert", alice.certificate, "--key", alice.key}).status, 0);
  EXPECT_EQ(run({"--cert", mallory.certificate, "--key", mallory.key}).status, 3);

  // A new CA (and its CRL) after SIGHUP: its callers are in, the old CA's are out.
  test_tls::Authority next("next callers CA");
  auto const dave = next.Issue("alice");
  std::filesystem::copy_file(next.certificate(), caFile,
                             std::filesystem::copy_options::overwrite_existing);
  std::filesystem::copy_file(next.Revoke({}), crlFile,
                             std::filesystem::copy_options::overwrite_existing);
  server.process.Signal(SIGHUP);
  EXPECT_TRUE(server.process.Says("reloaded the TLS")) << server.process.Stderr();
  EXPECT_EQ(as(&dave), "ok");
  EXPECT_NE(as(&alice), "ok");
  EXPECT_EQ(Stop(server.process), 0);
  test_tls::Remove(serverFiles);
}

// SIGTERM (or SIGINT) drains: /readyz answers 503 at once while calls are still served for
// the drain delay, the metrics and the log say so, then the server stops and exits 0. A
// second signal while it drains stops it at once.
TEST(ServerProgram, SigtermDrainsBeforeItStops) {
  TempDir dir;
  auto args = ServeArgs(":memory:");
  args.back() = "1";  // --drain-delay 1
  Running server(args, dir.path);
  ASSERT_FALSE(server.url.empty()) << server.line << server.process.Stderr();
  std::string const port = PortOf(server.url);
  EXPECT_EQ(Get(port, "/readyz").status, 200);
  Client client(server.url);
  std::string const secret = "kdk-never-printed-5150";
  EXPECT_EQ(client.Create("before", "k", secret), "ok");
  auto const signalled = std::chrono::steady_clock::now();
  server.process.Signal(SIGTERM);
  Fetched ready;
  for (int i = 0; i < 100 && ready.status != 503; ++i) {
    ready = Get(port, "/readyz");
    if (ready.status != 503) std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(ready.status, 503);
  EXPECT_TRUE(Contains(ready.body, "draining")) << ready.body;
  EXPECT_TRUE(Contains(Get(port, "/metrics").body, "tirn_draining 1"));
  EXPECT_EQ(client.Create("while-draining", "k", "s"), "ok");  // still served
  EXPECT_EQ(server.process.Wait(), 0);
  auto const took = std::chrono::steady_clock::now() - signalled;
  EXPECT_GE(took, 900ms);
  EXPECT_LT(took, 10s);
  std::string const log = server.process.Stderr();
  EXPECT_TRUE(Contains(log, "draining on SIGTERM")) << log;
  EXPECT_TRUE(Contains(log, "drained")) << log;
  // Each call has its access line, naming the anonymous caller and not the secret.
  EXPECT_TRUE(Contains(log, "access 127.0.0.1:")) << log;
  EXPECT_TRUE(Contains(log, "kms.providers.create")) << log;
  EXPECT_TRUE(Contains(log, "anonymous")) << log;
  EXPECT_FALSE(Contains(log, secret)) << log;

  // A long drain, begun by SIGINT, cut short by a second signal.
  args.back() = "60";
  Running patient(args, dir.path);
  ASSERT_FALSE(patient.url.empty()) << patient.line << patient.process.Stderr();
  auto const again = std::chrono::steady_clock::now();
  patient.process.Signal(SIGINT);
  EXPECT_TRUE(patient.process.Says("draining on SIGINT")) << patient.process.Stderr();
  patient.process.Signal(SIGTERM);
  EXPECT_EQ(patient.process.Wait(), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - again, 10s);
  EXPECT_TRUE(Contains(patient.process.Stderr(), "a second signal")) << patient.process.Stderr();
}

// A restart of the one SQLite instance, while a writer with a long time limit calls it: every
// call succeeds, those made while it was away once it is back, and none is done twice.
TEST(ServerProgram, AWriterWithALongTimeLimitRidesThroughARestart) {
  TempDir dir;
  std::string const data = dir.path + "/records.db";
  auto server = std::make_unique<Running>(ServeArgs(data), dir.path);
  ASSERT_FALSE(server->url.empty()) << server->line << server->process.Stderr();
  std::string const url = server->url;
  std::atomic<bool> stop{false};
  std::vector<std::string> outcomes;
  std::thread writer([&] {
    Client client(url);
    for (int i = 0; !stop; ++i) {
      outcomes.push_back(client.Create("p" + std::to_string(i), "k", "s"));
    }
  });
  std::this_thread::sleep_for(200ms);
  server->process.Signal(SIGTERM);
  EXPECT_EQ(server->process.Wait(), 0);
  std::this_thread::sleep_for(500ms);  // away for a while: the writer's calls wait
  auto args = ServeArgs(data);
  args[1] = "127.0.0.1:" + PortOf(url);
  server = std::make_unique<Running>(args, dir.path);
  ASSERT_EQ(server->url, url) << server->line << server->process.Stderr();
  std::this_thread::sleep_for(200ms);
  stop = true;
  writer.join();
  std::string failures;
  for (auto const& outcome : outcomes) failures += outcome == "ok" ? "" : outcome + "; ";
  EXPECT_EQ(failures, "") << "of " << outcomes.size() << " calls";
  EXPECT_EQ(Client(url).List().size(), outcomes.size());
}

// `check` reads what a start would read and says every problem with its file and line, starts
// nothing and makes no file; its status says whether a server would start.
TEST(ServerProgram, CheckSaysEveryProblemAndStartsNothing) {
  TempDir dir;
  std::string const tokens = dir.path + "/tokens";
  std::string const policy = dir.path + "/policy";
  std::string const data = dir.path + "/records.db";
  auto const write = [](std::string const& path, std::string const& text) {
    std::ofstream(path) << text;
    ::chmod(path.c_str(), 0600);
  };
  struct Case {
    char const* name;
    char const* tokenText;
    char const* policyText;
    int status;
    std::vector<std::string> said;
  } const cases[] = {
      {"all well", "t0ken-alice-5f2c9e81d4b7 alice\n", "alice *\n", 0,
       {"0 problems", "a server would start", "a start makes it"}},
      {"a weak token and a rule for nothing", "short alice\n", "alice kms.provider.*\n", 1,
       {"/tokens:1: a token must be at least 22 characters", "1 problem",
        "a server would not start"}},
      {"a rule for nothing", "t0ken-alice-5f2c9e81d4b7 alice\n", "alice kms.provider.*\n", 0,
       {"/policy:1: the rule 'alice kms.provider.*' matches no operation", "2 warnings"}},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    write(tokens, c.tokenText);
    write(policy, c.policyText);
    auto args = ServeArgs(data);
    args.insert(args.begin(), "check");
    args.insert(args.end(), {"--tokens", tokens, "--policy", policy});
    auto const run = RunToEnd(args, dir.path);
    EXPECT_EQ(run.status, c.status) << run.out << run.err;
    for (auto const& part : c.said) EXPECT_TRUE(Contains(run.out, part)) << run.out;
    EXPECT_FALSE(std::filesystem::exists(data)) << "check made the data file";
    EXPECT_FALSE(std::filesystem::exists(data + ".key")) << "check made a key file";
  }
  // Records without their key, and a TLS key that is not there.
  write(data, "records");
  auto args = ServeArgs(data);
  args.insert(args.begin(), "check");
  args.insert(args.end(), {"--tls-cert", tokens, "--tls-key", dir.path + "/none.key"});
  auto const run = RunToEnd(args, dir.path);
  EXPECT_EQ(run.status, 1) << run.out;
  EXPECT_TRUE(Contains(run.out, "does not exist, but the records do")) << run.out;
  EXPECT_TRUE(Contains(run.out, "problem: ")) << run.out;
  EXPECT_TRUE(Contains(run.out, "2 problems")) << run.out;
}

// The lock belongs to the data file, not to the name it was given: a second server on the
// same name, or on a symbolic or a hard link to the file, is refused.
TEST(ServerProgram, OneDataFileHasOneServerWhateverItsName) {
  TempDir dir;
  std::string const data = dir.path + "/records.db";
  Running first(ServeArgs(data), dir.path);
  ASSERT_FALSE(first.url.empty()) << first.line << first.process.Stderr();
  std::filesystem::create_symlink(data, dir.path + "/symbolic.db");
  std::filesystem::create_hard_link(data, dir.path + "/hard.db");
  // The key named, so that nothing but the lock can stop the second server.
  std::vector<Refusal> seconds;
  for (char const* name : {"/records.db", "/symbolic.db", "/hard.db"}) {
    seconds.push_back({ServeWithKey(dir.path + name, data + ".key"), 1, "already running"});
  }
  ExpectRefusals(seconds, dir.path);
  Client client(first.url);
  EXPECT_EQ(client.Create("still-served", "k", "s"), "ok");
}

// A key file its group or others may read gives the sealed secrets away: the server does not
// start with one. A token file like that is said on stderr, and the server starts.
TEST(ServerProgram, KeyAndTokenFilesOthersMayRead) {
  TempDir dir;
  std::string const data = dir.path + "/records.db";
  std::string const key = data + ".key";
  std::string const tokens = dir.path + "/tokens";
  ASSERT_FALSE(Running(ServeArgs(data), dir.path).url.empty());  // makes the key file
  std::ofstream(tokens) << "t0ken-alice-5f2c9e81d4b7 alice\n";
  ASSERT_EQ(chmod(tokens.c_str(), 0600), 0);
  struct Case {
    std::string file;
    mode_t mode;
    char const* said;  // part of stderr before the file's name; none: no complaint
    bool starts;
  } const cases[] = {
      {key, 0644, "cannot start: the key file ", false},
      {key, 0640, "cannot start: the key file ", false},
      {key, 0604, "cannot start: the key file ", false},
      {key, 0400, nullptr, true},
      {tokens, 0644, "warning: the token file ", true},
      {tokens, 0600, nullptr, true},
  };
  for (auto const& c : cases) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(c.mode));
    SCOPED_TRACE(c.file + " mode " + mode);
    ASSERT_EQ(chmod(c.file.c_str(), c.mode), 0);
    auto args = ServeArgs(data);
    args.insert(args.end(), {"--tokens", tokens});
    Running server(args, dir.path);
    EXPECT_EQ(!server.url.empty(), c.starts) << server.process.Stderr();
    server.process.Signal(SIGTERM);
    EXPECT_EQ(server.process.Wait(), c.starts ? 0 : 1);
    std::string const log = server.process.Stderr();
    EXPECT_EQ(log.find("chmod 600 " + c.file) != std::string::npos, c.said != nullptr) << log;
    if (c.said) {
      EXPECT_NE(log.find(c.said + c.file + " can be read by"), std::string::npos) << log;
    }
    EXPECT_EQ(log.find("t0ken-alice-5f2c9e81d4b7"), std::string::npos) << log;
    ASSERT_EQ(chmod(c.file.c_str(), 0600), 0);
  }
}

// `hash-token` prints the token file's line for a token read from standard input, which holds
// its digest and not the token; that line lets the token in, and no other caller.
TEST(ServerProgram, HashedTokensDecideWhoCalls) {
  TempDir dir;
  TestSupport::Finished const hashed =
      TestSupport::Run({TIRN_SERVER_BINARY, "hash-token", "alice"}, "t0ken-alice-5f2c9e81d4b7\n");
  EXPECT_EQ(hashed.status, 0) << hashed.err;
  EXPECT_EQ(hashed.out.rfind("sha256:", 0), 0u) << hashed.out;
  EXPECT_FALSE(Contains(hashed.out, "t0ken-alice-5f2c9e81d4b7")) << hashed.out;
  std::ofstream(dir.path + "/tokens") << "# callers\n" << hashed.out;
  auto args = ServeArgs(":memory:");
  args.insert(args.end(), {"--tokens", dir.path + "/tokens", "--log-format", "json"});
  Running server(args, dir.path);
  ASSERT_FALSE(server.url.empty()) << server.line << server.process.Stderr();
  // The clients stay until the server has stopped: a connection closed at once may take its
  // answer's access-log line with it.
  Client stranger(server.url);
  Client alice(server.url, "t0ken-alice-5f2c9e81d4b7");
  EXPECT_EQ(stranger.Create("p", "k", "s"), "com.ostrel.tirn.std.errors.unauthenticated");
  EXPECT_EQ(alice.Create("p", "k", "s"), "ok");
  EXPECT_EQ(Stop(server.process), 0);
  std::string const log = server.process.Stderr();
  EXPECT_NE(log.find(R"("kind":"access")"), std::string::npos) << log;
  EXPECT_NE(log.find(R"("status":401)"), std::string::npos) << log;
  EXPECT_EQ(log.find("t0ken-alice-5f2c9e81d4b7"), std::string::npos) << log;
  EXPECT_EQ(log.find("anonymous"), std::string::npos) << log;
}

// The program's answers as raw HTTP, by its records (SQLite), its token file and its policy:
// an output of each service, plain and streamed, and each error a caller can meet. (With
// TIRN_RECORD_ANSWERS set, openapi.answers.server records them for the OpenAPI document's
// check.)
TEST(ServerProgram, RawRequestsAreAnsweredWithTheirStatusAndError) {
  TempDir dir;
  std::ofstream(dir.path + "/tokens") << "t0ken-alice-5f2c9e81d4b7 alice\nt0ken-bob-83d1a6f04c2e97 bob\n";
  std::ofstream(dir.path + "/policy") << "alice *\nbob *.list\n";
  auto args = ServeArgs(dir.path + "/records.db");
  args.insert(args.end(), {"--tokens", dir.path + "/tokens", "--policy", dir.path + "/policy"});
  Running server(args, dir.path);
  ASSERT_FALSE(server.url.empty()) << server.line << server.process.Stderr();
  auto const port = static_cast<unsigned short>(std::stoi(PortOf(server.url)));
  std::string const alice = "Authorization: Bearer t0ken-alice-5f2c9e81d4b7\r\n";
  std::string const streamed = alice + "Accept: application/x-ndjson\r\n";
  auto const call = [](std::string const& operation, std::string const& body,
                       std::string const& extra) {
    return raw_http::Post("/v1/com.ostrel.nox.trusted_infrastructure." + operation, body,
                          "application/json", extra);
  };
  std::string const native = R"({"spec": {"provider": "vault", "native_spec":
                                  {"key_id": "k1", "key_derivation_key": "kdk-5150"}}})";
  std::string const keyServer = R"({"spec": {"address": {"hostname": "kms.example"},
                                     "trusted_CA": {"cert_chain": ["root"]}, "group": "g"}})";
  struct Row {
    char const* label;
    std::string request;
    int status;
    char const* says;  // what the body holds
  } const rows[] = {
      {"create with a secret", call("kms.providers/create", native, alice), 200, "null"},
      {"create again", call("kms.providers/create", native, alice), 409, "already_exists"},
      {"get", call("kms.providers/get", R"({"provider": "vault"})", alice), 200, "\"k1\""},
      {"get, missing, German",
       call("kms.providers/get", R"({"provider": "nope"})", alice + "Accept-Language: de\r\n"),
       404, "existiert nicht"},
      {"list, streamed, an unknown type name",
       call("kms.providers/list", R"({"filter_spec": {"types": ["QUANTUM"]}})", streamed), 200,
       "{\"output\":[]}"},
      {"key server create", call("kms.services/create", keyServer, alice), 200, "key-server-"},
      {"key server list, streamed", call("kms.services/list", "{}", streamed), 200,
       "kms.example"},
      {"attestation create", call("attestation.services/create", keyServer, alice), 200,
       "attestation-service-"},
      {"reports, streamed", call("attestation.reports/list", "{}", streamed), 200, "REPORTING_JWT"},
      {"a caller the policy refuses",
       call("kms.services/delete", R"({"service": "key-server-1"})",
            "Authorization: Bearer t0ken-bob-83d1a6f04c2e97\r\n"),
       403, "unauthorized"},
      {"a wrong token", call("kms.providers/list", "{}", "Authorization: Bearer nope\r\n"), 401,
       "unauthenticated"},
      {"not JSON", call("kms.services/get", "{", alice), 400, "invalid_argument"},
      {"unknown operation", call("kms.services/rename", "{}", alice), 404, "operation_not_found"},
  };
  for (auto const& row : rows) {
    SCOPED_TRACE(row.label);
    raw_http::Answer const answer = raw_http::Send(port, row.request);
    bool whole = false;
    std::string const body = raw_http::Payload(answer, whole);
    EXPECT_EQ(answer.status, row.status) << body;
    EXPECT_TRUE(whole && Contains(body, row.says)) << body;
    EXPECT_FALSE(Contains(body, "kdk-5150")) << body;
  }
  EXPECT_EQ(Stop(server.process), 0);
}

// ---- Durability ----------------------------------------------------------------------------

// Under a file-size limit (ulimit -f) the write that would pass it fails like a write to a
// full disk: its call answers internal_server_error, and the server keeps serving what it
// kept.
TEST(ServerProgram, AFileSizeLimitFailsTheWriteNotTheServer) {
  TempDir dir;
  std::string const data = dir.path + "/records.db";
  Running server(ServeArgs(data), dir.path, 256 * 1024);
  ASSERT_FALSE(server.url.empty()) << server.line << server.process.Stderr();
  Client client(server.url);
  std::string const bulky(16 * 1024, 'k');
  std::string outcome = "ok";
  int created = 0;
  while (created < 100 && outcome == "ok") {
    outcome = client.Create("p" + std::to_string(created), bulky + std::to_string(created), "s");
    if (outcome == "ok") ++created;
  }
  EXPECT_EQ(outcome, "com.ostrel.tirn.std.errors.internal_server_error");
  ASSERT_GT(created, 0);
  EXPECT_EQ(client.List().size(), static_cast<std::size_t>(created));
  std::string const first = client.KeyIdOf("p0");
  EXPECT_TRUE(first == bulky + "0") << first.substr(0, 80);
  EXPECT_EQ(Stop(server.process), 0);
}

// Several clients create and update providers while the server is killed with SIGKILL at a
// random moment; after a restart every acknowledged write must be there, whole. A write in
// flight at the kill may or may not be. TIRN_DURABILITY_SEED replays a run.
TEST(ServerProgram, AcknowledgedWritesSurviveAKill) {
  TempDir dir;
  std::string const data = dir.path + "/records.db";
  unsigned seed = std::random_device{}();
  if (char const* given = std::getenv("TIRN_DURABILITY_SEED")) seed = static_cast<unsigned>(std::strtoul(given, nullptr, 10));
  std::mt19937 random(seed);

  // What each client knows of a provider: the key id last acknowledged (empty while its
  // creation is unacknowledged) and the one it was writing when the server went away.
  struct Known {
    std::string acknowledged;
    std::string inFlight;
  };
  constexpr int kClients = 4;
  constexpr int kCallsEach = 300;
  // The moment of the kill, as a count of acknowledged writes, so that it falls inside the
  // stream however fast the build is.
  int const killAt = std::uniform_int_distribution<int>(10, kClients * kCallsEach * 3 / 4)(random);
  std::cout << "durability: seed " << seed << " (TIRN_DURABILITY_SEED), kill after " << killAt
            << " acknowledged writes" << std::endl;
  std::vector<std::map<std::string, Known>> known(kClients);
  std::atomic<bool> stop{false};
  std::atomic<int> acknowledgedWrites{0};
  {
    Running server(ServeArgs(data), dir.path);
    ASSERT_FALSE(server.url.empty()) << server.line << server.process.Stderr();
    std::vector<std::thread> clients;
    auto const deadline = std::chrono::steady_clock::now() + 4s;
    for (int c = 0; c < kClients; ++c) {
      clients.emplace_back([&, c] {
        Client client(server.url);
        auto& mine = known[c];
        for (int i = 0; i < kCallsEach && !stop && std::chrono::steady_clock::now() < deadline; ++i) {
          // Every third call updates the provider this client created last.
          std::string const id = "c" + std::to_string(c) + "-" + std::to_string(i / 3 * 3);
          std::string const keyId = "v" + std::to_string(i);
          Known& record = mine[id];
          record.inFlight = keyId;
          std::string const outcome = i % 3 == 0 ? client.Create(id, keyId, "secret-" + id)
                                                 : client.Update(id, keyId);
          if (outcome != "ok") break;  // the server is gone
          record.acknowledged = keyId;
          record.inFlight.clear();
          ++acknowledgedWrites;
        }
      });
    }
    auto const started = std::chrono::steady_clock::now();
    while (acknowledgedWrites < killAt && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(1ms);
    }
    server.process.Signal(SIGKILL);
    std::cout << "durability: killed at " << acknowledgedWrites << " acknowledged writes, after "
              << std::chrono::duration_cast<std::chrono::milliseconds>(
                     std::chrono::steady_clock::now() - started)
                     .count()
              << " ms" << std::endl;
    stop = true;
    for (auto& client : clients) client.join();
    EXPECT_EQ(server.process.Wait(), 128 + SIGKILL);
  }

  Running restarted(ServeArgs(data), dir.path);
  ASSERT_FALSE(restarted.url.empty()) << restarted.line << restarted.process.Stderr();
  Client client(restarted.url);
  int acknowledged = 0;
  int found = 0;
  for (auto const& mine : known) {
    for (auto const& entry : mine) {
      std::string const keyId = client.KeyIdOf(entry.first);
      bool const isAcknowledged = !entry.second.acknowledged.empty();
      acknowledged += isAcknowledged;
      if (keyId == "!com.ostrel.tirn.std.errors.not_found") {
        EXPECT_FALSE(isAcknowledged) << entry.first << " was acknowledged and is gone";
        continue;
      }
      // Whole and readable (its sealed key opens), with a value that was written to it.
      EXPECT_TRUE(keyId == entry.second.acknowledged || keyId == entry.second.inFlight)
          << entry.first << ": " << keyId << " (acknowledged '" << entry.second.acknowledged
          << "', in flight '" << entry.second.inFlight << "')";
      found += isAcknowledged;
    }
  }
  std::size_t attempted = 0;
  for (auto const& mine : known) attempted += mine.size();
  EXPECT_LE(client.List().size(), attempted) << "records nobody wrote";
  EXPECT_EQ(found, acknowledged);
  std::cout << "durability: " << acknowledgedWrites << " writes acknowledged; records: acknowledged "
            << acknowledged << ", found " << found << std::endl;
  EXPECT_GT(acknowledged, 0) << "the kill came before any write";
}

// ---- Metrics -------------------------------------------------------------------------------

// The samples of a Prometheus text page: "name{labels}" to value.
std::map<std::string, double> Samples(std::string const& page) {
  std::map<std::string, double> samples;
  std::istringstream lines(page);
  std::string line;
  while (std::getline(lines, line)) {
    std::size_t const space = line.rfind(' ');
    if (line.empty() || line[0] == '#' || space == std::string::npos) continue;
    samples[line.substr(0, space)] = std::stod(line.substr(space + 1));
  }
  return samples;
}

// What Prometheus' own checker says of `page`: empty when it accepts it.
std::string PromtoolProblems(std::string const& page, std::string const& dir) {
  std::ofstream(dir + "/page.txt") << page;
  std::string const command =
      "promtool check metrics < " + dir + "/page.txt > " + dir + "/promtool.txt 2>&1";
  int const status = std::system(command.c_str());
  return status == 0 ? std::string() : "promtool failed (" + std::to_string(status) + "): " +
                                           ReadAll(dir + "/promtool.txt");
}

// GET /metrics: a page Prometheus' own checker accepts, whose counts are those of the calls
// the test made, served without a token by default.
TEST(ServerProgram, MetricsCountTheCallsMade) {
  TempDir dir;
  std::ofstream(dir.path + "/tokens") << "t0ken-alice-5f2c9e81d4b7 alice\n";
  auto args = ServeArgs(dir.path + "/records.db");
  args.insert(args.end(), {"--tokens", dir.path + "/tokens"});
  Running server(args, dir.path);
  ASSERT_FALSE(server.url.empty()) << server.line << server.process.Stderr();
  Client alice(server.url, "t0ken-alice-5f2c9e81d4b7");
  Client stranger(server.url);
  for (char const* id : {"p1", "p2", "p3"}) EXPECT_EQ(alice.Create(id, "k", "s"), "ok");
  EXPECT_EQ(alice.Create("p1", "k", "s"), "com.ostrel.tirn.std.errors.already_exists");
  EXPECT_EQ(alice.KeyIdOf("nobody"), "!com.ostrel.tirn.std.errors.not_found");
  EXPECT_EQ(alice.KeyIdOf("p2"), "k");
  EXPECT_TRUE(stranger.List().empty());

  // A call is counted once its answer is written, which its client may see a moment before:
  // scrape until nothing but the scrape itself is in flight.
  Fetched page;
  std::map<std::string, double> samples;
  for (int i = 0; i < 200; ++i) {
    page = Get(PortOf(server.url), "/metrics");
    samples = Samples(page.body);
    if (page.status != 200 || samples["tirn_calls_in_flight"] == 1) break;
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(page.status, 200) << page.body;
  EXPECT_EQ(PromtoolProblems(page.body, dir.path), "");
  std::string const create = R"({operation="kms.providers.create",)";
  std::string const get = R"({operation="kms.providers.get",)";
  std::map<std::string, double> const expected = {
      {"tirn_calls_total" + create + R"(outcome="ok"})", 3},
      {"tirn_calls_total" + create + R"(outcome="com.ostrel.tirn.std.errors.already_exists"})", 1},
      {"tirn_calls_total" + get + R"(outcome="ok"})", 1},
      {"tirn_calls_total" + get + R"(outcome="com.ostrel.tirn.std.errors.not_found"})", 1},
      {R"(tirn_calls_total{operation="kms.providers.list",outcome="com.ostrel.tirn.std.errors.unauthenticated"})", 1},
      {R"(tirn_call_duration_seconds_count{operation="kms.providers.create"})", 4},
      {R"(tirn_store_operations_total{operation="create_provider"})", 4},
      {R"(tirn_store_operations_total{operation="get_provider"})", 2},
      {R"(tirn_store_operations_total{operation="list_providers"})", 0},
      {R"(tirn_store_failures_total{operation="create_provider"})", 0},
      {"tirn_calls_in_flight", 1},  // this scrape
      {R"(tirn_connections_total{event="refused"})", 0},
      {R"(tirn_build_info{version=")" TIRN_VERSION R"("})", 1},
  };
  for (auto const& [name, value] : expected) {
    auto const found = samples.find(name);
    ASSERT_NE(found, samples.end()) << name << " is missing from\n" << page.body;
    EXPECT_EQ(found->second, value) << name;
  }
  // The two clients' and this scrape's; an earlier scrape's may not have closed yet.
  EXPECT_GE(samples["tirn_connections_open"], 3);
  double const started = samples.at("process_start_time_seconds");
  double const now =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  EXPECT_TRUE(started > now - 60 && started <= now) << started;
  EXPECT_EQ(Stop(server.process), 0);
}

// --metrics-listen serves the page on a listener of its own, and nothing else there;
// --metrics-token makes it ask for a token.
TEST(ServerProgram, MetricsOnAListenerOfTheirOwn) {
  TempDir dir;
  std::ofstream(dir.path + "/tokens") << "t0ken-alice-5f2c9e81d4b7 alice\n";
  auto args = ServeArgs(":memory:");
  args.insert(args.end(), {"--tokens", dir.path + "/tokens", "--metrics-listen", "127.0.0.1:0",
                           "--metrics-token"});
  Running server(args, dir.path);
  ASSERT_FALSE(server.url.empty()) << server.line << server.process.Stderr();
  std::string const metricsLine = server.process.FirstLine();
  std::string const prefix = "metrics on http://127.0.0.1:";
  ASSERT_EQ(metricsLine.rfind(prefix, 0), 0u) << metricsLine;
  std::string const metricsPort = metricsLine.substr(prefix.size(), metricsLine.find('/', prefix.size()) - prefix.size());

  // The main listener no longer knows the path (404); the metrics listener serves nothing but
  // the page and the health check.
  EXPECT_EQ(Get(PortOf(server.url), "/metrics", "t0ken-alice-5f2c9e81d4b7").status, 404);
  for (char const* path : {"/v1/operations", "/v1/openapi.json", "/readyz"}) {
    EXPECT_EQ(Get(metricsPort, path, "t0ken-alice-5f2c9e81d4b7").status, 404) << path;
  }
  EXPECT_EQ(Get(metricsPort, "/metrics").status, 401);
  Fetched const page = Get(metricsPort, "/metrics", "t0ken-alice-5f2c9e81d4b7");
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("tirn_calls_total"), std::string::npos) << page.body;
  EXPECT_EQ(Get(metricsPort, "/healthz").status, 200);
  Client onMetrics("http://127.0.0.1:" + metricsPort, "t0ken-alice-5f2c9e81d4b7");
  EXPECT_TRUE(onMetrics.List().empty());  // answered 404: no operation is served there
  EXPECT_EQ(Stop(server.process), 0);
}

}  // namespace
