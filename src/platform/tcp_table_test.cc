/*
 * Checks the table parser and the owner rule on fixed text, without touching the machine's own
 * sockets. Each row of the sample tables carries a different uid, so the uids that come back show
 * exactly which rows passed Scan and ListensForLoopback. ListenerOwner is tested apart from them,
 * with plain lists of uids.
 */
#include "platform/tcp_table.h"

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace quillmark::platform::tcp_table {
namespace {

// Rows as Linux prints them on a little-endian machine; 1F90 is port 8080.
constexpr const char* kTcp =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
    "   0: 0100007F:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 1 1\n"
    "   1: 00000000:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1001        0 2 1\n"
    "   2: 0200A8C0:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1002        0 3 1\n"
    "   3: 0100007F:1F90 0100007F:D431 01 00000000:00000000 00:00000000 00000000  1003        0 4 1\n"
    "   4: 0100007F:1F91 00000000:0000 0A 00000000:00000000 00:00000000 00000000\n"
    "   5: 0100007G:1F92 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1005        0 5 1\n";
constexpr const char* kTcp6 =
    "  sl  local_address                         remote_address                        st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
    "   0: 0000000000000000FFFF00000100007F:1F90 00000000000000000000000000000000:0000 0A 00000000:00000000 00:00000000 00000000  2000        0 6 1\n"
    "   1: 00000000000000000000000000000000:1F90 00000000000000000000000000000000:0000 0A 00000000:00000000 00:00000000 00000000  2001        0 7 1\n"
    "   2: 00000000000000000000000001000000:1F90 00000000000000000000000000000000:0000 0A 00000000:00000000 00:00000000 00000000  2002        0 8 1\n";

// Gives the uids in table order; the callback returns true so that Scan goes on to the last row.
std::vector<uint32_t> LoopbackListeners(const char* text, size_t words, uint16_t port) {
  std::vector<uint32_t> uids;
  Scan(text, words, [&](const Row& r) {
    if (ListensForLoopback(r, port, words)) uids.push_back(r.uid);
    return true;
  });
  return uids;
}

// Which rows answer a connection to 127.0.0.1: loopback and every address, in either
// table; not a LAN address, a connection, ::1, another port, or a row cut short or
// garbled.
TEST(TcpTable, FindsTheListenersALoopbackConnectionReaches) {
  // Finds the byte order at run time: the bytes 1, 0, 0, 0 read as 1 only on a little-endian
  // machine. Elsewhere Word would build other values than the sample text holds.
  const unsigned char probe[4] = {1, 0, 0, 0};
  uint32_t word = 0;
  std::memcpy(&word, probe, 4);
  if (word != 1) GTEST_SKIP() << "the rows are as a little-endian machine prints them";
  EXPECT_EQ(LoopbackListeners(kTcp, 1, 8080), (std::vector<uint32_t>{1000, 1001}));
  EXPECT_EQ(LoopbackListeners(kTcp6, 4, 8080), (std::vector<uint32_t>{2000, 2001}));
  // Row 4 has port 1F91 (8081) and would match, but it ends after seven fields.
  EXPECT_TRUE(LoopbackListeners(kTcp, 1, 8081).empty()) << "a row without its uid is skipped";
  // Row 5 has port 1F92 (8082), but the G in its address is no hex digit.
  EXPECT_TRUE(LoopbackListeners(kTcp, 1, 8082).empty()) << "a garbled address is skipped";
}

TEST(TcpTable, ScanStopsWhenTold) {
  int rows = 0;
  // The callback returns true at 1 and false at 2; four rows of kTcp are readable, so a Scan that
  // ignored the answer would count 4.
  Scan(kTcp, 1, [&](const Row&) { return ++rows < 2; });
  EXPECT_EQ(rows, 2);
}

TEST(TcpTable, ListenerOwnerIsOneUser) {
  // The same uid twice is one owner, as when a user listens in both tcp and tcp6; no uid, or two
  // different ones, is an error.
  struct Case {
    std::vector<uint32_t> taken;
    bool ok;
    uint32_t owner;
  } cases[] = {{{}, false, 0}, {{7}, true, 7}, {{7, 7}, true, 7}, {{7, 8}, false, 0}};
  for (const auto& c : cases) {
    ListenerOwner o;
    for (uint32_t uid : c.taken) o.Take(uid);
    auto got = o.Owner(8080);
    ASSERT_EQ(got.has_value(), c.ok) << c.taken.size();
    // The owner of a failing case is a mere placeholder and is not compared.
    if (c.ok) EXPECT_EQ(*got, c.owner);
  }
}

}  // namespace
}  // namespace quillmark::platform::tcp_table
