// Runs the built tirn-server program (TIRN_SERVER_BINARY), sends it secrets on every path that
// answers a request early or fails part-way, then searches the process's heap and anonymous
// writable memory through /proc/<pid>/mem: no byte of a secret may remain once its request is
// done. The secrets are made here and sent over 127.0.0.1; this process's own copies are not
// in the server's memory.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <random>
#include <sstream>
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
void Exchange(unsigned short port, std::string const& bytes, bool waitForClose = true) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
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
    std::istringstream fields(line);
    std::string range, permissions, offset, device, inode, path;
    fields >> range >> permissions >> offset >> device >> inode;
    std::getline(fields, path);
    path.erase(0, path.find_first_not_of(' '));
    if (permissions.size() < 2 || permissions[0] != 'r' || permissions[1] != 'w') continue;
    if (!path.empty() && path != "[heap]") continue;
    unsigned long long begin = std::stoull(range.substr(0, range.find('-')), nullptr, 16);
    unsigned long long const end = std::stoull(range.substr(range.find('-') + 1), nullptr, 16);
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
  {
    std::ofstream out(tokens);
    out << "t0ken-for-alice-9c1e5b7a2d alice\n";
  }
  ::chmod(tokens.c_str(), 0600);
  std::string const outFile = dir.path + "/out";
  std::string const data = dir.path + "/records.db";
  std::vector<std::string> args = {TIRN_SERVER_BINARY, "--listen", "127.0.0.1:0", "--data", data,
                                   "--tokens", tokens, "--drain-delay", "0",
                                   "--read-timeout", "1"};
  TestSupport::ChildOptions options;
  options.out = TestSupport::Stream::ToFile(outFile);
  options.err = TestSupport::Stream::Null();
  TestSupport::ChildProcess server(args, options);
  ASSERT_TRUE(server.started());
  pid_t const pid = server.pid();

  unsigned short port = 0;
  for (int i = 0; i < 500 && port == 0; ++i) {
    std::this_thread::sleep_for(10ms);
    std::string const line = ServerApp::Testing::ReadAll(outFile);
    std::size_t const colon = line.rfind(':');
    if (line.find('\n') != std::string::npos && colon != std::string::npos) {
      port = static_cast<unsigned short>(std::stoi(line.substr(colon + 1)));
    }
  }
  ASSERT_NE(port, 0) << "the server did not start";

  std::mt19937_64 random{std::random_device{}()};
  struct Path {
    char const* label;
    std::string secret;
    std::string bytes;
    bool waitForClose;
  };
  std::vector<Path> paths;
  auto const secret = [&random](char const* label) {
    return "CANARY-" + std::string(label) + "-" + std::to_string(random());
  };
  auto const spec = [](std::string const& kdk) {
    return R"({"spec": {"provider": "p", "native_spec": {"key_id": "k", "key_derivation_key": ")" +
           kdk + "\"}}}";
  };
  std::string const json = "Content-Type: application/json\r\n";
  std::string const alice = "Authorization: Bearer t0ken-for-alice-9c1e5b7a2d\r\n";
  for (char const* label : {"not-found", "method", "media-type", "unauthenticated", "cut-short",
                            "silent", "decoder", "too-large", "framing"}) {
    std::string const s = secret(label);
    std::string const body = spec(s);
    std::string label_(label);
    Path path{label, s, "", true};
    if (label_ == "not-found") path.bytes = Request("POST", "/v1/no.such/op", json + alice, body);
    if (label_ == "method") path.bytes = Request("PUT", kCreate, json + alice, body);
    if (label_ == "media-type") path.bytes = Request("POST", kCreate, "Content-Type: text/plain\r\n" + alice, body);
    if (label_ == "unauthenticated") path.bytes = Request("POST", kCreate, json, body);
    if (label_ == "cut-short") {
      std::string const whole = Request("POST", kCreate, json + alice, body + std::string(500, ' '));
      path.bytes = whole.substr(0, whole.size() - 400);  // the connection closes before the end
      path.waitForClose = false;
    }
    if (label_ == "silent") {
      // Cut short, then silence until the server's read time runs out and it closes.
      std::string const whole = Request("POST", kCreate, json + alice, body + std::string(500, ' '));
      path.bytes = whole.substr(0, whole.size() - 400);
    }
    if (label_ == "decoder") {
      std::string const cut = body.substr(0, body.find(s) + s.size());  // ends inside the secret
      path.bytes = Request("POST", kCreate, json + alice, cut);
    }
    if (label_ == "too-large") {
      std::string const large = spec(s + std::string(2 << 20, 'x'));
      path.bytes = Request("POST", kCreate, json + alice, large);
    }
    if (label_ == "framing") {
      path.bytes = "POST " + std::string(kCreate) + " HTTP/1.1\r\nHost: h\r\n" + json + alice +
                   "Transfer-Encoding: gzip\r\n\r\n" + body;
    }
    paths.push_back(path);
  }
  for (Path const& path : paths) {
    SCOPED_TRACE(path.label);
    Exchange(port, path.bytes, path.waitForClose);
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
