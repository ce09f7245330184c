// Calls across a real HTTP connection on 127.0.0.1: the reference server's services behind
// Tirn::Http::Server, the generated stubs on a Tirn::Http::ClientProvider. Timeouts are short
// and every wait is bounded.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "com/ostrel/nox/trusted_infrastructure/operations.h"
#include "com/ostrel/nox/trusted_infrastructure/trusted_infrastructure.h"
#include "apps/reference/reference_server.h"
#include "tests/child_process.h"
#include "tests/raw_http.h"
#include "tests/scripted_peer.h"
#include "tests/test_files.h"
#include "tests/test_tls.h"
#include "tirn/http/call_options.h"
#include "tirn/http/client_provider.h"
#include "tirn/http/io_threads.h"
#include "tirn/http/server.h"
#include "tirn/runtime/call/in_process_provider.h"
#include "tirn/runtime/l10n/locale.h"
#include "tirn/runtime/value/wire_shapes.h"
#include "tirn/std/errors.h"
#include "tirn/stub/async_api_stub.h"

namespace {

namespace TI = Com::Ostrel::Nox::TrustedInfrastructure;
namespace Providers = TI::Kms::ProvidersSvc;
namespace Errors = Com::Ostrel::Tirn::Std::Errors;
namespace Wire = Tirn::Data::Wire;
namespace MessageIds = Tirn::Http::MessageIds;
using Activation = std::shared_ptr<Tirn::Core::AsyncActivation>;
using Credentials = Tirn::Http::Credentials;
using Identity = Tirn::Core::SecurityContextWrappedEntry;
using ProviderInfo = std::shared_ptr<Providers::Info const>;
using ProviderList = Providers::ListMethod::Result;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::chrono_literals;

constexpr auto kWait = 10s;  // no single call in these tests may take longer

// ---- Calling -------------------------------------------------------------------------------

template <class T>
struct Outcome {
  boost::optional<T> value;
  Tirn::Data::ErrorValuePtr error;
  std::vector<Tirn::Progress> progress;  // every delivery's progress, the final one last
  std::thread::id deliveredOn;           // the thread of the final delivery
};

// Makes a call and waits (bounded) for its final delivery.
template <class T, class Invoke>
Outcome<T> Call(Invoke invoke) {
  auto outcome = std::make_shared<Outcome<T>>();
  auto done = std::make_shared<std::promise<void>>();
  auto future = done->get_future();
  Tirn::AsyncResult<T, Tirn::AsyncResultTerminateCbPolicy> result(
      [outcome, done](boost::optional<T> const& value, Tirn::Data::ErrorValuePtr const& error,
                      Tirn::Progress const& progress) {
        outcome->progress.push_back(progress);
        if (!progress.IsFinal()) return;
        outcome->value = value;
        outcome->error = error;
        outcome->deliveredOn = std::this_thread::get_id();
        done->set_value();
      });
  invoke(result);
  if (future.wait_for(kWait) != std::future_status::ready) {
    ADD_FAILURE() << "no final delivery";
    return {};
  }
  return *outcome;
}

// The result of a stub's call that returns a future, once it is ready (within kWait).
template <class T>
Tirn::CallResult<T> Await(std::future<Tirn::CallResult<T>> future) {
  if (future.wait_for(kWait) == std::future_status::ready) return future.get();
  ADD_FAILURE() << "no final delivery";
  // Failed with the error of a call that ended without its answer. (A value is given beside
  // it: g++ takes an empty optional moved through the constructor for an uninitialised one.)
  return {T{}, Tirn::detail::NoAnswerError()};
}

// "name: id id" for an error: its name and its messages' identifiers.
std::string Describe(Tirn::Data::ErrorValuePtr const& error) {
  if (!error) return "no error";
  std::string text = error->name() + ":";
  for (auto const& message : error->GetMessages()) text += " " + message.id();
  return text;
}

// Whether `error` is named `name` and, given `messageId`, holds a message of that id.
::testing::AssertionResult IsError(Tirn::Data::ErrorValuePtr const& error, std::string const& name,
                                   std::string const& messageId = "") {
  std::string const text = Describe(error);
  bool const says = messageId.empty() || (text + " ").find(" " + messageId + " ") != text.npos;
  if (error && error->name() == name && says) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << text;
}

// Asks `done` until it holds, for at most kWait; whether it did. Each ask may have effects (a
// request sent): none is repeated once it holds.
bool Eventually(std::function<bool()> const& done) {
  auto const deadline = std::chrono::steady_clock::now() + kWait;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

Activation CallerActivation(char const* languages = "en-US") {
  auto activation = std::make_shared<Tirn::Core::AsyncActivation>();
  activation->executionContext = std::make_shared<Tirn::Core::ExecutionContext>();
  activation->requestLocalizer.localeSpec =
      std::make_shared<Tirn::L10n::LocaleSpec const>(languages, "C", "Europe/Berlin");
  return activation;
}

// ---- A scripted key-providers service ------------------------------------------------------

// A trust-authority provider, or with `unknown` a provider of that unknown type.
std::shared_ptr<Providers::Info> ProviderOf(std::string const& unknown = "") {
  auto info = std::make_shared<Providers::Info>();
  info->type = unknown.empty()
                   ? Providers::ProviderType(Providers::ProviderType::TRUST_AUTHORITY)
                   : Providers::ProviderType(Providers::ProviderType::_UNKNOWN, unknown);
  return info;
}

// The call the scripted service holds open, for the test to watch and answer.
struct Held {
  std::mutex mutex;
  Activation activation;
  std::shared_ptr<Providers::GetMethod::ResultCbType> result;
  std::promise<void> arrived;
  std::shared_future<void> const hasArrived = arrived.get_future().share();

  void Hold(Activation const& call, Providers::GetMethod::ResultCbType const& callResult) {
    std::lock_guard<std::mutex> lock(mutex);
    activation = call;
    result = std::make_shared<Providers::GetMethod::ResultCbType>(callResult);
    arrived.set_value();
  }
  // The held call's activation once it has arrived; null when none does within kWait.
  Activation Wait() {
    if (hasArrived.wait_for(kWait) != std::future_status::ready) return nullptr;
    std::lock_guard<std::mutex> lock(mutex);
    return activation;
  }
  // Answers the held call with a trust-authority provider.
  void Answer() {
    std::lock_guard<std::mutex> lock(mutex);
    result->value(ProviderOf());
  }
};

// Get answers by the identifier it is asked for: "progress" reports twice, then answers;
// "progress-then-missing" reports once, then is not found; "hold" keeps the call open;
// "not-utf8" answers a type with no JSON form; "who" names its caller; anything else is not
// found.
class ScriptedProviders : public Providers::AsyncServiceInterface {
 public:
  explicit ScriptedProviders(std::shared_ptr<Held> held) : held_(std::move(held)) {}

  void Get(std::string const& id, Activation const& activation,
           Providers::GetMethod::ResultCbType const& result) override {
    if (id.rfind("progress", 0) == 0) result.progress(Tirn::Progress(0, 3, 1));
    if (id == "progress") {
      result.progress(Tirn::Progress(0, 3, 2));
      result.value(ProviderOf());
    } else if (id == "hold") {
      held_->Hold(activation, result);
    } else if (id == "not-utf8") {
      result.value(ProviderOf("\xff\xfe"));
    } else if (id == "who") {
      auto const& security = activation->executionContext->securityContext;
      auto const caller = security.find(Tirn::Http::kCallerKey);
      result.value(ProviderOf(caller == security.end() ? "anonymous" : caller->second.text));
    } else {
      result.error(Errors::MakeNativeError<Errors::NotFound>(
          {Tirn::MakeMessage("test.missing", "{1} is missing", id)}));
    }
  }
  void List(Tirn::OptionalPtr<Providers::FilterSpec const> const&, Activation const&,
            Providers::ListMethod::ResultCbType const& result) override {
    result.value({});
  }
  void Create(std::shared_ptr<Providers::CreateSpec const> const&, Activation const&,
              Providers::CreateMethod::ResultCbType const& result) override {
    result.value(Tirn::Void());
  }
  void Update(std::string const&, std::shared_ptr<Providers::UpdateSpec const> const&,
              Activation const&, Providers::UpdateMethod::ResultCbType const& result) override {
    result.value(Tirn::Void());
  }
  void Delete(std::string const&, Activation const&,
              Providers::DeleteMethod::ResultCbType const& result) override {
    result.value(Tirn::Void());
  }

 private:
  std::shared_ptr<Held> held_;
};

// ---- Providers in between ------------------------------------------------------------------

// A provider that hands each call to a function: a hook that passes it on, or a client's
// blocking form.
class Via : public Tirn::Core::AsyncApiProvider {
 public:
  using Invoker = std::function<void(std::shared_ptr<Tirn::Core::MethodIdentifier const> const&,
                                     Tirn::Data::DataValuePtr const&, Activation const&,
                                     Tirn::Core::AsyncApiResultCb const&)>;
  explicit Via(Invoker invoke) : invoke_(std::move(invoke)) {}
  void Invoke(std::shared_ptr<Tirn::Core::MethodIdentifier const> const& method,
              Tirn::Data::DataValuePtr const& input, Activation const& activation,
              Tirn::Core::AsyncApiResultCb const& resultCb) override {
    invoke_(method, input, activation, resultCb);
  }

 private:
  Invoker invoke_;
};

// What a call passes through on its way to the in-process provider: the hook gets the call's
// delivery and the passing on, to do at once, later, or on another thread.
using Hook = std::function<void(Tirn::Core::AsyncApiResultCb const& deliver,
                                std::function<void()> const& pass)>;

// Passes each call on 20 ms after it arrives, from a thread of its own, so that many calls are
// in flight at once. The threads are joined when the server that calls the hook lets it go.
Hook PassedOnLater() {
  struct Later {
    std::mutex mutex;
    std::vector<std::future<void>> calls;  // waited for when the hook goes
  };
  auto later = std::make_shared<Later>();
  return [later](auto const&, std::function<void()> const& pass) {
    std::lock_guard<std::mutex> lock(later->mutex);
    later->calls.push_back(std::async(std::launch::async, [pass] {
      std::this_thread::sleep_for(20ms);
      pass();
    }));
  };
}

// Notes the thread each call is handed over on. The first `meet` calls are held, without
// holding their threads, until that many have arrived; the last to arrive passes them all on.
struct ThreadsNoted {
  explicit ThreadsNoted(std::size_t meet) : meet(meet) {}
  ::Hook Hook() {
    return [this](auto const&, std::function<void()> const& pass) {
      std::vector<std::function<void()>> go;
      {
        std::lock_guard<std::mutex> lock(mutex);
        threads.push_back(std::this_thread::get_id());
        held.push_back(pass);
        if (threads.size() >= meet) go.swap(held);
      }
      for (auto const& call : go) call();
    };
  }
  // The threads the calls came on, in order.
  std::vector<std::thread::id> Threads() {
    std::lock_guard<std::mutex> lock(mutex);
    return threads;
  }

  std::size_t const meet;
  std::mutex mutex;
  std::vector<std::thread::id> threads;
  std::vector<std::function<void()>> held;
};

// ---- Worlds --------------------------------------------------------------------------------

// A key-providers stub calling `urls` through a client of its own, whose calls block with
// `blocking`: each is made on the caller's thread, and returns once it is answered.
std::unique_ptr<Providers::AsyncServiceStub> ProvidersAt(Tirn::Http::IoThreads& threads,
                                                         std::vector<std::string> const& urls,
                                                         Tirn::Http::ClientOptions options = {},
                                                         bool blocking = false) {
  auto client = std::make_shared<Tirn::Http::ClientProvider>(threads.contexts(), urls,
                                                             TI::Operations(), std::move(options));
  std::shared_ptr<Tirn::Core::AsyncApiProvider> provider = client;
  if (blocking) {
    provider = std::make_shared<Via>(
        [client](auto const&... call) { client->InvokeAndWait(call...); });
  }
  return std::make_unique<Providers::AsyncServiceStub>(
      std::make_shared<Tirn::Stub::AsyncApiStub>(provider, CallerActivation()));
}

// The reference server bound to an in-process provider, reached through stubs across HTTP.
struct World {
  struct Options {
    bool scriptedProviders = false;
    bool tls = false;
    Hook hook;
    Tirn::Http::ServerOptions server;
    Tirn::Http::ClientOptions client;
    // Threads of the server's own for the operations; none: they run on the I/O threads.
    unsigned callThreads = 0;
  };

  explicit World(Options options)
      : files(options.tls ? test_tls::MakeSelfSigned() : test_tls::Files{}) {
    reference.RegisterWith(*provider);
    if (options.scriptedProviders) {
      provider->Register(Providers::AsyncServiceBinder::BindImplementation(
          std::make_shared<ScriptedProviders>(held), Reference::MakeLocalizer()));
    }
    if (options.callThreads > 0) {
      callThreads = std::make_unique<Tirn::Http::WorkThreads>(options.callThreads);
      options.server.callContext = &callThreads->context();
    }
    options.server.log = [](std::string const&) {};
    options.server.callFinished = [this](Tirn::Http::CallRecord const& entry) {
      std::lock_guard<std::mutex> lock(accessMutex);
      access.push_back(entry);
    };
    if (options.tls) {
      options.server.tlsCertificateFile = files.certificate;
      options.server.tlsPrivateKeyFile = files.key;
      if (options.client.caFile.empty()) options.client.caFile = files.certificate;
    }
    std::shared_ptr<Tirn::Core::AsyncApiProvider> served = provider;
    if (options.hook) {
      served = std::make_shared<Via>([inner = provider, hook = options.hook](
                                         auto const& method, auto const& input,
                                         auto const& activation, auto const& resultCb) {
        hook(resultCb, [=] { inner->Invoke(method, input, activation, resultCb); });
      });
    }
    server = std::make_unique<Tirn::Http::Server>(threads.contexts(), served, TI::Operations(),
                                                  options.server);
    std::string error;
    EXPECT_TRUE(server->Start(&error)) << error;
    url = std::string(options.tls ? "https" : "http") +
          "://localhost:" + std::to_string(server->port());
    providers = ProvidersAt(threads, {url}, options.client);
  }

  ~World() {
    {
      // A held call's handle keeps the server's session, the server its provider and the
      // provider the scripted service that holds the handle: let go of it first.
      std::lock_guard<std::mutex> lock(held->mutex);
      held->result.reset();
      held->activation.reset();
    }
    std::promise<void> stopped;
    server->Stop(0ms, [&] { stopped.set_value(); });  // without grace
    stopped.get_future().wait_for(kWait);
    if (!files.folder.empty()) test_tls::Remove(files);
  }

  std::vector<Tirn::Http::CallRecord> Access() {
    std::lock_guard<std::mutex> lock(accessMutex);
    return access;
  }
  // The access records once there are `count` of them: the server records an answer once it
  // is written, possibly after the caller has it. Waits at most kWait.
  std::vector<Tirn::Http::CallRecord> AccessAfter(std::size_t count) {
    Eventually([&] { return Access().size() >= count; });
    return Access();
  }
  // Gets provider `id` through the world's stubs.
  Outcome<ProviderInfo> Get(std::string const& id, Activation const& activation = nullptr) {
    return Call<ProviderInfo>([&](auto r) { providers->Get(id, activation, r); });
  }
  // Lists the providers through the world's stubs.
  Outcome<ProviderList> List() {
    return Call<ProviderList>([&](auto r) { providers->List(nullptr, nullptr, r); });
  }

  test_tls::Files files;
  Tirn::Http::IoThreads threads{2};
  // Stopped before `threads`: an operation still queued there holds a connection of theirs.
  std::unique_ptr<Tirn::Http::WorkThreads> callThreads;
  std::shared_ptr<Tirn::Core::InProcessApiProvider> provider =
      std::make_shared<Tirn::Core::InProcessApiProvider>();
  Reference::ReferenceServer reference;
  std::shared_ptr<Held> held = std::make_shared<Held>();
  std::unique_ptr<Tirn::Http::Server> server;
  std::string url;
  std::unique_ptr<Providers::AsyncServiceStub> providers;
  std::mutex accessMutex;
  std::vector<Tirn::Http::CallRecord> access;
};

World::Options Scripted() {
  World::Options options;
  options.scriptedProviders = true;
  return options;
}

// ---- Raw HTTP ------------------------------------------------------------------------------

using namespace raw_http;
using RawAnswer = raw_http::Answer;

// The path of `operation` ("kms.providers/get") of the package.
std::string PathOf(std::string const& operation) {
  return "/v1/com.ostrel.nox.trusted_infrastructure." + operation;
}
std::string const kGetPath = PathOf("kms.providers/get");
constexpr char kStreamed[] = "Accept: application/x-ndjson\r\n";

// Sends `text` on `fd` without waiting for an answer.
void SendOnly(int fd, std::string const& text) {
  EXPECT_EQ(::send(fd, text.data(), text.size(), MSG_NOSIGNAL), static_cast<ssize_t>(text.size()));
}

// Sends a call the scripted service holds on a connection of its own (`fd`); the activation
// the service sees, null when the call did not arrive.
Activation HoldACall(World& world, int& fd) {
  fd = Connect(world.server->port());
  if (fd < 0) return nullptr;
  SendOnly(fd, Post(kGetPath, R"({"provider": "hold"})"));
  return world.held->Wait();
}

// ---- Tests ---------------------------------------------------------------------------------

// Calls one after another reuse one kept-alive connection, whatever their answer streamed:
// an output, progress reports before it (which arrive in order), or an error. The server's
// access log tells the connection by the peer's port. A report that looks final before the
// answer cannot crash the client: it is dropped, and the call, in either form, ends with the
// answer that follows. A provider of another kind than the in-process one gets only input that
// conforms: the server validates it before the call leaves.
TEST(HttpCalls, ProgressArrivesInOrderAndConsecutiveCallsShareOneConnection) {
  std::atomic<int> invoked{0};
  World::Options options = Scripted();
  options.hook = [&invoked](auto const& deliver, auto const& pass) {
    ++invoked;
    deliver(nullptr, Tirn::Progress(5, 5, 5), {});  // says it has finished before it answers
    pass();
  };
  World world(options);
  std::size_t calls = 0;
  for (std::string const id : {"who", "progress", "missing"}) {
    SCOPED_TRACE(id);
    for (int i = 0; i < 3; ++i, ++calls) {
      auto const outcome = world.Get(id);
      EXPECT_EQ(outcome.value.has_value(), id != "missing") << Describe(outcome.error);
      if (id == "progress" && outcome.value) {
        EXPECT_EQ((*outcome.value)->type, Providers::ProviderType::TRUST_AUTHORITY);
        EXPECT_EQ(outcome.progress, (std::vector<Tirn::Progress>{{0, 3, 1}, {0, 3, 2}, {0, 1, 1}}));
      }
    }
  }
  auto const result = Await(world.providers->Get("progress"));
  ASSERT_TRUE(result.ok()) << Describe(result.error());
  EXPECT_EQ(result.value()->type, Providers::ProviderType::TRUST_AUTHORITY);
  auto const access = world.AccessAfter(++calls);
  ASSERT_EQ(access.size(), calls);
  EXPECT_THAT(access, testing::Each(testing::Field(&Tirn::Http::CallRecord::peer, access[0].peer)));
  EXPECT_EQ(invoked, static_cast<int>(calls));
  RawAnswer const refused = Send(world.server->port(), Post(kGetPath, R"({"provider": 7})"));
  EXPECT_EQ(refused.status, 400) << refused.body;
  EXPECT_EQ(invoked, static_cast<int>(calls)) << "a refused input reached the provider";
}

// A client that closes its side once it has sent its requests (shutdown(SHUT_WR)) is still
// answered: each request, pipelined or held, runs and is answered in order, then the
// connection closes.
TEST(HttpCalls, AClientThatClosesItsSideAfterSendingIsAnswered) {
  World world(Scripted());
  for (int const pipelined : {1, 3, 50}) {
    SCOPED_TRACE(pipelined);
    int fd = Connect(world.server->port());
    ASSERT_GE(fd, 0);
    std::string requests, inOrder = "^HTTP/1.1 200";  // every answer, in order
    for (int i = 0; i < pipelined; ++i) {
      std::string const id = "X-Request-Id: r" + std::to_string(i) + "\r\n";
      requests += Post(kGetPath, R"({"provider": "progress"})", "application/json", id);
      inOrder += ".*" + id;
    }
    SendOnly(fd, requests);
    ::shutdown(fd, SHUT_WR);
    std::string const answers = ReadAll(fd);
    ::close(fd);
    EXPECT_THAT(answers, testing::ContainsRegex(inOrder));
  }
  // A call held while its client closes its side is answered when it ends.
  int fd = -1;
  Activation const serverSide = HoldACall(world, fd);
  ASSERT_TRUE(serverSide);
  ::shutdown(fd, SHUT_WR);
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(serverSide->isCancelled());
  world.held->Answer();
  EXPECT_THAT(ReadAll(fd), testing::ContainsRegex("^HTTP/1.1 200.*TRUST_AUTHORITY"));
  ::close(fd);
}

// A blocking call is sent, tried again past a server that refuses it, answered and delivered
// on the caller's own thread; the caller's next calls reuse its one connection.
TEST(HttpCalls, ABlockingCallIsMadeAndAnsweredOnTheCallersThread) {
  std::atomic<int> opened{0};
  World::Options options;
  options.server.connectionEvent = [&opened](Tirn::Http::ConnectionEvent const& event) {
    if (event.kind == Tirn::Http::ConnectionEvent::kOpened) ++opened;
  };
  World world(options);
  auto const stub = ProvidersAt(
      world.threads, {scripted_peer::UrlOf(scripted_peer::RefusingPort()), world.url}, {}, true);
  for (int i = 0; i < 3; ++i) {
    auto const outcome = Call<ProviderList>([&](auto r) { stub->List(nullptr, nullptr, r); });
    EXPECT_TRUE(outcome.value) << Describe(outcome.error);
    EXPECT_EQ(outcome.deliveredOn, std::this_thread::get_id()) << "call " << i;
  }
  EXPECT_EQ(opened, 1);
}

// A time limit, or a cancellation from another thread, ends a call, pooled or blocking (whose
// caller's thread sees them while it waits). A time limit ends it on both sides: the server
// gets what the caller still waits when the request leaves, at most its whole limit, and
// cancels the implementation's activation when it runs out.
TEST(HttpCalls, ATimeLimitOrACancellationEndsTheCallOnBothSides) {
  for (bool const blocking : {false, true}) {
    for (bool const cancel : {false, true}) {
      SCOPED_TRACE(std::string(blocking ? "blocking, " : "pooled, ") +
                   (cancel ? "cancelled" : "timed out"));
      World world(Scripted());
      auto const blockingStub = ProvidersAt(world.threads, {world.url}, {}, true);
      auto activation = CallerActivation();
      auto cancelled = std::make_shared<std::atomic<bool>>(false);
      std::thread canceller;
      if (cancel) {
        activation->isCancelled = [cancelled] { return cancelled->load(); };
        canceller = std::thread([&] {
          world.held->Wait();
          *cancelled = true;
        });
      } else {
        Tirn::Http::SetDeadline(activation, 300ms);
      }
      auto const start = std::chrono::steady_clock::now();
      auto const outcome = Call<ProviderInfo>([&](auto r) {
        (blocking ? *blockingStub : *world.providers).Get("hold", activation, r);
      });
      auto const waited = std::chrono::steady_clock::now() - start;
      if (canceller.joinable()) canceller.join();
      EXPECT_TRUE(cancel ? IsError(outcome.error, Wire::kGenericError, MessageIds::kCancelled)
                         : IsError(outcome.error, Wire::kTimedOutError, MessageIds::kTimedOut));
      EXPECT_EQ(outcome.deliveredOn == std::this_thread::get_id(), blocking);
      EXPECT_LT(waited, 5s);
      if (cancel) continue;
      EXPECT_GE(waited, 300ms);
      Activation const serverSide = world.held->Wait();
      ASSERT_TRUE(serverSide);
      auto const sent = Tirn::Http::Deadline(*serverSide);
      ASSERT_TRUE(sent);
      EXPECT_GT(*sent, 200ms);
      EXPECT_LE(*sent, 300ms);
      EXPECT_TRUE(Eventually([&] { return serverSide->isCancelled(); }));
    }
  }
}

// A blocking call made from within the delivery of another, on the same thread, is answered
// as well, before the outer call returns.
TEST(HttpCalls, ABlockingCallMadeFromWithinAnotherOnesDeliveryIsAnswered) {
  World world({});
  auto const stub = ProvidersAt(world.threads, {world.url}, {}, true);
  bool outerAnswered = false;
  std::optional<bool> innerAnswered;
  Tirn::AsyncResult<ProviderList, Tirn::AsyncResultTerminateCbPolicy> outer(
      [&](boost::optional<ProviderList> const& value, Tirn::Data::ErrorValuePtr const&,
          Tirn::Progress const& progress) {
        if (!progress.IsFinal()) return;
        outerAnswered = static_cast<bool>(value);
        auto const inner = Call<ProviderList>([&](auto r) { stub->List(nullptr, nullptr, r); });
        innerAnswered = static_cast<bool>(inner.value);
      });
  stub->List(nullptr, nullptr, outer);
  EXPECT_TRUE(outerAnswered);
  ASSERT_TRUE(innerAnswered.has_value()) << "the outer call returned before its delivery ended";
  EXPECT_TRUE(*innerAnswered);
}

TEST(HttpCalls, AnOutputWithNoJsonFormIsAnsweredAsAnInternalError) {
  World world(Scripted());
  EXPECT_TRUE(IsError(world.Get("not-utf8").error, Wire::kInternalServerError,
                      MessageIds::kOutputNotEncodable));
  // A client that does not stream gets the same error with its status, never half a body.
  RawAnswer const plain = Send(world.server->port(), Post(kGetPath, R"({"provider": "not-utf8"})"));
  EXPECT_EQ(plain.status, 500);
  EXPECT_NE(plain.body.find("tirn.json.invalid.utf8.value"), std::string::npos) << plain.body;
}

// The client's token supplier gives each call its token, and the caller the authenticator
// names reaches the implementation. (The refusals are rows of EveryOperationAnswersEachWayItCan.)
TEST(HttpCalls, AnAuthenticatorDecidesWhoCalls) {
  World::Options options = Scripted();
  options.server.authenticator = [](Credentials const& credentials, Identity& identity) {
    identity.text = "alice";
    return credentials.bearerToken == "t0ken";
  };
  auto token = std::make_shared<std::string>();
  options.client.tokenSupplier = [token] { return *token; };
  World world(options);
  EXPECT_TRUE(IsError(world.Get("who").error, Wire::kUnauthenticatedError));
  *token = "t0ken";
  auto const alice = world.Get("who");
  ASSERT_TRUE(alice.value) << Describe(alice.error);
  EXPECT_EQ((*alice.value)->type.unknownValue(), "alice");
}

// The server finds an operation's implementation once and keeps it while the provider's
// registrations stay as they are: a replaced interface serves the calls after the change, and
// an unregistered one none.
TEST(HttpServer, ARegistrationChangeTakesEffectForTheCallsAfterIt) {
  World world({});
  std::string const request = Post(kGetPath, R"({"provider": "who"})");
  auto const send = [&] { return Send(world.server->port(), request); };
  RawAnswer const before = send();
  EXPECT_EQ(before.status, 404) << before.body;  // the reference has no provider "who"
  world.provider->Register(Providers::AsyncServiceBinder::BindImplementation(
      std::make_shared<ScriptedProviders>(world.held), Reference::MakeLocalizer()));
  RawAnswer const replaced = send();
  EXPECT_EQ(replaced.status, 200) << replaced.body;
  EXPECT_NE(replaced.body.find("anonymous"), std::string::npos) << replaced.body;
  ASSERT_TRUE(world.provider->Unregister("com.ostrel.nox.trusted_infrastructure.kms.providers"));
  RawAnswer const gone = send();
  EXPECT_EQ(gone.status, 404) << gone.body;
  EXPECT_NE(gone.body.find(Wire::kOperationNotFoundError), std::string::npos) << gone.body;
}

// Every operation of the package through raw requests, with a token and without, as a caller
// the policy allows and as one it refuses, with valid inputs, missing identifiers, inputs the
// server refuses and requests it cannot take, plain and streamed, with each Accept header and
// idempotency key: each answered with its status, its form and its error. An error before any
// progress keeps its status when streaming was asked for. (With TIRN_RECORD_ANSWERS set,
// openapi.answers checks these answers against the OpenAPI document.)
TEST(HttpRawCalls, EveryOperationAnswersEachWayItCan) {
  World::Options options;
  options.server.bodyLimit = 4096;
  // "t0ken-NAME-..." names its caller.
  options.server.authenticator = [](Credentials const& credentials, Identity& identity) {
    std::string const& token = credentials.bearerToken;
    if (token.rfind("t0ken-", 0) != 0) return false;
    identity.text = token.substr(6, token.find('-', 6) - 6);
    return true;
  };
  options.server.authorizer = [](std::string const& caller, std::string const& operation) {
    return caller != "bob" || operation.compare(operation.size() - 5, 5, ".list") == 0;
  };
  options.server.rejectsUnknownFields = &Reference::WritesRecords;
  World world(options);
  unsigned short const port = world.server->port();
  std::string const alice = "Authorization: Bearer t0ken-alice-5f2c9e81d4b7\r\n";
  std::string const bob = "Authorization: Bearer t0ken-bob-83d1a6f04c2e97\r\n";
  std::string const carol = "Authorization: Bearer t0ken-carol-0b71e2\r\n";
  std::string const streamed = alice + kStreamed;
  // A call of `operation` of `service`, with the header lines `extra` (alice's token unless
  // given).
  auto const of = [&alice](std::string const& service) {
    return [service, alice](std::string const& op, std::string const& body,
                            std::optional<std::string> const& extra = std::nullopt) {
      return Post(PathOf(service + "/" + op), body, "application/json", extra.value_or(alice));
    };
  };
  auto const providers = of("kms.providers");
  auto const keyServers = of("kms.services");
  auto const attestation = of("attestation.services");
  auto const reports = of("attestation.reports");
  auto const accepting = [&](std::string const& accept) {
    return providers("list", "{}", alice + "Accept: " + accept + "\r\n");
  };
  auto const withHeader = [&](std::string const& header) {
    return providers("get", R"({"provider": "x"})", alice + header + "\r\n");
  };
  // The payload of an answer, and its last line without its end: the output or the error.
  auto const lastLine = [](RawAnswer const& answer, bool& whole) {
    std::string body = raw_http::Payload(answer, whole);
    if (!body.empty() && body.back() == '\n') body.pop_back();
    return body.substr(body.rfind('\n') + 1);  // npos + 1: the whole body
  };
  char const* const kInvalid = Wire::kInvalidArgumentError;
  char const* const kExists = Wire::kAlreadyExistsError;
  char const* const kMissing = Wire::kNotFoundError;
  char const* const kAnonymous = Wire::kUnauthenticatedError;
  char const* const kNoOperation = Wire::kOperationNotFoundError;

  std::string const native = R"({"spec": {"provider": "vault", "native_spec":
                                  {"key_id": "k1", "key_derivation_key": "kdk"}}})";
  std::string const noSecret = R"({"spec": {"provider": "p", "native_spec": {"key_id": "k"}}})";
  std::string const vault = R"({"provider": "vault"})";
  std::string const missingProvider = R"({"provider": "missing"})";
  std::string const newKeyId =
      R"({"provider": "vault", "spec": {"native_spec": {"key_id": "k2"}}})";
  std::string const emptyKeyId =
      R"({"provider": "vault", "spec": {"native_spec": {"key_id": ""}}})";
  std::string const notNative =
      R"({"provider": "authority", "spec": {"native_spec": {"key_id": "k"}}})";
  std::string const server = R"({"spec": {"address": {"hostname": "kms.example", "port": 5696},
                                  "trusted_CA": {"cert_chain": ["root"]}, "group": "g1"}})";
  auto const keyedAt = [](int port) {
    return R"({"spec": {"address": {"hostname": "kms", "port": )" + std::to_string(port) +
           R"(}, "trusted_CA": {"cert_chain": []}, "group": "g"}})";
  };
  std::string const keyed = keyedAt(1);
  std::string const key = "Idempotency-Key: one\r\n";
  char const* const kReplayed = "Idempotent-Replayed: true";
  std::string const noPort = R"({"spec": {"address": {"hostname": "no-port", "port": ""},
                                  "trusted_CA": {"cert_chain": ["r"]}, "group": "g"}})";
  std::string const misspelt = R"({"spec": {"address": {"hostname": "h3", "prot": 5696},
                                    "trusted_CA": {"cert_chain": ["r"]}, "group": "g"}})";
  std::string const attestationServer = R"({"spec": {"address": {"hostname": "attest.example",
      "port": "443"}, "trusted_CA": {"cert_chain": ["root"]}, "group": "g1"}})";
  std::string const missingService = R"({"service": "missing"})";

  // The records the calls below find; an identifier is the JSON string its create answered.
  ASSERT_EQ(Send(port, providers("create", native)).status, 200);
  ASSERT_EQ(Send(port, providers("create", R"({"spec": {"provider": "authority"}})")).status, 200);
  bool whole = false;
  RawAnswer const keyServer = Send(port, keyServers("create", server));
  ASSERT_EQ(keyServer.status, 200) << keyServer.body;
  std::string const keyServerId = "{\"service\": " + keyServer.body + "}";
  std::string const created =
      lastLine(Send(port, attestation("create", attestationServer, streamed)), whole);
  ASSERT_EQ(created.rfind("{\"output\":", 0), 0u) << created;
  std::string const attestationId =
      "{\"service\": " + created.substr(10, created.size() - 11) + "}";

  struct Row {
    char const* label;
    std::string request;
    int status;
    std::string error;       // the error the answer names; empty for an output
    char const* holds = "";  // what the head or the body holds
    bool streamed = false;
  };
  Row const rows[] = {
      // Key providers.
      {"providers list", providers("list", "{}"), 200, ""},
      {"providers list, streamed", providers("list", "{}", streamed), 200, "", "", true},
      {"providers create again", providers("create", native), 409, kExists},
      {"providers create, no secret", providers("create", noSecret), 400, kInvalid},
      {"providers get", providers("get", vault), 200, ""},
      {"providers get, streamed", providers("get", vault, streamed), 200, "", "", true},
      {"providers update", providers("update", newKeyId), 200, ""},
      {"providers update, not native", providers("update", notNative), 501,
       Wire::kUnsupportedError},
      {"providers update, missing", providers("update", R"({"provider": "missing", "spec": {}})"),
       404, kMissing},
      {"providers update, empty key id", providers("update", emptyKeyId), 400, kInvalid},
      {"providers delete, missing", providers("delete", missingProvider), 404, kMissing},
      // Key servers.
      {"key servers list", keyServers("list", R"({"filter": {"group": ["g1"]}})"), 200, ""},
      {"key servers get", keyServers("get", keyServerId), 200, ""},
      // The empty string stands for a structure without fields, never for its required ones.
      {"key servers create, an empty string for the CA",
       keyServers("create",
                  R"({"spec": {"address": {"hostname": "h"}, "trusted_CA": "", "group": "g"}})"),
       400, kInvalid},
      {"an empty string for the input", keyServers("create", R"("")"), 400, kInvalid},
      // An empty string leaves an optional port unset.
      {"key servers create, an empty port", keyServers("create", noPort), 200, ""},
      // A misspelt field of a write is refused, under either media type; reads keep theirs.
      {"key servers create, a misspelt field", keyServers("create", misspelt), 400, kInvalid},
      {"a misspelt field, streamed", keyServers("create", misspelt, streamed), 400, kInvalid},
      {"key servers list, an unknown nested field",
       keyServers("list", R"({"filter": {"group": ["g1"], "colour": "red"}})"), 200, ""},
      {"key servers get, streamed", keyServers("get", keyServerId, streamed), 200, "", "", true},
      {"key servers get, missing", keyServers("get", missingService), 404, kMissing},
      {"key servers create, address taken", keyServers("create", server), 409, kExists},
      {"key servers delete, missing", keyServers("delete", missingService), 404, kMissing},
      // A write sent again with its Idempotency-Key is answered as the first time, marked as a
      // replay, plain or streamed; the key is its caller's own, and another input is refused.
      {"keyed create", keyServers("create", keyed, alice + key), 200, ""},
      {"keyed create again", keyServers("create", keyed, alice + key), 200, "", kReplayed},
      {"keyed again, streamed", keyServers("create", keyed, streamed + key), 200, "", kReplayed,
       true},
      {"keyed create again, without the key", keyServers("create", keyed), 409, kExists},
      {"keyed create again, another input", keyServers("create", keyedAt(2), alice + key), 400,
       kInvalid, "reference.idempotency.key.reused"},
      {"keyed, another caller", keyServers("create", keyed, carol + key), 409, kExists},
      // Attestation services and reports.
      {"attestation list", attestation("list", "{}"), 200, ""},
      {"attestation get", attestation("get", attestationId), 200, ""},
      {"attestation get, missing", attestation("get", missingService), 404, kMissing},
      {"attestation create, address taken", attestation("create", attestationServer), 409, kExists},
      {"attestation delete, missing", attestation("delete", missingService), 404, kMissing},
      {"reports list", reports("list", "{}"), 200, ""},
      // Callers.
      {"no token", providers("create", native, ""), 401, kAnonymous, "WWW-Authenticate: Bearer"},
      {"no token, streamed", providers("list", "{}", kStreamed), 401, kAnonymous,
       "tirn.http.unauthenticated"},
      {"a wrong token", keyServers("list", "{}", "Authorization: Bearer nope\r\n"), 401, kAnonymous,
       "tirn.http.token.refused"},
      {"two tokens", keyServers("list", "{}", alice + bob), 400, kInvalid},
      {"a caller the policy refuses", attestation("delete", missingService, bob), 403,
       Wire::kUnauthorizedError, R"(["attestation.services.delete","bob"])"},
      {"a caller the policy allows", reports("list", "{}", bob), 200, ""},
      // The Accept header chooses the answer's form, its qualities included; a header that
      // accepts neither form is answered 406.
      {"*/*", accepting("*/*"), 200, ""},
      {"application/*", accepting("application/*"), 200, ""},
      {"html, json;q=0.5", accepting("text/html, application/json;q=0.5"), 200, ""},
      {"json;q=0, ndjson", accepting("application/json;q=0, application/x-ndjson"), 200, "", "",
       true},
      {"ndjson;q=0, json", accepting("application/x-ndjson;q=0, application/json"), 200, ""},
      {"ndjson; q=0.000, */*", accepting("application/x-ndjson; q=0.000, */*"), 200, ""},
      {"text/html", accepting("text/html"), 406, kInvalid, "tirn.http.not.acceptable"},
      {"json;q=0", accepting("application/json;q=0"), 406, kInvalid},
      {"ndjson;q=0.0", accepting("application/x-ndjson;q=0.0"), 406, kInvalid},
      // Requests the server cannot take.
      {"GET", "GET " + kGetPath + " HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n", 405,
       kInvalid, "Allow: POST"},
      {"not JSON", keyServers("get", "{"), 400, kInvalid, "tirn.json.syntax"},
      {"a parameter of the wrong kind", attestation("get", R"({"service": 7})"), 400, kInvalid,
       "tirn.validation.wrong.kind"},
      {"an unknown parameter", providers("delete", R"({"provider": "p", "force": true})"), 400,
       kInvalid, "tirn.validation.unexpected.field"},
      {"a body too large", keyServers("create", std::string(5000, ' ') + server), 413, kInvalid,
       "tirn.http.body.too.large"},
      {"unknown operation", providers("gets", "{}"), 404, kNoOperation, "tirn.http.unknown.path"},
      {"an unknown path", Post("/v2/x", "{}", "application/json", alice), 404, kNoOperation,
       "/v2/x"},
      {"text/plain", Post(kGetPath, "{}", "text/plain", alice), 415, kInvalid,
       "tirn.http.unsupported.media.type"},
      {"a bad time limit", withHeader("X-Tirn-Timeout-Ms: soon"), 400, kInvalid,
       "tirn.http.bad.header"},
      {"an empty time limit", withHeader("X-Tirn-Timeout-Ms:"), 400, kInvalid, "X-Tirn-Timeout-Ms"},
      // (Which keys are malformed: ClientRetries.TheCallersIdempotencyKeyTravels...)
      {"an empty key", withHeader("Idempotency-Key:"), 400, kInvalid, "Idempotency-Key"},
      // The records go.
      {"providers delete", providers("delete", vault), 200, ""},
      {"providers delete, streamed", providers("delete", R"({"provider": "authority"})", streamed),
       200, "", "", true},
      {"key servers delete", keyServers("delete", keyServerId), 200, ""},
      {"attestation delete", attestation("delete", attestationId), 200, ""},
  };
  for (Row const& row : rows) {
    SCOPED_TRACE(row.label);
    RawAnswer const answer = Send(port, row.request);
    EXPECT_EQ(answer.status, row.status) << answer.body;
    EXPECT_EQ(raw_http::Header(answer.head, "Content-Type"),
              row.streamed ? "application/x-ndjson" : "application/json")
        << answer.head;
    EXPECT_THAT(answer.head + answer.body, HasSubstr(row.holds));
    EXPECT_EQ(raw_http::Header(answer.head, "Idempotent-Replayed").empty(),
              std::string(row.holds).find("Idempotent-Replayed") == std::string::npos);
    std::string const last = lastLine(answer, whole);
    EXPECT_TRUE(whole) << answer.body;
    if (row.error.empty()) {
      EXPECT_EQ(last.find("\"error\":"), std::string::npos) << last;
      EXPECT_THAT(last, StartsWith(row.streamed ? "{\"output\":" : ""));  // "": any
    } else {
      EXPECT_THAT(last, StartsWith("{\"error\":\"" + row.error + "\""));
    }
  }
  EXPECT_EQ(Send(port, raw_http::Get("/healthz", "Connection: close\r\n")).status, 200);
}

// A client needs usable TLS files only for https, and names the one it cannot use.
TEST(HttpTls, CreateRefusesFilesItCannotUse) {
  test_tls::Files const mine = test_tls::MakeSelfSigned();
  test_tls::Files const other = test_tls::MakeSelfSigned();
  test_tls::Files const expired = test_tls::MakeSelfSigned("client", -60);
  Tirn::Http::IoThreads threads(1);
  struct Case {
    char const* what;
    char const* url;
    std::string caFile, certificate, key;
    std::string says;  // empty: made
  } const cases[] = {
      {"every file usable", "https://127.0.0.1:1", mine.certificate, mine.certificate, mine.key,
       ""},
      {"no CA file", "https://127.0.0.1:1", "/nonexistent/ca.pem", "", "", "/nonexistent/ca.pem"},
      {"a key as the CA file", "https://127.0.0.1:1", mine.key, "", "", mine.key},
      {"a key of another certificate", "https://127.0.0.1:1", mine.certificate, mine.certificate,
       other.key, "client certificate"},
      {"an expired certificate", "https://127.0.0.1:1", mine.certificate, expired.certificate,
       expired.key, "the client certificate " + expired.certificate + " expired on 20"},
      {"plain http, no CA file", "http://127.0.0.1:1", "/nonexistent/ca.pem", "", "", ""},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.what);
    Tirn::Http::ClientOptions options;
    options.caFile = c.caFile;
    options.certificateFile = c.certificate;
    options.privateKeyFile = c.key;
    std::string error;
    auto const provider = Tirn::Http::ClientProvider::Create(threads.contexts(), c.url,
                                                             TI::Operations(), options, &error);
    EXPECT_EQ(provider == nullptr, !c.says.empty()) << error;
    EXPECT_NE(error.find(c.says), std::string::npos) << error;
  }
  for (auto const& files : {mine, other, expired}) test_tls::Remove(files);
}

TEST(HttpTls, AReloadServesNewConnectionsTheNewCertificateAndKeepsOpenOnes) {
  World::Options options;
  options.tls = true;
  World world(options);
  // Lists the providers through a new client that trusts only `caFile`, or through the world's
  // client and its open connection when `caFile` is empty; the error's name, empty for success.
  auto const list = [&](std::string const& caFile) -> std::string {
    Tirn::Http::ClientOptions trusting;
    trusting.caFile = caFile;
    auto const own = caFile.empty() ? nullptr : ProvidersAt(world.threads, {world.url}, trusting);
    auto const result = Await((own ? *own : *world.providers).List(nullptr));
    return result.error() ? result.error()->name() : std::string();
  };
  auto const copy = [](std::string const& from, std::string const& to) {
    std::ofstream(to, std::ios::trunc) << std::ifstream(from).rdbuf();
  };
  std::string error;
  // Puts `files` in place of the server's own and reloads them; whether the server took them.
  auto const install = [&](test_tls::Files const& files) {
    copy(files.certificate, world.files.certificate);
    copy(files.key, world.files.key);
    return world.server->ReloadTls(&error);
  };
  ASSERT_EQ(list(""), "");  // opens the world's connection under the first certificate
  // Until when the certificate in force serves: about a day from now for the first, two for
  // the next.
  auto const validFor = [&] {
    return std::chrono::duration_cast<std::chrono::hours>(world.server->tlsValidity().certificate -
                                                          std::chrono::system_clock::now())
        .count();
  };
  EXPECT_EQ(validFor(), 23);
  test_tls::Files const next = test_tls::MakeSelfSigned("localhost", 2 * 24 * 3600);
  std::string const first = next.folder + "/first.pem";
  copy(world.files.certificate, first);
  ASSERT_TRUE(install(next)) << error;

  EXPECT_EQ(list(next.certificate), "");
  EXPECT_EQ(list(first), Wire::kServiceUnavailableError);
  EXPECT_EQ(list(""), "") << "the connection opened before the reload keeps its certificate";
  EXPECT_EQ(validFor(), 47);

  // A key that does not parse, or that belongs to another certificate, is refused and the
  // certificate in force stays.
  std::ofstream(world.files.key, std::ios::trunc) << "not a key\n";
  EXPECT_FALSE(world.server->ReloadTls(&error));
  EXPECT_NE(error.find(world.files.key), std::string::npos) << error;
  EXPECT_FALSE(install({"", first, next.key}));
  EXPECT_NE(error.find("mismatch"), std::string::npos) << error;
  // Nor is a certificate that has expired.
  test_tls::Files const expired = test_tls::MakeSelfSigned("localhost", -60);
  EXPECT_FALSE(install(expired));
  EXPECT_NE(error.find(world.files.certificate + " expired on 20"), std::string::npos) << error;
  EXPECT_EQ(list(next.certificate), "");
  EXPECT_EQ(validFor(), 47);
  // One that never ends (9999-12-31, past the clock's range) serves until the clock's end.
  test_tls::Files const endless = test_tls::MakeSelfSigned("localhost", 250000000000L);
  ASSERT_TRUE(install(endless)) << error;
  EXPECT_EQ(world.server->tlsValidity().certificate, std::chrono::system_clock::time_point::max());
  EXPECT_EQ(list(endless.certificate), "");

  World plain({});
  EXPECT_FALSE(plain.server->ReloadTls(&error));
  for (auto const& files : {next, expired, endless}) test_tls::Remove(files);
}

// Headers that never end, connections that never send anything and connections idle after a
// call are all closed by the server within its limits, while others are served, with a call
// that takes longer than the read limit: that limit bounds a request, not the call after it.
// Beyond the connection limit, a connection is closed at once.
TEST(HttpServer, SlowAndIdleClientsAreCutOffWhileOthersAreServed) {
  World::Options options = Scripted();
  options.server.readTimeout = 300ms;
  options.server.idleTimeout = 300ms;
  options.server.maxConnections = 8;
  World world(options);
  unsigned short const port = world.server->port();

  std::vector<int> cutOff = {Connect(port)};
  SendOnly(cutOff[0], "POST / HTTP/1.1\r\nHost:");
  for (int i = 0; i < 6; ++i) {
    cutOff.push_back(Connect(port));
    if (i % 2 == 0) continue;
    std::string const request =
        Post(kGetPath, R"({"provider": "progress"})", "application/json", kStreamed);
    EXPECT_EQ(Exchange(cutOff.back(), request).status, 200);
  }
  std::thread answerer([&] {
    ASSERT_TRUE(world.held->Wait());
    std::this_thread::sleep_for(500ms);
    world.held->Answer();
  });
  auto const served = world.Get("hold");
  answerer.join();
  EXPECT_TRUE(served.value) << Describe(served.error);

  // Closed by the server (recv returns 0, not the 5 s time-out).
  auto const start = std::chrono::steady_clock::now();
  for (int fd : cutOff) EXPECT_EQ(ReadAll(fd), "");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  for (int fd : cutOff) ::close(fd);

  std::vector<int> many;
  for (int i = 0; i < 12; ++i) many.push_back(Connect(port));
  int closedAtOnce = 0;
  for (int fd : many) {
    timeval quick{0, 200000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &quick, sizeof quick);
    char byte;
    if (::recv(fd, &byte, 1, 0) == 0) ++closedAtOnce;
    ::close(fd);
  }
  EXPECT_GE(closedAtOnce, 4);
}

TEST(HttpServer, StopLetsCallsInFlightFinish) {
  World world(Scripted());
  auto outcome = std::async(std::launch::async, [&] { return world.Get("hold"); });
  ASSERT_TRUE(world.held->Wait());
  std::promise<void> stopped;
  world.server->Stop(5s, [&] { stopped.set_value(); });
  std::this_thread::sleep_for(100ms);
  // No new connection is accepted, and the call in flight still answers.
  EXPECT_EQ(Connect(world.server->port()), -1);
  world.held->Answer();
  auto const answered = outcome.get();
  ASSERT_TRUE(answered.value) << Describe(answered.error);
  EXPECT_EQ(stopped.get_future().wait_for(kWait), std::future_status::ready);
}

// A world whose server runs the operations on `callThreads` threads of their own, where the
// first `blocked` calls wait in the provider, on the thread that makes them, until released
// (at the latest when the fixture goes): operations that wait for their store. With
// `whenAlone`, an operation of a connection alone on its I/O thread waits there.
struct BlockedCalls {
  BlockedCalls(unsigned callThreads, int blocked, bool whenAlone = false)
      : toBlock(blocked), world([&] {
          World::Options options = Scripted();
          options.callThreads = callThreads;
          if (whenAlone) options.server.runsOnIoThreadWhenAlone = [](auto const&) { return true; };
          options.hook = [this](auto const&, auto const& pass) {
            ++invoked;
            if (toBlock.fetch_sub(1) > 0) {
              ++held;
              released.wait_for(kWait);
            }
            pass();
          };
          return options;
        }()) {}
  ~BlockedCalls() { Release(); }

  std::future<Outcome<ProviderInfo>> GetLater() {
    return std::async(std::launch::async, [this] { return world.Get("progress"); });
  }
  void Release() {
    if (released.wait_for(0ms) != std::future_status::ready) release.set_value();
  }

  std::atomic<int> invoked{0};
  std::atomic<int> held{0};
  std::atomic<int> toBlock;
  std::promise<void> release;
  std::shared_future<void> const released = release.get_future().share();
  World world;
};

// Operations that block run on the call threads the server is given: as many blocked calls
// as there are I/O threads leave the connections served.
TEST(HttpServer, OperationsThatBlockHoldCallThreadsNotTheIoThreads) {
  BlockedCalls calls(3, 2);
  auto first = calls.GetLater();
  auto second = calls.GetLater();
  ASSERT_TRUE(Eventually([&] { return calls.held == 2; }));
  auto const third = calls.world.Get("progress");
  calls.Release();
  EXPECT_TRUE(third.value) << Describe(third.error);
  for (auto* blocked : {&first, &second}) {
    auto const outcome = blocked->get();
    EXPECT_TRUE(outcome.value) << Describe(outcome.error);
  }
}

// One that waits on the I/O thread of a connection alone there holds up no one else: the
// connections that arrive meanwhile go to the other thread, however many they are.
TEST(HttpServer, NewConnectionsPassOverTheThreadAnOperationHolds) {
  BlockedCalls calls(1, 1, true);
  auto held = calls.GetLater();
  ASSERT_TRUE(Eventually([&] { return calls.held == 1; }));
  std::string const get = Post(kGetPath, R"({"provider": "nobody"})");
  int const fds[] = {Connect(calls.world.server->port()), Connect(calls.world.server->port())};
  for (int fd : fds) {
    EXPECT_EQ(Exchange(fd, get).status, 404) << "a connection waited for the held operation";
    ::close(fd);
  }
  calls.Release();
  EXPECT_TRUE(held.get().value);
}

// A call still waiting for a call thread when its caller stops waiting is never run.
TEST(HttpServer, AnOperationWhoseCallerStoppedWaitingBeforeItRanIsNotRun) {
  BlockedCalls calls(1, 1);
  auto first = calls.GetLater();
  ASSERT_TRUE(Eventually([&] { return calls.held == 1; }));
  // Queued behind the first, on the only call thread, until its time runs out.
  auto hurried = CallerActivation();
  Tirn::Http::SetDeadline(hurried, 200ms);
  auto const late = calls.world.Get("progress", hurried);
  // The server gives the call up too (its time limit travelled with it) before the call
  // thread is free.
  EXPECT_TRUE(Eventually([&] {
    for (auto const& entry : calls.world.Access()) {
      if (entry.outcome == Wire::kTimedOutError || entry.outcome == "cancelled") return true;
    }
    return false;
  }));
  calls.Release();
  EXPECT_TRUE(IsError(late.error, Wire::kTimedOutError));
  EXPECT_TRUE(first.get().value);
  auto const next = calls.world.Get("progress");
  EXPECT_TRUE(next.value) << Describe(next.error);
  EXPECT_EQ(calls.invoked, 2) << "the call that timed out while queued was run";
}

// Server and client spread their connections over the contexts they are given, one thread
// each, and a connection's work stays on its thread. Two calls in flight at once go on two
// connections, served and answered on two threads on each side; later calls, one after
// another, reuse one connection and all run on one thread on each side.
TEST(HttpServer, EachConnectionLivesOnOneOfTheContexts) {
  ThreadsNoted noted(2);
  World::Options options;
  options.hook = noted.Hook();
  World world(options);
  auto first = std::async(std::launch::async, [&] { return world.List(); });
  auto second = std::async(std::launch::async, [&] { return world.List(); });
  std::set<std::thread::id> deliveredTogether;
  for (auto const& outcome : {first.get(), second.get()}) {
    EXPECT_TRUE(outcome.value) << Describe(outcome.error);
    deliveredTogether.insert(outcome.deliveredOn);
  }
  EXPECT_EQ(deliveredTogether.size(), 2u) << "both calls in flight were answered on one thread";
  std::set<std::thread::id> deliveredLater;
  for (int i = 0; i < 20; ++i) {
    auto const outcome = world.List();
    EXPECT_TRUE(outcome.value) << Describe(outcome.error);
    deliveredLater.insert(outcome.deliveredOn);
  }
  EXPECT_EQ(deliveredLater.size(), 1u) << "one client connection's answers came on several threads";

  auto const served = noted.Threads();
  ASSERT_EQ(served.size(), 22u);
  EXPECT_NE(served[0], served[1]) << "both calls in flight were served on one thread";
  EXPECT_EQ(std::set<std::thread::id>(served.begin() + 2, served.end()).size(), 1u)
      << "one server connection's calls ran on several threads";
}

// With call threads, the operations the server names as answering at once stay on the I/O
// thread that read their request (a get, found or not); every other goes to the call thread.
TEST(HttpServer, OperationsThatAnswerAtOnceStayOnTheThreadThatReadThem) {
  ThreadsNoted noted(1);
  World::Options options;
  options.callThreads = 1;
  options.server.runsOnIoThread = &Reference::ReadsOneRecord;
  options.hook = noted.Hook();
  World world(options);
  EXPECT_TRUE(world.List().value);
  EXPECT_TRUE(world.Get("missing").error);
  EXPECT_TRUE(world.List().value);

  auto const served = noted.Threads();
  ASSERT_EQ(served.size(), 3u);
  EXPECT_EQ(served[0], served[2]) << "the lists did not both run on the one call thread";
  EXPECT_NE(served[1], served[0]) << "the get was handed to the call thread";
}

// With call threads, an operation that may wait runs on the I/O thread of a connection that
// is the only thing its thread serves, and on the call thread beside another connection or on
// the thread that accepts them (the last). Each connection goes to the thread serving fewest.
TEST(HttpServer, AnOperationThatMayWaitStaysOnTheThreadOfAConnectionAloneThere) {
  ThreadsNoted noted(1);
  World::Options options;
  options.callThreads = 1;
  options.server.runsOnIoThreadWhenAlone = [](std::string const&) { return true; };
  options.hook = noted.Hook();
  World world(options);
  std::string const get = Post(kGetPath, R"({"provider": "missing"})");
  int const alone = Connect(world.server->port());  // the first thread
  EXPECT_EQ(Exchange(alone, get).status, 404);
  int const besideAcceptor = Connect(world.server->port());  // the last
  EXPECT_EQ(Exchange(besideAcceptor, get).status, 404);
  int const third = Connect(world.server->port());  // the first again, beside `alone`
  EXPECT_EQ(Exchange(third, get).status, 404);
  EXPECT_EQ(Exchange(alone, get).status, 404);
  for (int fd : {alone, besideAcceptor, third}) ::close(fd);

  auto const served = noted.Threads();
  ASSERT_EQ(served.size(), 4u);
  std::thread::id const callThread = served[1];  // the call thread, the only one
  EXPECT_NE(served[0], callThread) << "the call of a connection alone was handed over";
  EXPECT_EQ(served[2], callThread) << "the call beside another connection stayed";
  EXPECT_EQ(served[3], callThread) << "the call of a connection no longer alone stayed";
}

// ---- Hostile peers --------------------------------------------------------------------------

// A call costs one write each way: the server gathers an answer's head, its frame and the end
// of its body, and the client its request's head and body.
TEST(HttpWire, EachSideWritesItsMessageOnce) {
  World world({});
  std::pair<std::string, int> const cases[] = {
      {Post(PathOf("kms.providers/list"), "{}", "application/json", kStreamed), 200},  // frames
      {Post(kGetPath, R"({"provider": "nobody"})"), 404},  // one answer
  };
  for (auto const& [request, status] : cases) {
    SCOPED_TRACE(request);
    int const fd = Connect(world.server->port());
    ASSERT_GE(fd, 0);
    EXPECT_EQ(Exchange(fd, request).status, status);
    EXPECT_EQ(scripted_peer::SegmentsIn(fd), 1u);
    ::close(fd);
  }

  // The client's side, seen by a peer that answers by hand.
  scripted_peer::ScriptedPeer peer({scripted_peer::kListed});
  EXPECT_TRUE(Await(ProvidersAt(world.threads, {peer.url()})->List(nullptr)).ok());
  auto const requests = peer.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].segments, 1u);
}

// A pooled connection idle for over a second is checked first, and one idle past the client's
// limit is dropped: a call after any pause is answered, on a new connection when the server has
// closed the old one meanwhile. (One idle for less is reused as it is:
// HttpCalls.ProgressArrivesInOrderAndConsecutiveCallsShareOneConnection.)
TEST(HttpWire, AConnectionIdleForAWhileIsCheckedOrDroppedBeforeItIsReused) {
  using ms = std::chrono::milliseconds;
  // The server's idle limit, the client's, the pause between two calls, and whether the second
  // call goes on the first one's connection.
  std::tuple<ms, ms, ms, bool> const cases[] = {
      {30s, 15s, 1200ms, true},      // checked, and still open
      {800ms, 5s, 1300ms, false},    // checked, and closed by the server meanwhile
      {400ms, 200ms, 500ms, false},  // past the client's limit: dropped unchecked
  };
  for (auto const& [serverIdle, clientIdle, pause, sameConnection] : cases) {
    SCOPED_TRACE(pause.count());
    World::Options options;
    options.server.idleTimeout = serverIdle;
    options.client.idleTimeout = clientIdle;
    World world(options);
    for (int call = 0; call < 2; ++call) {
      if (call == 1) std::this_thread::sleep_for(pause);
      auto const outcome = world.List();
      EXPECT_TRUE(outcome.value) << Describe(outcome.error);
    }
    auto const access = world.AccessAfter(2);
    ASSERT_EQ(access.size(), 2u);
    EXPECT_EQ(access[0].peer == access[1].peer, sameConnection);
  }
}

// A request framed in a way the server does not accept, or that cannot be read, is answered
// with the usual error body and its connection closed: what follows it is never read as a
// request of its own.
TEST(HttpHostilePeers, BadFramingIsAnsweredAndClosesTheConnection) {
  World world({});
  std::string const create = PathOf("kms.providers/create");
  std::string const smuggled =
      Post(create, R"({"spec": {"provider": "smuggled", "native_spec": {"key_id": "k"}}})");
  auto const head = [&](std::string const& framing) {
    return "POST " + create + " HTTP/1.1\r\nHost: h\r\nContent-Type: application/json\r\n" +
           framing + "\r\n";
  };
  // What a row is, the request, the status it is answered with, and what the error says.
  std::tuple<char const*, std::string, int, char const*> const rows[] = {
      {"gzip", head("Transfer-Encoding: gzip\r\n") + smuggled, 400, "tirn.http.bad.request"},
      {"xchunked", head("Transfer-Encoding: xchunked\r\n") + smuggled, 400, ""},
      {"chunked, identity", head("Transfer-Encoding: chunked, identity\r\n") + smuggled, 400, ""},
      {"length and chunked",
       head("Transfer-Encoding: chunked\r\nContent-Length: 5\r\n") + "0\r\n\r\n" + smuggled, 400,
       ""},
      {"bad request line", "GARBAGE\r\n\r\n", 400, "tirn.http.bad.request"},
      {"bad length", head("Content-Length: 1x\r\n") + "{}", 400, ""},
      {"bad chunk size", head("Transfer-Encoding: chunked\r\n") + "zz\r\n{}\r\n0\r\n\r\n", 400, ""},
      {"header syntax", head("Bad Header\r\n"), 400, ""},
      {"HTTP/0.9", "GET /healthz\r\n\r\n", 400, ""},
      {"HTTP/2 preface", "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", 505,
       "tirn.http.version.not.supported"},
      {"headers too large", head("X-Big: " + std::string(20000, 'a') + "\r\n"), 431,
       "tirn.http.headers.too.large"},
      {"nesting too deep",
       head("Connection: close\r\nContent-Length: 20000\r\n") + std::string(20000, '['), 400,
       "tirn.json.too.deep"},
  };
  for (auto const& [label, request, status, detail] : rows) {
    SCOPED_TRACE(label);
    int fd = Connect(world.server->port());
    ASSERT_GE(fd, 0);
    auto const start = std::chrono::steady_clock::now();
    RawAnswer const answer = ExchangeToClose(fd, request);
    ::close(fd);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s) << "the connection stayed open";
    EXPECT_EQ(answer.status, status) << answer.head;
    EXPECT_THAT(answer.body,
                HasSubstr(R"("error":")" + std::string(Wire::kInvalidArgumentError) + '"'));
    EXPECT_THAT(answer.body, HasSubstr(detail));
    EXPECT_THAT(answer.body, testing::Not(testing::ContainsRegex("HTTP/1.1 [0-9]")))
        << "a second answer followed";
  }
  auto const listed = world.List();
  ASSERT_TRUE(listed.value) << Describe(listed.error);
  EXPECT_TRUE(listed.value->empty()) << "a smuggled request was served";
}

// A time limit of any size is clamped to the server's maximum, never overflowed into a
// deadline that has passed (which cut an answer that takes a moment off after its head).
TEST(HttpHostilePeers, HugeTimeLimitsAreClamped) {
  World::Options options;
  options.hook = PassedOnLater();
  World world(options);
  for (char const* limit : {"9223372036855", "9223372036854775807", "99999999999999999999999999"}) {
    SCOPED_TRACE(limit);
    std::string const headers = kStreamed + std::string("X-Tirn-Timeout-Ms: ") + limit + "\r\n";
    RawAnswer const answer = Send(world.server->port(), Post(PathOf("kms.providers/list"), "{}",
                                                             "application/json", headers));
    EXPECT_EQ(answer.status, 200);
    EXPECT_NE(answer.body.find("{\"output\":"), std::string::npos) << answer.body;
    EXPECT_NE(answer.body.find("\r\n0\r\n\r\n"), std::string::npos) << answer.body;
  }
  // The client clamps the limits its callers give it the same way.
  for (char const* limit : {"9223372036855", "99999999999999999999999999"}) {
    SCOPED_TRACE(limit);
    auto activation = CallerActivation();
    activation->executionContext->applicationData[Tirn::Http::kTimeoutKey] = {limit, boost::none};
    auto const result = Await(world.providers->List(nullptr, activation));
    EXPECT_TRUE(result.ok()) << Describe(result.error());
  }
}

// 600 calls in flight through one client provider against a server with its default limits:
// all are answered, over no more connections than the client's bound.
TEST(HttpHostilePeers, ManyCallsInFlightWaitForABoundedSetOfConnections) {
  std::mutex mutex;
  int open = 0;
  int most = 0;
  World::Options options;
  options.server.connectionEvent = [&](Tirn::Http::ConnectionEvent const& event) {
    std::lock_guard<std::mutex> lock(mutex);
    if (event.kind == Tirn::Http::ConnectionEvent::kOpened) most = std::max(most, ++open);
    if (event.kind == Tirn::Http::ConnectionEvent::kClosed) --open;
  };
  options.hook = PassedOnLater();
  World world(options);
  std::vector<std::future<Tirn::CallResult<ProviderList>>> calls;
  for (int i = 0; i < 600; ++i) calls.push_back(world.providers->List(nullptr));
  for (auto& call : calls) {
    auto const result = Await(std::move(call));
    EXPECT_TRUE(result.ok()) << Describe(result.error());
  }
  std::lock_guard<std::mutex> lock(mutex);
  EXPECT_LE(most, static_cast<int>(Tirn::Http::ClientOptions().maxConnections));
  EXPECT_GT(most, 1);
}

// One record per call however it ended: the outcome of a streamed answer (an error after
// progress, sent with status 200), and a call whose client reset its connection (which
// cancels the call).
TEST(HttpHostilePeers, EveryCallIsRecordedWithItsOutcome) {
  World world(Scripted());
  EXPECT_TRUE(IsError(world.Get("progress-then-missing").error, Wire::kNotFoundError));

  int fd = -1;
  Activation const serverSide = HoldACall(world, fd);
  ASSERT_TRUE(serverSide);
  EXPECT_FALSE(serverSide->isCancelled());
  raw_http::Reset(fd);
  EXPECT_TRUE(Eventually([&] { return serverSide->isCancelled(); }));

  auto access = world.AccessAfter(2);
  ASSERT_EQ(access.size(), 2u);
  // The first call's record may come second: it is written once its answer is, on its own
  // connection, while the second is recorded as its connection resets.
  if (access[0].outcome == "cancelled") std::swap(access[0], access[1]);
  EXPECT_EQ(access[0].operation, "kms.providers.get");
  EXPECT_EQ(access[0].status, 200u);
  EXPECT_EQ(access[0].outcome, Wire::kNotFoundError);
  EXPECT_GT(access[0].answerBytes, 0u);
  EXPECT_EQ(access[1].outcome, "cancelled");
  EXPECT_EQ(access[1].status, 0u);
  EXPECT_EQ(access[1].requestBytes, std::string(R"({"provider": "hold"})").size());
}

// Every refused call is recorded with its real outcome, whenever its client closes: 1,000
// calls the policy refuses, each on a connection its client closes as soon as it has read the
// answer, are 1,000 records of unauthorized.
TEST(HttpHostilePeers, RefusedCallsAreRecordedAsRefusedHoweverTheirClientLeaves) {
  World::Options options = Scripted();
  options.server.authorizer = [](std::string const&, std::string const&) { return false; };
  World world(options);
  constexpr int kCalls = 1000;
  for (int i = 0; i < kCalls; ++i) {
    ASSERT_EQ(Send(world.server->port(), Post(kGetPath, R"({"provider": "p"})")).status, 403);
  }
  std::map<std::string, int> outcomes;
  for (auto const& record : world.AccessAfter(kCalls)) ++outcomes[record.outcome];
  EXPECT_EQ(outcomes, (std::map<std::string, int>{{Wire::kUnauthorizedError, kCalls}}));
}

// Connections are limited per peer address when they are accepted, before anything is read:
// silent sockets from one address use up its share, not the server's.
TEST(HttpHostilePeers, SilentSocketsFromOneAddressAreLimitedAtAccept) {
  World::Options options = Scripted();
  options.server.maxConnectionsPerAddress = 3;
  World world(options);
  std::vector<int> silent;
  for (int i = 0; i < 3; ++i) silent.push_back(Connect(world.server->port()));
  int const beyond = Connect(world.server->port());
  ASSERT_GE(beyond, 0);
  // Closed at once: a request on it is never answered.
  EXPECT_EQ(Exchange(beyond, Post("/v1/nowhere", "{}")).status, 0);
  ::close(beyond);
  ::close(silent.back());
  silent.pop_back();
  // The address has room again once the server has seen the close.
  EXPECT_TRUE(Eventually(
      [&] { return Send(world.server->port(), Post("/v1/nowhere", "{}")).status == 404; }));
  for (int fd : silent) ::close(fd);
}

// One caller cannot take every connection or every call: beyond its limits it is answered
// 429 with Retry-After, while another caller is still served.
TEST(HttpHostilePeers, AGreedyCallerIsLimitedAndOthersAreServed) {
  World::Options options = Scripted();
  options.server.maxConnectionsPerCaller = 2;
  options.server.maxCallsPerCaller = 1;
  options.server.authenticator = [](Credentials const& credentials, Identity& identity) {
    identity.text = credentials.bearerToken;
    return !credentials.bearerToken.empty();
  };
  World world(options);
  unsigned short const port = world.server->port();
  auto const request = [](char const* token, char const* id) {
    return Post(kGetPath, std::string(R"({"provider": ")") + id + "\"}", "application/json",
                std::string("Authorization: Bearer ") + token + "\r\n");
  };
  // The greedy caller holds one call in flight, then asks for another on a second connection.
  int const first = Connect(port);
  SendOnly(first, request("greedy", "hold"));
  ASSERT_TRUE(world.held->Wait());
  int const second = Connect(port);
  std::string const more = request("greedy", "missing");
  RawAnswer const tooManyCalls = Exchange(second, more);
  EXPECT_EQ(tooManyCalls.status, 429);
  EXPECT_NE(tooManyCalls.head.find("Retry-After: 1"), std::string::npos) << tooManyCalls.head;
  EXPECT_NE(tooManyCalls.body.find("tirn.http.too.many.calls"), std::string::npos);
  // A third connection is one too many.
  int const third = Connect(port);
  RawAnswer const tooManyConnections = ExchangeToClose(third, more);
  EXPECT_EQ(tooManyConnections.status, 429);
  EXPECT_NE(tooManyConnections.body.find("tirn.http.too.many.connections"), std::string::npos);
  // Someone else is served meanwhile.
  int const polite = Connect(port);
  EXPECT_EQ(Exchange(polite, request("polite", "missing")).status, 404);
  // Its call's place is given back before the answer leaves: the next call, sent as soon as
  // that answer is read, is served, however late the service's own thread, which answers,
  // lets go of the call.
  std::thread answering([&] { world.held->Answer(); });
  EXPECT_EQ(Exchange(first, "").status, 200);
  EXPECT_EQ(Exchange(first, more).status, 404);
  answering.join();
  for (int fd : {first, second, third, polite}) ::close(fd);
  // And its connections' places once they have closed.
  EXPECT_TRUE(Eventually([&] { return Send(port, more).status == 404; }));
}

// ---- What travels with a call ----------------------------------------------------------------

// The client makes a request id when the caller has none, passes the caller's own, and the
// server echoes and records it; the caller's time zone reaches the implementation.
TEST(HttpTravel, RequestIdsAndTimeZonesTravelWithTheCall) {
  World world(Scripted());
  auto withId = CallerActivation();
  withId->executionContext->applicationData[Tirn::Http::kRequestIdKey] = {"caller-id-1",
                                                                          boost::none};
  world.Get("missing", withId);
  world.Get("missing");
  RawAnswer const echoed =
      Send(world.server->port(), Post(kGetPath, R"({"provider": "missing"})", "application/json",
                                      "X-Request-Id: raw-id-2\r\n"));
  EXPECT_NE(echoed.head.find("X-Request-Id: raw-id-2"), std::string::npos) << echoed.head;

  // The records of calls one after another may be written in either order: each is written
  // once its answer has gone.
  std::multiset<std::string> ids;
  for (auto const& record : world.AccessAfter(3)) {
    ids.insert(record.requestId.size() == 15 ? "(made)" : record.requestId);
  }
  EXPECT_EQ(ids, (std::multiset<std::string>{"(made)", "caller-id-1", "raw-id-2"}));

  std::thread caller([&] { world.Get("hold"); });
  Activation const serverSide = world.held->Wait();
  ASSERT_TRUE(serverSide);
  ASSERT_TRUE(serverSide->requestLocalizer.localeSpec);
  EXPECT_EQ(serverSide->requestLocalizer.localeSpec->timezone().text(), "Europe/Berlin");
  world.held->Answer();
  caller.join();
}

// A connection that cannot be made is tried again, up to the client's number of attempts:
// against a server whose queue of connections is full, each attempt waits its whole connect
// time before the call fails.
TEST(HttpTravel, AFailedConnectIsTriedAgain) {
  sockaddr_in address{};
  int listener = raw_http::Bind(address);
  ASSERT_GE(listener, 0);
  ASSERT_EQ(::listen(listener, 0), 0);
  std::vector<int> fillers;  // never accepted: the queue stays full and new attempts hang
  for (int i = 0; i < 4; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    fillers.push_back(fd);
  }
  std::this_thread::sleep_for(50ms);
  Tirn::Http::IoThreads threads(1);
  Tirn::Http::ClientOptions options;
  options.connectTimeout = 150ms;
  options.connectAttempts = 3;
  auto const stub = ProvidersAt(threads, {scripted_peer::UrlOf(ntohs(address.sin_port))}, options);
  auto const start = std::chrono::steady_clock::now();
  auto const result = Await(stub->List(nullptr));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 3 * options.connectTimeout);  // each waited
  EXPECT_TRUE(IsError(result.error(), Wire::kServiceUnavailableError, MessageIds::kConnectFailed));
  for (int fd : fillers) ::close(fd);
  ::close(listener);
}

// ---- The protocol document ------------------------------------------------------------------

// Every curl command of docs/protocol.md, run against a live server, prints the JSON shown
// right after it.
TEST(HttpProtocolDocument, CurlCommandsPrintWhatTheDocumentShows) {
  World world({});
  std::string const document =
      ServerApp::Testing::ReadAll(std::string(TIRN_SOURCE_DIR) + "/docs/protocol.md");
  auto const chomped = [](std::string text) {
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
  };
  // Each curl command's block, and the JSON block after it: what the command prints.
  int examples = 0;
  for (std::size_t at = document.find("```sh\ncurl "); at != std::string::npos;
       at = document.find("```sh\ncurl ", at + 1)) {
    ++examples;
    std::size_t const end = document.find("\n```", at);
    std::size_t const json = document.find("```", end + 4);
    ASSERT_TRUE(end != std::string::npos && json != std::string::npos);
    std::string const curl = document.substr(at + 6, end - at - 5);
    SCOPED_TRACE(curl);
    ASSERT_EQ(document.compare(json, 8, "```json\n"), 0) << "no JSON block follows";
    std::string const shown = document.substr(json + 8, document.find("```", json + 8) - json - 8);
    TestSupport::ChildOptions options;
    options.inheritEnvironment = false;
    options.environment = {"PORT=" + std::to_string(world.server->port()), "PATH=/usr/bin:/bin"};
    TestSupport::Finished const ran = TestSupport::Run({"/bin/bash", "-c", curl}, "", options);
    EXPECT_EQ(ran.status, 0) << ran.err;
    EXPECT_EQ(chomped(ran.out), chomped(shown));
  }
  EXPECT_GE(examples, 4);
}

}  // namespace
