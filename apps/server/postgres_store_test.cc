#include "apps/server/postgres_store.h"

#include <signal.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <set>
#include <thread>

#include "tests/raw_http.h"
#include "apps/server/data_files.h"
#include "tests/postgres_cluster.h"
#include "tests/test_files.h"
#include "tests/reference_services.h"

namespace ServerApp {
namespace {

using Reference::ServerKind;
using Reference::StoreStatus;
using Reference::Unseal;
using Testing::PostgresCluster;
using Testing::PostgresSession;
using Clock = std::chrono::steady_clock;
namespace Providers = Reference::Ti::Kms::ProvidersSvc;

// What `call` returns, checking that it returned within `limitMs`.
template <class Call>
auto Quickly(Call const& call, long long limitMs = 1500) {
  auto const start = Clock::now();
  auto result = call();
  auto const took = Clock::now() - start;
  EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(took).count(), limitMs);
  return result;
}

Reference::ProviderRecord Provider(std::string id, std::string keyId, std::string kdk) {
  return {std::move(id), Providers::ProviderType::NATIVE, std::move(keyId),
          Tirn::SecretString(std::move(kdk))};
}

Reference::ServerRecord Server(std::string host, long long port) {
  auto address = std::make_shared<Reference::Ti::NetworkAddress>();
  address->hostname = std::move(host);
  address->port = port;
  return {"", address, std::make_shared<Reference::Ti::X509CertChain>(), ""};
}

// Runs `body(thread, round)` on two threads for `rounds` rounds, both starting each round
// together.
void Race(int rounds, std::function<void(int, int)> const& body) {
  std::atomic<int> arrived{0};
  auto const run = [&](int thread) {
    for (int round = 0; round < rounds; ++round) {
      ++arrived;
      while (arrived.load() < 2 * (round + 1)) std::this_thread::yield();
      body(thread, round);
    }
  };
  std::thread other(run, 1);
  run(0);
  other.join();
}

// A fresh database on the test program's cluster, and stores ("instances") opened on it.
class PostgresStore : public ::testing::Test {
 protected:
  void SetUp() override {
    uri_ = cluster_.NewDatabase(error_);
    ASSERT_FALSE(uri_.empty()) << error_;
    key_ = SecretBox::WithRandomKey(error_);
    ASSERT_TRUE(key_) << error_;
  }

  std::shared_ptr<PostgresRecordStore> Open() {
    auto store = PostgresRecordStore::Open(uri_, key_, 2, error_);
    EXPECT_TRUE(store) << error_;
    return store;
  }

  // Runs `sql` on the test's database beside the stores.
  std::vector<std::vector<std::string>> Sql(std::string const& sql) {
    PostgresSession session(uri_);
    std::vector<std::vector<std::string>> rows;
    std::string error;
    EXPECT_TRUE(session.Connected() && session.Run(sql, rows, error)) << session.Error() << error;
    return rows;
  }

  PostgresCluster& cluster_ = PostgresCluster::Shared();
  std::string uri_;
  std::string error_;
  std::shared_ptr<SecretBox const> key_;
};

// Each round, both instances create the same provider and count one provider's key id up:
// exactly one wins each contested name, and no update is lost. (Servers take their numbers and
// addresses in the database's own statements: StoreTest.ConcurrentCallsLoseNothing races them
// on the pool's connections, and the copy's test shows each kind counting on its own.)
TEST_F(PostgresStore, TwoInstancesRacingLetExactlyOneWinAndLoseNoUpdate) {
  std::shared_ptr<PostgresRecordStore> const stores[] = {Open(), Open()};
  ASSERT_TRUE(stores[0] && stores[1]);
  ASSERT_EQ(stores[0]->CreateProvider(Provider("counter", "0", "kdk-kept"), error_),
            StoreStatus::kOk);
  auto const countUp = [](Reference::ProviderRecord& record) {
    record.keyId = std::to_string(std::stoi(record.keyId) + 1);
    return true;
  };
  constexpr int kRounds = 200;
  std::vector<StoreStatus> outcomes(2 * kRounds);
  Race(kRounds, [&](int thread, int round) {
    auto& store = *stores[thread];
    std::string error;
    outcomes[2 * round + thread] =
        store.CreateProvider(Provider("p-" + std::to_string(round), "k", "kdk"), error);
    EXPECT_EQ(store.UpdateProvider("counter", countUp, error), StoreStatus::kOk) << error;
  });
  for (int round = 0; round < kRounds; ++round) {
    std::multiset<StoreStatus> const both = {outcomes[2 * round], outcomes[2 * round + 1]};
    ASSERT_EQ(both, (std::multiset<StoreStatus>{StoreStatus::kOk, StoreStatus::kExists}))
        << "round " << round;
  }
  Reference::ProviderRecord counter;
  ASSERT_EQ(stores[1]->GetProvider("counter", counter, error_, Unseal::kYes), StoreStatus::kOk);
  EXPECT_EQ(counter.keyId, std::to_string(2 * kRounds));
  EXPECT_EQ(counter.keyDerivationKey.value(), "kdk-kept");
}

TEST_F(PostgresStore, InstancesStartingTogetherMigrateOnce) {
  std::vector<std::thread> threads;
  std::atomic<int> opened{0};
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      std::string error;
      if (PostgresRecordStore::Open(uri_, key_, 1, error)) ++opened;
      EXPECT_EQ(error, "");
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(opened, 4);
  std::vector<std::vector<std::string>> const once = {{"1"}, {"2"}};
  EXPECT_EQ(Sql("SELECT version FROM migrations ORDER BY version"), once);
}

TEST_F(PostgresStore, OpenRefusesWhatItCannotServe) {
  ASSERT_TRUE(Open());
  std::string error;
  std::shared_ptr<SecretBox const> otherKey = SecretBox::WithRandomKey(error);
  std::string const port = std::to_string(cluster_.port());
  std::string const database = uri_.substr(uri_.rfind('/'));
  // Nothing listens at the first port (bound, not listening: refused); the second takes
  // connections and never answers.
  sockaddr_in addresses[2];
  int const sockets[] = {raw_http::Bind(addresses[0]), raw_http::Bind(addresses[1])};
  ASSERT_TRUE(sockets[0] >= 0 && sockets[1] >= 0 && listen(sockets[1], 4) == 0);
  std::string const ports[] = {std::to_string(ntohs(addresses[0].sin_port)),
                               std::to_string(ntohs(addresses[1].sin_port))};
  struct Case {
    char const* name;
    std::string uri;
    std::shared_ptr<SecretBox const> key;
    std::function<void()> before;
    char const* said;
  } const cases[] = {
      {"another key", uri_, otherKey, {}, " was written with another key; start the server with"},
      {"a newer schema", uri_, key_, [&] { Sql("INSERT INTO migrations (version) VALUES (99)"); },
       " has schema version 99, newer than this server's 2"},
      {"a password libpq cannot read",
       "postgresql://postgres:Hunter2Secret%zz@127.0.0.1:" + port + database, key_, {},
       "the database URI is not valid"},
      {"another scheme", "mysql://127.0.0.1" + database, key_, {}, "must begin with postgresql://"},
      {"no server", "postgresql://postgres@127.0.0.1:" + ports[0] + database, key_, {},
       "cannot connect to the database: "},
      {"a server that never answers", "postgresql://postgres@127.0.0.1:" + ports[1] + database,
       key_, {}, "cannot connect to the database: no answer within 1000 ms"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.before) c.before();
    EXPECT_FALSE(Quickly([&] { return PostgresRecordStore::Open(c.uri, c.key, 1, error); }));
    EXPECT_NE(error.find(c.said), std::string::npos) << error;
    EXPECT_EQ(error.find("Hunter2"), std::string::npos) << error;
  }
  for (int fd : sockets) close(fd);
  EXPECT_TRUE(IsPostgresUri("postgres://h/d") && IsPostgresUri("postgresql://h/d"));
  EXPECT_FALSE(IsPostgresUri("postgresql:/h/d") || IsPostgresUri("records.db"));
}

// The provider service's answer to a Get, as "error-name message-id", or "ok".
std::string ServiceGet(std::shared_ptr<Reference::RecordStore> store, std::string const& id) {
  auto const outcome = Reference::Testing::Services(std::move(store)).GetProvider(id);
  if (outcome.error) {
    for (auto const& message : outcome.error->GetMessages()) EXPECT_TRUE(message.args().empty());
  }
  return outcome.Describe();
}

constexpr char kUnavailable[] =
    "com.ostrel.tirn.std.errors.service_unavailable reference.store.unavailable";

TEST_F(PostgresStore, RecordsResealedByAnotherProcessAreRefusedUntilTheKeyMatches) {
  auto store = Open();
  ASSERT_TRUE(store);
  ASSERT_EQ(store->CreateProvider(Provider("vault", "k", "kdk"), error_), StoreStatus::kOk);
  // What another process sealing the records with its key changes first.
  std::string const fingerprint = " WHERE key = 'key_fingerprint'";
  auto const kept = Sql("SELECT encode(value, 'hex') FROM meta" + fingerprint);
  ASSERT_EQ(kept.size(), 1u);
  Sql("UPDATE meta SET value = '\\x00'" + fingerprint);
  // Every call that opens or seals a secret is refused.
  Reference::ProviderRecord record;
  std::vector<Reference::ProviderRecord> providers;
  std::function<StoreStatus()> const sealing[] = {
      [&] { return store->GetProvider("vault", record, error_, Unseal::kYes); },
      [&] { return store->CreateProvider(Provider("other", "k", "kdk"), error_); },
      [&] { return store->ListProviders(providers, error_, Unseal::kYes); },
      [&] { return store->UpdateProvider("vault", [](auto&) { return true; }, error_); },
  };
  for (auto const& call : sealing) {
    SCOPED_TRACE(&call - sealing);
    error_.clear();
    EXPECT_EQ(call(), StoreStatus::kUnavailable);
    EXPECT_NE(error_.find("no longer sealed with this server's key"), std::string::npos) << error_;
  }
  // What opens no secret is served still: the services' reads, and the servers.
  EXPECT_EQ(ServiceGet(store, "vault"), "ok");
  EXPECT_EQ(store->ListProviders(providers, error_), StoreStatus::kOk) << error_;
  EXPECT_EQ(providers.size(), 1u);
  std::vector<Reference::ServerRecord> servers;
  EXPECT_EQ(store->ListServers(ServerKind::kKeyServer, servers, error_), StoreStatus::kOk);
  Sql("UPDATE meta SET value = decode('" + kept[0][0] + "', 'hex')" + fingerprint);
  EXPECT_EQ(sealing[0](), StoreStatus::kOk) << error_;
}

// The server's store keeps a connection for its readiness probe: with every thread that runs
// operations inside a transaction, the probe still answers at once.
TEST_F(PostgresStore, TheReadinessProbeIsAnsweredWhileEveryCallThreadHoldsAConnection) {
  Testing::TempDir dir;
  ServerConfig config;
  config.dataFile = uri_;
  config.keyFile = dir.path + "/records.key";
  config.callThreads = 2;
  OpenedData data;
  std::vector<std::string> notices;
  ASSERT_TRUE(OpenData(config, {}, data, notices, error_)) << error_;
  auto const id = [](unsigned i) { return "vault-" + std::to_string(i); };
  for (unsigned i = 0; i < config.callThreads; ++i) {
    ASSERT_EQ(data.store->CreateProvider(Provider(id(i), "k", "kdk"), error_), StoreStatus::kOk);
  }
  std::promise<void> release;
  std::shared_future<void> const released = release.get_future().share();
  std::atomic<int> holding{0};
  auto const hold = [&](Reference::ProviderRecord&) {
    ++holding;
    released.wait_for(std::chrono::seconds(10));
    return false;
  };
  std::vector<std::thread> calls;
  for (unsigned i = 0; i < config.callThreads; ++i) {
    calls.emplace_back([&, i] {
      std::string why;
      (void)data.store->UpdateProvider(id(i), hold, why);
    });
  }
  auto const deadline = Clock::now() + std::chrono::seconds(10);
  while (holding < 2 && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(holding, 2);
  std::string why;
  bool const ready = Quickly([&] { return data.store->Ready(why); }, 500);
  release.set_value();
  for (auto& call : calls) call.join();
  EXPECT_TRUE(ready) << why;
}

TEST_F(PostgresStore, TheDatabaseGoesAwayAndComesBack) {
  auto store = Open();
  ASSERT_TRUE(store);
  ASSERT_EQ(store->CreateProvider(Provider("vault", "k", "kdk"), error_), StoreStatus::kOk);
  Reference::ProviderRecord record;
  auto const get = [&] { return store->GetProvider("vault", record, error_, Unseal::kYes); };

  // A restart between two calls goes unnoticed: the broken connection is made again.
  ASSERT_TRUE(cluster_.Stop());
  ASSERT_TRUE(cluster_.Start(error_)) << error_;
  EXPECT_EQ(get(), StoreStatus::kOk) << error_;

  // Stopped, every kind of call answers kUnavailable at once, and Ready says no.
  ASSERT_TRUE(cluster_.Stop());
  auto server = Server("kms", 443);
  std::function<StoreStatus()> const calls[] = {
      get,
      [&] { return store->CreateProvider(Provider("other", "k", "kdk"), error_); },
      [&] { return store->CreateServer(ServerKind::kKeyServer, "key-server-", server, error_); },
      get,  // again, with the connection already known to be broken
  };
  for (auto const& call : calls) {
    SCOPED_TRACE(&call - calls);
    EXPECT_EQ(Quickly(call), StoreStatus::kUnavailable) << error_;
  }
  std::string why;
  EXPECT_FALSE(Quickly([&] { return store->Ready(why); }));
  EXPECT_NE(why.find("cannot connect to the database"), std::string::npos) << why;
  EXPECT_EQ(ServiceGet(store, "vault"), kUnavailable);

  ASSERT_TRUE(cluster_.Start(error_)) << error_;
  EXPECT_TRUE(store->Ready(why)) << why;
  EXPECT_EQ(get(), StoreStatus::kOk) << error_;
  EXPECT_EQ(record.keyDerivationKey.value(), "kdk");

  // A lock held elsewhere: the server's statement timeout ends the wait.
  PostgresSession holder(uri_);
  ASSERT_TRUE(holder.Run("BEGIN; LOCK TABLE providers IN ACCESS EXCLUSIVE MODE", error_)) << error_;
  EXPECT_EQ(Quickly(get), StoreStatus::kUnavailable);
  ASSERT_TRUE(holder.Run("ROLLBACK", error_)) << error_;

  // A server that hangs (its processes stopped): the store stops waiting for it.
  auto const backends = Sql(
      "SELECT pid FROM pg_stat_activity WHERE datname = current_database() AND "
      "application_name = 'tirn-server'");
  ASSERT_FALSE(backends.empty());
  for (auto const& row : backends) kill(std::stoi(row[0]), SIGSTOP);
  StoreStatus const hung = Quickly(get, 2000);
  for (auto const& row : backends) kill(std::stoi(row[0]), SIGCONT);
  EXPECT_EQ(hung, StoreStatus::kUnavailable);
  EXPECT_EQ(get(), StoreStatus::kOk) << error_;
}

}  // namespace
}  // namespace ServerApp
