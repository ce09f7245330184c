// Runs the built tirn-server program (TIRN_SERVER_BINARY), sends it secrets on every path that
// answers a request early or fails part-way, then searches the process's heap and anonymous
// writable memory through /proc/<pid>/mem: no byte of a secret may remain once its request is
// done. The secrets are made here and sent over 127.0.0.1; this process's own copies are not
// in the server's memory.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/child_process.h"
#include "tests/test_files.h"

namespace {

using ServerApp::Testing::TempDir;
using namespace std::chrono_literals;

constexpr char kCreate[] = "/v1/com.ostrel.nox.trusted_infrastructure.kms.providers/create";

// Connects to 127.0.0.1:port, sends `bytes`, and reads until the server closes (bounded).
void Exchange(unsigned short port, std::string const& bytes, bool waitForClose) {
  int const fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in const address{AF_INET, htons(port), {htonl(INADDR_LOOPBACK)}, {}};
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr const*>(&address), sizeof address), 0);
  ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  if (waitForClose) {
    timeval timeout{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    char buffer[4096];
    while (::recv(fd, buffer, sizeof buffer, 0) > 0) {
    }
  }
  ::close(fd);
}

std::string Request(std::string const& method, std::string const& path, std::string const& head,
                    std::string const& body) {
  return method + " " + path + " HTTP/1.1\r\nHost: h\r\nConnection: close\r\n" + head +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Whether `needle` occurs in the process's heap or anonymous writable mappings.
bool InMemory(pid_t pid, std::string const& needle, std::string& where) {
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  int mem = ::open(("/proc/" + std::to_string(pid) + "/mem").c_str(), O_RDONLY);
  if (mem < 0) {
    ADD_FAILURE() << "cannot open the server's memory (the test needs to run as root)";
    return false;
  }
  bool found = false;
  for (std::string line; !found && std::getline(maps, line);) {
    // "begin-end perms offset device inode [path]": readable and writable, heap or anonymous.
    unsigned long long begin = 0, end = 0;
    char permissions[5] = "", path[256] = "";
    std::sscanf(line.c_str(), "%llx-%llx %4s %*s %*s %*s %255s", &begin, &end, permissions, path);
    if (std::string(permissions, 2) != "rw" || (*path && std::string(path) != "[heap]")) continue;
    std::string chunk(1 << 20, '\0');
    std::string carry;
    for (; begin < end && !found; begin += chunk.size()) {
      std::size_t const size = static_cast<std::size_t>(std::min<unsigned long long>(chunk.size(), end - begin));
      ssize_t const read = ::pread(mem, &chunk[0], size, static_cast<off_t>(begin));
      if (read <= 0) break;
      std::string const window = carry + chunk.substr(0, static_cast<std::size_t>(read));
      if (window.find(needle) != std::string::npos) {
        found = true;
        where = line;
      }
      carry = window.substr(window.size() > needle.size() ? window.size() - needle.size() : 0);
    }
  }
  ::close(mem);
  return found;
}

TEST(ServerMemory, SecretsAreWipedOnEveryPath) {
  TempDir dir;
  std::string const tokens = dir.path + "/tokens";
  std::ofstream(tokens) << "t0ken-for-alice-9c1e5b7a2d alice\n";
  ::chmod(tokens.c_str(), 0600);
  std::string const data = dir.path + "/records.db";
  std::vector<std::string> args = {TIRN_SERVER_BINARY, "--listen", "127.0.0.1:0", "--data", data,
                                   "--tokens", tokens, "--drain-delay", "0",
                                   "--read-timeout", "1"};
  TestSupport::ChildOptions options;
  options.out = TestSupport::Stream::Pipe();
  options.err = TestSupport::Stream::Null();
  TestSupport::ChildProcess server(args, options);
  pid_t const pid = server.pid();
  // "listening on http://127.0.0.1:PORT"
  std::string const line = server.ReadLine(10s);
  ASSERT_EQ(line.rfind("listening on http://127.0.0.1:", 0), 0u) << line;
  auto const port = static_cast<unsigned short>(std::stoi(line.substr(line.rfind(':') + 1)));

  auto const spec = [](std::string const& kdk) {
    return R"({"spec": {"provider": "p", "native_spec": {"key_id": "k", "key_derivation_key": ")" +
           kdk + "\"}}}";
  };
  std::string const json = "Content-Type: application/json\r\n";
  std::string const alice = "Authorization: Bearer t0ken-for-alice-9c1e5b7a2d\r\n";
  // A request of `head` and `body` to the create operation, with a content length.
  auto const create = [&](std::string const& head, std::string const& body) {
    return Request("POST", kCreate, head, body);
  };
  // The request, cut short: the connection ends (or falls silent) before the body does.
  auto const cut = [&](std::string const& s) {
    std::string const whole = create(json + alice, spec(s) + std::string(500, ' '));
    return whole.substr(0, whole.size() - 400);
  };
  struct Path {
    char const* label;
    std::function<std::string(std::string const& secret)> bytes;
    bool waitForClose = true;
    std::string secret{};  // made below
  };
  std::vector<Path> paths = {
      {"not-found",
       [&](auto& s) { return Request("POST", "/v1/no.such/op", json + alice, spec(s)); }},
      {"method", [&](auto& s) { return Request("PUT", kCreate, json + alice, spec(s)); }},
      {"media-type",
       [&](auto& s) { return create("Content-Type: text/plain\r\n" + alice, spec(s)); }},
      {"unauthenticated", [&](auto& s) { return create(json, spec(s)); }},
      {"cut-short", cut, false},
      {"silent", cut},  // then silence until the server's read time runs out and it closes
      {"decoder",  // the body ends inside the secret
       [&](auto& s) {
         return create(json + alice, spec(s).substr(0, spec(s).find(s) + s.size()));
       }},
      {"too-large",
       [&](auto& s) { return create(json + alice, spec(s + std::string(2 << 20, 'x'))); }},
      {"framing",
       [&](auto& s) {
         return "POST " + std::string(kCreate) + " HTTP/1.1\r\nHost: h\r\n" + json + alice +
                "Transfer-Encoding: gzip\r\n\r\n" + spec(s);
       }},
  };
  std::mt19937_64 random{std::random_device{}()};
  for (Path& path : paths) {
    SCOPED_TRACE(path.label);
    path.secret = "CANARY-" + std::string(path.label) + "-" + std::to_string(random());
    Exchange(port, path.bytes(path.secret), path.waitForClose);
  }
  std::this_thread::sleep_for(300ms);  // connections closed on the server's side too
  for (Path const& path : paths) {
    std::string where;
    EXPECT_FALSE(InMemory(pid, path.secret, where)) << path.label << " left its secret at " << where;
  }
  server.Signal(SIGTERM);
  EXPECT_EQ(server.Wait(10s), 0);
}

}  // namespace
