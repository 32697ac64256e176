// The floor quillmark-server's intake is measured against: the same HTTP stack
// (Boost.Beast), one thread per connection, and per request nothing but one insert into
// SQLite in WAL mode, answered at once. usage: min_service DB-FILE
#include <sqlite3.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// Shared by the connection threads, hence atomic. It starts at 0 in each process and id is the
// primary key, so the database file should hold no rows from an earlier run.
std::atomic<long> next_id{0};

// Runs on a detached thread with its own SQLite connection. The socket and the path are taken by
// value, so nothing here depends on variables of main's accept loop.
void Serve(tcp::socket socket, std::string db_path) {
  sqlite3* db = nullptr;
  if (sqlite3_open(db_path.c_str(), &db) != SQLITE_OK) return;
  // Connections compete for SQLite's single write lock; an insert waits up to 5 s for it before it
  // fails and is answered with 500.
  sqlite3_busy_timeout(db, 5000);
  sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL", nullptr, nullptr, nullptr);
  sqlite3_stmt* insert = nullptr;
  // Prepared once and reused for each request on this connection. The table must already exist,
  // which main sees to before it listens.
  sqlite3_prepare_v2(db, "INSERT INTO events (id, body) VALUES (?, ?)", -1, &insert, nullptr);
  // Lives outside the loop because a read may take in bytes of the next request, which the next
  // http::read must find here.
  beast::flat_buffer buffer;
  beast::error_code ec;
  socket.set_option(tcp::no_delay(true), ec);
  for (;;) {
    http::request<http::string_body> req;
    http::read(socket, buffer, req, ec);
    if (ec) break;
    const std::string id = std::to_string(next_id++);
    sqlite3_bind_text(insert, 1, id.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(insert, 2, req.body().c_str(), static_cast<int>(req.body().size()),
                      SQLITE_TRANSIENT);
    // With no explicit transaction, each step commits its own row before the answer is written.
    const bool ok = sqlite3_step(insert) == SQLITE_DONE;
    // The statement must be reset before the next request can bind new values to it.
    sqlite3_reset(insert);
    http::response<http::string_body> res{ok ? http::status::ok : http::status::internal_server_error,
                                          req.version()};
    res.set(http::field::content_type, "application/json");
    res.body() = ok ? "{\"status\":\"queued\"}" : "{}";
    res.keep_alive(req.keep_alive());
    res.prepare_payload();
    http::write(socket, res, ec);
    if (ec || !req.keep_alive()) break;
  }
  sqlite3_finalize(insert);
  sqlite3_close(db);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: min_service DB-FILE\n");
    return 2;
  }
  sqlite3* db = nullptr;
  if (sqlite3_open(argv[1], &db) != SQLITE_OK) return 1;
  sqlite3_exec(db,
               "PRAGMA journal_mode=WAL; CREATE TABLE IF NOT EXISTS events (id TEXT PRIMARY KEY, "
               "body TEXT NOT NULL)",
               nullptr, nullptr, nullptr);
  sqlite3_close(db);
  asio::io_context ioc;
  // Port 0 lets the system pick a free one; the line printed next is how a caller learns it.
  tcp::acceptor acceptor(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  std::printf("listening on http://127.0.0.1:%d\n", acceptor.local_endpoint().port());
  // Stdout is buffered when it goes to a pipe, and the loop below never ends, so without the flush
  // a waiting reader might not see the address.
  std::fflush(stdout);
  for (;;) {
    beast::error_code ec;
    tcp::socket socket(ioc);
    acceptor.accept(socket, ec);
    if (ec) continue;
    std::thread(Serve, std::move(socket), std::string(argv[1])).detach();
  }
}
