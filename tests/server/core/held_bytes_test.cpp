// What slow clients may hold of the server: request bodies still arriving are bounded across all
// connections, and answers a client does not read wait in the serve loop, not in a worker, within
// one bound on what is held, a shared page counted once.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ledger_backend/common/json.h"
#include "ledger_backend/db/init.h"
#include "ledger_backend/server/http_server.h"
#include "ledger_backend/sync_service/reconcile/reconcile.h"
#include "live_server.h"

using server_test::Client;
using server_test::error_of;
using server_test::LiveServer;
using server_test::period_count;
using server_test::Response;

namespace {

using namespace std::chrono_literals;

Response answer_of(Client& client, bool* timed_out = nullptr) {
  return server_test::parse_response(client.read_all(timed_out));
}


std::string period_post_head(std::size_t length) {
  return "POST /api/periods HTTP/1.0\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(length) + "\r\n\r\n";
}

TEST(BufferedBodies, ABodyThatWouldPassTheBoundIsRefusedUnreadUntilRoomIsMade) {
  const std::string first = R"({"name": "2031-05"})";
  const std::string second = R"({"name": "2031-06"})";
  // Room for one of the two bodies, not both.
  LiveServer live("", [&](server::LedgerHTTPServer& s) { s.max_buffered_body_bytes = first.size() + 10; });

  Client holder(live.port());
  EXPECT_TRUE(holder.send(period_post_head(first.size()) + first.substr(0, 5)));
  // Until the server has the holder's head, a second body still fits: probes that write nothing
  // (their body is no JSON) are sent until one is refused.
  Response refused;
  for (int attempt = 0; attempt < 100 && refused.status != 503; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(20ms);
    Client probe(live.port());
    EXPECT_TRUE(probe.send(period_post_head(second.size()) + std::string(second.size(), 'x')));
    refused = answer_of(probe);
  }
  ASSERT_EQ(refused.status, 503);
  Client other(live.port());
  EXPECT_TRUE(other.send(period_post_head(second.size()) + second));
  refused = answer_of(other);
  EXPECT_EQ(refused.status_line, "HTTP/1.0 503 Service Unavailable");
  EXPECT_EQ(error_of(refused), std::string(server::BODIES_BUSY_MESSAGE));
  EXPECT_EQ(refused.header("Cache-Control"), "no-store");
  EXPECT_EQ(refused.header("Content-Length"), std::to_string(refused.body.size()));
  EXPECT_EQ(period_count(live, "2031-06"), 0);

  // A body beyond the bound on its own never fits.
  Client oversized(live.port());
  const std::string large = R"({"name": "2031-07", "note": ")" + std::string(first.size(), 'x') + "\"}";
  EXPECT_TRUE(oversized.send(period_post_head(large.size()) + large));
  EXPECT_EQ(answer_of(oversized).status, 503);

  // The holder's request is served, and its share is given back once its answer is out.
  EXPECT_TRUE(holder.send(first.substr(5)));
  EXPECT_EQ(answer_of(holder).status, 201);
  Client retry(live.port());
  EXPECT_TRUE(retry.send(period_post_head(second.size()) + second));
  EXPECT_EQ(answer_of(retry).status, 201);
  EXPECT_EQ(period_count(live, "2031-05"), 1);
  EXPECT_EQ(period_count(live, "2031-06"), 1);
  EXPECT_EQ(period_count(live, "2031-07"), 0);
}

TEST(HeldAnswer, CountsWhatWaitsAndGivesItBackAsItGoesOrIsDropped) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  server::UniqueFd ours(fds[0]);
  server::UniqueFd peer(fds[1]);
  const std::string first(512 * 1024, 'a');
  const std::string second = "and the rest";
  server::ByteBudget budget(first.size() + second.size());
  {
    server::HeldAnswer held(&budget);
    ASSERT_TRUE(held.hold(first));
    ASSERT_TRUE(held.hold(second));
    EXPECT_EQ(budget.held(), first.size() + second.size());
    EXPECT_FALSE(budget.has_room()) << "at the limit";
    // What is in memory is counted even past the limit: the bound is kept by what may begin.
    server::HeldAnswer beyond(&budget);
    ASSERT_TRUE(beyond.hold("!"));
    EXPECT_EQ(budget.held(), first.size() + second.size() + 1);
    beyond.drop();
    EXPECT_FALSE(server::HeldAnswer().hold("x")) << "without a budget nothing is held";

    // The socket takes part; what went out is given back at once.
    ASSERT_EQ(held.send_to(ours.get()), server::SendState::Blocked);
    const std::size_t waiting = budget.held();
    EXPECT_GT(waiting, 0u);
    EXPECT_LT(waiting, first.size());

    std::string received;
    char buffer[65536];
    while (received.size() < first.size() + second.size()) {
      ssize_t n = ::recv(peer.get(), buffer, sizeof(buffer), 0);
      ASSERT_GT(n, 0);
      received.append(buffer, static_cast<std::size_t>(n));
      if (held.send_to(ours.get()) == server::SendState::Done) {
        EXPECT_EQ(budget.held(), 0u);
      }
    }
    EXPECT_TRUE(received == first + second);
    EXPECT_TRUE(held.empty());

    // Moved, then dropped with its object unsent: counted once, given back once.
    ASSERT_TRUE(held.hold(second));
    server::HeldAnswer moved(std::move(held));
    EXPECT_EQ(budget.held(), second.size());
  }
  EXPECT_EQ(budget.held(), 0u);
}

// Records whose CSV export is several megabytes: more than a client's socket and the server's
// send buffer hold together.
void add_long_records(const std::string& path, int count) {
  auto conn = db::get_connection(path);
  const std::string note(600, 'n');
  std::vector<db::Params> rows;
  for (int i = 0; i < count; ++i) rows.push_back({"2031-01", "Recipe " + std::to_string(i), note});
  conn.execute_many("INSERT INTO furnace_records (period_name, recipe_name, note) VALUES (?, ?, ?)", rows);
  conn.commit();
}

constexpr int LARGE_LEDGER_RECORDS = 12000;
constexpr int TINY_RECEIVE_BUFFER = 4096;
constexpr const char* EXPORT_REQUEST = "GET /api/export/csv HTTP/1.0\r\n\r\n";

class UnreadAnswers : public ::testing::Test {
 protected:
  void start(const std::function<void(server::LedgerHTTPServer&)>& configure = {}) {
    live_ = std::make_unique<LiveServer>("", configure);
    add_long_records(live_->server().db_path, LARGE_LEDGER_RECORDS);
    Client reader(live_->port());
    EXPECT_TRUE(reader.send(EXPORT_REQUEST));
    reference_ = answer_of(reader);
    ASSERT_EQ(reference_.status, 200);
    ASSERT_GT(reference_.body.size(), std::size_t{6} << 20);
  }

  // More clients than workers ask for the export and read nothing.
  std::vector<std::unique_ptr<Client>> silent_exports() {
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < server::WORKER_THREADS + 4; ++i) {
      clients.push_back(std::make_unique<Client>(live_->port(), 10s, TINY_RECEIVE_BUFFER));
      EXPECT_TRUE(clients.back()->send(EXPORT_REQUEST));
    }
    return clients;
  }

  Response health() {
    Client client(live_->port());
    EXPECT_TRUE(client.send("GET /api/health HTTP/1.0\r\n\r\n"));
    bool timed_out = false;
    Response r = answer_of(client, &timed_out);
    EXPECT_FALSE(timed_out) << "health did not answer while the exports were unread";
    return r;
  }

  std::unique_ptr<LiveServer> live_;
  Response reference_;
};

TEST_F(UnreadAnswers, HealthAnswersAndEachExportArrivesWholeWhenItsClientReadsLater) {
  // The clients are read one after another, each silent until its turn: on a slow build the last
  // turn comes long after the send timeout would have dropped it, which is not what this tests.
  start([](server::LedgerHTTPServer& s) { s.send_timeout = 10min; });
  auto clients = silent_exports();
  Response r = health();
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(common::parse_json(r.body).at("record_count"), LARGE_LEDGER_RECORDS);
  for (auto& client : clients) {
    Response late = answer_of(*client);
    EXPECT_EQ(late.status_line, reference_.status_line);
    EXPECT_EQ(late.header("Content-Length"), reference_.header("Content-Length"));
    EXPECT_TRUE(late.body == reference_.body) << late.body.size() << " of " << reference_.body.size() << " bytes";
  }
}

// The send deadline counts from the last progress: a reader that keeps taking a little at a time
// gets the whole answer, long after the deadline would have passed since the answer's first write,
// while one that takes nothing meanwhile loses the rest of its answer.
TEST_F(UnreadAnswers, ASteadySlowReaderGetsTheWholeAnswerAndASilentOneIsDropped) {
  // Either way the answer waits: in the serve loop, or in the worker once too much is held.
  for (std::size_t held_bound : {server::MAX_HELD_ANSWER_BYTES, std::size_t{64} * 1024}) {
    SCOPED_TRACE("held bound " + std::to_string(held_bound));
    live_.reset();
    start([&](server::LedgerHTTPServer& s) {
      s.send_timeout = 1s;
      s.max_held_answer_bytes = held_bound;
    });
    Client silent(live_->port(), 10s, TINY_RECEIVE_BUFFER);
    EXPECT_TRUE(silent.send(EXPORT_REQUEST));
    // 8 KiB at a time with a pause after each: several seconds for the whole export.
    Client slow(live_->port(), 10s, TINY_RECEIVE_BUFFER);
    EXPECT_TRUE(slow.send(EXPORT_REQUEST));
    bool timed_out = false;
    Response whole = server_test::parse_response(slow.read_all(&timed_out, 8192, 1ms));
    EXPECT_FALSE(timed_out);
    EXPECT_EQ(whole.status, 200);
    EXPECT_TRUE(whole.body == reference_.body) << whole.body.size() << " of " << reference_.body.size() << " bytes";

    Response cut = answer_of(silent, &timed_out);
    EXPECT_FALSE(timed_out) << "the server closed the silent reader's connection";
    EXPECT_EQ(cut.status, 200);
    EXPECT_LT(cut.body.size(), reference_.body.size());
  }
}

// Past the held bound a worker still never waits for a reader: the exports beyond what is held
// wait for room before they are built, not in a worker, and each arrives whole once its client
// reads, however long it stayed silent before.
TEST_F(UnreadAnswers, PastTheHeldBoundExportsWaitForRoomAndEachArrivesWholeWhenItsClientReadsLater) {
  start([](server::LedgerHTTPServer& s) {
    s.max_held_answer_bytes = 64 * 1024;
    s.send_timeout = 10min;
    s.heavy_wait_limit = 10min;
  });
  auto clients = silent_exports();
  EXPECT_EQ(health().status, 200);
  // Seconds of silence: a worker left waiting on its reader would have given up on it by now.
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(health().status, 200);
  for (auto& client : clients) {
    Response late = answer_of(*client);
    EXPECT_EQ(late.status, 200);
    EXPECT_TRUE(late.body == reference_.body) << late.body.size() << " of " << reference_.body.size() << " bytes";
  }
}

// An export that finds the held answers over their bound for the whole wait is refused, and one
// that comes once the reader has taken its answer is served, larger than the whole bound as it is.
TEST_F(UnreadAnswers, AnExportThatFindsNoRoomForTheWholeWaitIsRefusedAndServedOnceRoomIsMade) {
  start([](server::LedgerHTTPServer& s) {
    s.max_held_answer_bytes = 64 * 1024;
    s.send_timeout = 10min;
    s.heavy_wait_limit = 300ms;
    // One heavy worker: nothing but the held answer stands in the second's way.
    s.max_heavy_workers = 1;
  });
  Client silent(live_->port(), 10s, TINY_RECEIVE_BUFFER);
  EXPECT_TRUE(silent.send(EXPORT_REQUEST));
  // Its first bytes say the answer is built and held; asked earlier, the second would wait for the
  // worker, not for room, and a slow build would refuse it for that.
  const std::string head = silent.read_some(16);
  ASSERT_EQ(head.size(), 16u);
  Client refused_client(live_->port());
  EXPECT_TRUE(refused_client.send(EXPORT_REQUEST));
  Response refused = answer_of(refused_client);
  EXPECT_EQ(refused.status_line, "HTTP/1.0 503 Service Unavailable");
  EXPECT_EQ(error_of(refused), std::string(server::ANSWERS_BUSY_MESSAGE));
  EXPECT_EQ(health().status, 200) << "a light request takes no room";

  Response first = server_test::parse_response(head + silent.read_all());
  EXPECT_TRUE(first.body == reference_.body) << first.body.size() << " of " << reference_.body.size() << " bytes";
  Client later(live_->port(), 10s, TINY_RECEIVE_BUFFER);
  EXPECT_TRUE(later.send(EXPORT_REQUEST));
  Response served = answer_of(later);
  EXPECT_EQ(served.status, 200);
  EXPECT_TRUE(served.body == reference_.body) << served.body.size() << " of " << reference_.body.size() << " bytes";
}

}  // namespace

namespace {

// Records pending sale whose reconcile page is several megabytes: more than a client's socket and
// the server's send buffer hold together.
void add_pending_sales(const std::string& path, int count) {
  auto conn = db::get_connection(path);
  const std::string note(600, 'n');
  std::vector<db::Params> rows;
  for (int i = 0; i < count; ++i) {
    rows.push_back({"2031-01", "Recipe " + std::to_string(i), "AK-47 | 红线", "E" + std::to_string(i), note});
  }
  conn.execute_many(
      "INSERT INTO furnace_records (period_name, recipe_name, output_name_d, output_value_e, sale_status, source, "
      "eco_furnace_id, note, occurred_at, created_at) VALUES (?, ?, ?, 12, 'pending_sale', 'eco_sync', ?, ?, "
      "'2031-01-01 10:00:00', '2031-01-01 09:00:00')",
      rows);
  conn.commit();
}

void change_ledger(const std::string& path) {
  auto conn = db::get_connection(path);
  conn.execute("UPDATE furnace_records SET note = note || '+' WHERE id = 1");
  conn.commit();
}

constexpr const char* PAGE_REQUEST = "GET /api/sync/candidates HTTP/1.0\r\n\r\n";
const std::string OK_LINE = "HTTP/1.0 200 OK\r\n";

// A reader that has the status line of its page and reads no more: the page it got is held.
std::unique_ptr<Client> silent_page_reader(LiveServer& live) {
  auto client = std::make_unique<Client>(live.port(), 10s, TINY_RECEIVE_BUFFER);
  EXPECT_TRUE(client->send(PAGE_REQUEST));
  EXPECT_EQ(client->read_some(OK_LINE.size()), OK_LINE);
  return client;
}

std::string current_page(const std::string& path) {
  db::LedgerConnection conn = db::init_db(path);
  return std::string(sync_service::write_reconcile_candidates(conn).view());
}

// Each version of the reconcile page that slow readers hold counts once against the held answers'
// bound, however many read it, until the last of them lets go: versions left behind by changes
// of the ledger cannot pile up past the bound.
TEST(HeldPages, EachPageVersionHeldCountsOnceAndTheyStayWithinTheBound) {
  constexpr int PENDING_SALES = 1600;
  std::size_t page_size = 0;
  LiveServer live("", [&](server::LedgerHTTPServer& s) {
    add_pending_sales(s.db_path, PENDING_SALES);
    db::LedgerConnection conn = db::init_db(s.db_path);
    page_size = sync_service::write_reconcile_candidates(conn).view().size();
    // Room for one version and a half: a second begins beside the first, a third does not.
    s.max_held_answer_bytes = page_size * 3 / 2;
    s.send_timeout = 10min;
    // Long enough for a page to be built meanwhile: a request refused is refused for want of room.
    s.heavy_wait_limit = 2s;
    // One at a time, so that each page is held before the next request starts.
    s.max_heavy_workers = 1;
  });
  ASSERT_GT(page_size, std::size_t{6} << 20);
  const std::string& path = live.server().db_path;
  const std::string& ok_line = OK_LINE;
  auto silent_reader = [&] { return silent_page_reader(live); };

  // Three readers of the first version cost one page: a second version still begins.
  std::vector<std::unique_ptr<Client>> first;
  for (int i = 0; i < 3; ++i) first.push_back(silent_reader());
  change_ledger(path);
  std::unique_ptr<Client> second = silent_reader();
  // A third version finds no room for the whole wait.
  change_ledger(path);
  Client third(live.port());
  EXPECT_TRUE(third.send(PAGE_REQUEST));
  Response refused = answer_of(third);
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(error_of(refused), std::string(server::ANSWERS_BUSY_MESSAGE));
  Client health(live.port());
  EXPECT_TRUE(health.send("GET /api/health HTTP/1.0\r\n\r\n"));
  EXPECT_EQ(answer_of(health).status, 200);

  std::string first_page;
  for (auto& reader : first) {
    Response whole = server_test::parse_response(ok_line + reader->read_all());
    EXPECT_EQ(whole.status, 200);
    if (first_page.empty()) first_page = whole.body;
    EXPECT_TRUE(whole.body == first_page);
  }
  EXPECT_EQ(first_page.size(), page_size);
  Response second_page = server_test::parse_response(ok_line + second->read_all());
  EXPECT_EQ(second_page.status, 200);
  EXPECT_GT(second_page.body.size(), page_size) << "the second version's note is longer";

  // Every holder has let go: the current version is served again.
  Client last(live.port(), 10s, TINY_RECEIVE_BUFFER);
  EXPECT_TRUE(last.send(PAGE_REQUEST));
  Response now = answer_of(last);
  EXPECT_EQ(now.status, 200);
  EXPECT_TRUE(now.body == current_page(path));
}

// The bound is on what is held beside the page, never on the page itself: while a slow reader
// holds the page of the ledger as it stands, over the bound on its own, more readers of that page
// cost nothing and are served at once. A page of a changed ledger would be held beside it, and
// waits for room as before.
TEST(HeldPages, ReadersOfThePageHeldAlreadyStartWithoutRoomAndANewVersionStillWaits) {
  std::size_t page_size = 0;
  LiveServer live("", [&](server::LedgerHTTPServer& s) {
    add_pending_sales(s.db_path, 1600);
    page_size = current_page(s.db_path).size();
    s.max_held_answer_bytes = page_size / 2;
    s.send_timeout = 10min;
    // Long enough for a page to be built meanwhile: a request refused is refused for want of room.
    s.heavy_wait_limit = 2s;
    // One at a time, so that the holder's page is held before the next request starts.
    s.max_heavy_workers = 1;
  });
  ASSERT_GT(page_size, std::size_t{6} << 20);
  const std::string& path = live.server().db_path;
  const std::string page = current_page(path);

  std::unique_ptr<Client> holder = silent_page_reader(live);
  std::vector<std::unique_ptr<Client>> readers;
  for (int i = 0; i < 2; ++i) {
    readers.push_back(std::make_unique<Client>(live.port()));
    EXPECT_TRUE(readers.back()->send(PAGE_REQUEST));
  }
  for (auto& reader : readers) {
    Response r = answer_of(*reader);
    EXPECT_EQ(r.status, 200) << error_of(r);
    EXPECT_TRUE(r.body == page) << r.body.size() << " of " << page.size() << " bytes";
  }

  change_ledger(path);
  Client refused_client(live.port());
  EXPECT_TRUE(refused_client.send(PAGE_REQUEST));
  Response refused = answer_of(refused_client);
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(error_of(refused), std::string(server::ANSWERS_BUSY_MESSAGE));

  Response held = server_test::parse_response(OK_LINE + holder->read_all());
  EXPECT_EQ(held.status, 200);
  EXPECT_TRUE(held.body == page) << held.body.size() << " of " << page.size() << " bytes";
  // The holder has let go: the changed ledger's page is served.
  Client later(live.port());
  EXPECT_TRUE(later.send(PAGE_REQUEST));
  Response now = answer_of(later);
  EXPECT_EQ(now.status, 200);
  EXPECT_GT(now.body.size(), page.size()) << "the changed note is longer";
  EXPECT_TRUE(now.body == current_page(path));
}

}  // namespace
