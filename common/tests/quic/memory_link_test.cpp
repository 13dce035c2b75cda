// The link in memory that pairs connections without sockets: packets arrive later on the
// executor and in batches, those for another address or chosen by the loss pattern never.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quic/memory_link.hpp"

namespace lumo::quic::detail {
namespace {

using namespace std::chrono_literals;

const UdpEndpoint kA{asio::ip::make_address_v4("127.0.0.1"), 1000};
const UdpEndpoint kB{asio::ip::make_address_v4("127.0.0.1"), 2000};

// What a receiver saw: "<byte>" for a packet (its first byte), "|" for the end of a batch.
struct Log {
  std::string events;
  std::vector<UdpEndpoint> from;
};

PacketPath::Receiver recorder(const std::shared_ptr<Log>& log) {
  return PacketPath::Receiver{[log](const uint8_t* data, size_t size, const UdpEndpoint& from) {
                                log->events += size ? std::to_string(data[0]) + " " : "? ";
                                log->from.push_back(from);
                              },
                              [log] { log->events += "| "; }};
}

// Lets the executor run until `done` holds (bounded by the caller's limit). Callers pass a
// named function: g++ 12 mishandles a temporary argument of a coroutine in a co_await.
rt::Task<void> until(std::function<bool()> done) {
  auto ex = co_await asio::this_coro::executor;
  while (!done()) co_await asio::post(ex, asio::use_awaitable);
}

std::string expected_batches(int first, int count, int batch) {
  std::string out;
  for (int i = 0; i < count; ++i) {
    out += std::to_string(first + i) + " ";
    if ((i + 1) % batch == 0 || i + 1 == count) out += "| ";
  }
  return out;
}

TEST(MemoryLink, DeliversLaterInBatchesOfSixtyFour) {
  auto runtime = rt::Runtime::current_thread();
  auto r = runtime->block_on(rt::timeout(5s, []() -> rt::Task<std::pair<std::string, std::string>> {
    auto ex = co_await asio::this_coro::executor;
    auto [a, b] = memory_link(ex, kA, kB);
    auto at_b = std::make_shared<Log>();
    // Sent before the receiving end starts: kept for it.
    for (uint8_t i = 0; i < 70; ++i) a->send(&i, 1, kB);
    b->start(recorder(at_b));
    std::string during_send = at_b->events;
    std::function<bool()> all_in = [at_b] { return at_b->from.size() == 70; };
    co_await until(all_in);
    for (const auto& from : at_b->from) EXPECT_EQ(from, kA);
    co_return std::pair{during_send, at_b->events};
  }()));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->first, "");  // never from inside send or start
  EXPECT_EQ(r->second, expected_batches(0, 70, 64));
}

TEST(MemoryLink, LosesByThePatternAndByAddress) {
  auto runtime = rt::Runtime::current_thread();
  auto r = runtime->block_on(rt::timeout(5s, []() -> rt::Task<std::vector<std::string>> {
    auto ex = co_await asio::this_coro::executor;
    auto asked = std::make_shared<std::string>();
    MemoryLinkOptions options;
    options.drop = [asked](bool to_second, std::span<const uint8_t> p) {
      *asked += (to_second ? "b" : "a") + std::to_string(p[0]) + " ";
      return p[0] % 3 == 0;
    };
    auto [a, b] = memory_link(ex, kA, kB, options);
    auto at_a = std::make_shared<Log>(), at_b = std::make_shared<Log>();
    a->start(recorder(at_a));
    b->start(recorder(at_b));
    for (uint8_t i = 1; i <= 4; ++i) a->send(&i, 1, kB);
    for (uint8_t i = 5; i <= 7; ++i) b->send(&i, 1, kA);
    uint8_t stray = 8;
    a->send(&stray, 1, kA);  // to its own address: nobody there
    std::function<bool()> all_in = [at_a, at_b] { return at_a->from.size() == 2 && at_b->from.size() == 3; };
    co_await until(all_in);
    // A closed end takes nothing more and sends nothing.
    b->close();
    uint8_t late = 10;
    a->send(&late, 1, kB);
    b->send(&late, 1, kA);
    co_await asio::post(ex, asio::use_awaitable);
    co_return std::vector<std::string>{*asked, at_a->events, at_b->events};
  }()));
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)[0], "b1 b2 b3 b4 a5 a6 a7 b8 b10 ");
  EXPECT_EQ((*r)[1], "5 7 | ");
  EXPECT_EQ((*r)[2], "1 2 4 | ");
}

}  // namespace
}  // namespace lumo::quic::detail
