/*
 * Test doubles for room tests that stand in for the room's edges. Recorder collects every
 * RoomEvent a Downstream receives, under a mutex, so tests can read events while the runtime
 * delivers them. The filters and FakeConnection replace the room's filter and connection slot, and
 * they record what passes through so tests can check it. run_until drives a runtime until a
 * condition holds. RoomFixture builds a room with no worker and hands it the fake connection only
 * when connect() is called.
 */
#pragma once
// Fakes shared by the room tests: a recording downstream, filters, a fake connection, and a
// runtime driven until a condition holds.

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "lumo/client/downstream.hpp"
#include "lumo/client/room.hpp"
#include "lumo/common/datagram.hpp"
#include "lumo/common/json.hpp"
#include "lumo/common/msgpack.hpp"
#include "lumo/common/runtime/runtime.hpp"
#include "lumo/testing/wait.hpp"

namespace lumo::client::testing {

using wire::MsgpackValue;

struct Recorder {
  std::mutex mutex;
  std::vector<RoomEvent> events;

  // The callback captures this, so the Recorder must outlive every Downstream it hands out.
  std::shared_ptr<Downstream> downstream() {
    return std::make_shared<Downstream>([this](RoomEvent e) {
      std::lock_guard l(mutex);
      events.push_back(std::move(e));
    });
  }
  // Returns the events so far and leaves the list empty, so the next check sees only later events.
  std::vector<RoomEvent> take() {
    std::lock_guard l(mutex);
    return std::exchange(events, {});
  }
  // "Joining:initial connect", "Joined:", "Closed:..." for the status events so far.
  std::vector<std::string> statuses() {
    std::lock_guard l(mutex);
    std::vector<std::string> out;
    // Indexed by the status's integer value: 0 is Joining, 1 is Joined and 2 is Closed.
    static const char* names[] = {"Joining", "Joined", "Closed"};
    for (const auto& e : events) {
      if (auto* s = std::get_if<RoomEventStatusChanged>(&e)) {
        out.push_back(std::string(names[static_cast<int>(s->status)]) + ":" + s->message);
      }
    }
    return out;
  }
};

// Refuses everything.
class RefusingFilter final : public RoomFilter {
 public:
  std::optional<Bytes> filter_outgoing_user_data(Bytes) override { return std::nullopt; }
  std::optional<Bytes> filter_incoming_user_data(std::uint32_t, Bytes) override { return std::nullopt; }
  std::optional<Bytes> filter_outgoing_message(Bytes) override { return std::nullopt; }
  std::optional<Bytes> filter_incoming_message(std::uint32_t, Bytes) override { return std::nullopt; }
};

// Prefixes a marker byte on the way out and records each call.
class MarkingFilter final : public RoomFilter {
 public:
  std::vector<std::string> calls;
  // Calls are pushed without a lock, so only one thread may use this filter at a time.
  std::optional<Bytes> filter_outgoing_user_data(Bytes b) override {
    calls.push_back("out_user_data");
    // Outgoing bytes {0x01} leave as {0xEE, 0x01}; the incoming methods return their bytes
    // unchanged.
    b.insert(b.begin(), 0xEE);
    return b;
  }
  std::optional<Bytes> filter_incoming_user_data(std::uint32_t p, Bytes b) override {
    calls.push_back("in_user_data " + std::to_string(p));
    return b;
  }
  std::optional<Bytes> filter_outgoing_message(Bytes b) override {
    calls.push_back("out_message");
    b.insert(b.begin(), 0xEE);
    return b;
  }
  std::optional<Bytes> filter_incoming_message(std::uint32_t p, Bytes b) override {
    calls.push_back("in_message " + std::to_string(p));
    return b;
  }
};

class FakeConnection final : public RoomConnection {
 public:
  std::mutex mutex;
  std::vector<Bytes> datagrams;
  std::optional<std::size_t> max_size = 1200;
  bool refuse = false;
  std::string uri = "https://sfu.example:4433/";
  std::uint64_t session = 0;
  std::function<std::shared_ptr<SocketStreamSink>()> open_stream;
  std::shared_ptr<StreamDrain> pool_end;  // what the pool's end would wait for

  bool send_datagram(ByteSpan bytes) override {
    std::lock_guard l(mutex);
    // With refuse set the send fails and nothing is stored.
    if (refuse) return false;
    datagrams.emplace_back(bytes.begin(), bytes.end());
    return true;
  }
  std::optional<std::size_t> max_datagram_size() const override { return max_size; }
  std::string server_uri() const override { return uri; }
  std::uint64_t session_id() const override { return session; }
  rt::Task<std::shared_ptr<SocketStreamSink>> open_uni_stream() override {
    // Without an open_stream function the stream is nullptr.
    co_return open_stream ? open_stream() : nullptr;
  }
  std::shared_ptr<void> hold_until_sent(std::function<void()> finish) override {
    // Without pool_end the returned handle is nullptr and holds nothing back.
    return pool_end ? pool_end->hold(std::move(finish)) : nullptr;
  }
};

// A socket datagram of session 0 as it arrives: priority 3, label 4.
inline Bytes socket_datagram(SocketAddress address, Bytes payload) {
  // The output starts with one 0x00 byte before the datagram is encoded into it.
  Bytes out{0x00};
  wire::Datagram d{wire::Datagram::Socket{wire::SocketHeader{address, 3, 4}, payload}};
  // EXPECT rather than ASSERT: a failed encode marks the test failed but still returns the bytes.
  EXPECT_TRUE(wire::Datagram::encode(d, out));
  return out;
}

inline MsgpackValue str(const char* s) { return MsgpackValue::string(s); }
inline MsgpackValue bin(Bytes b) { return MsgpackValue::binary(std::move(b)); }

// {name: {entries...}}
inline MsgpackValue message(const char* name, wire::MsgpackMap body) {
  return MsgpackValue::map({{str(name), MsgpackValue::map(std::move(body))}});
}

inline wire::HelloRoom hello_with_token(std::string token) {
  wire::HelloRoom h;
  h.token = std::move(token);
  h.user_data = wire::UserData::binary({});
  return h;
}

// Runs `runtime` until `done` holds, at most the tests' wait limit; the test fails if it never does.
inline void run_until(rt::Runtime& runtime, const std::function<bool()>& done) {
  // Polls done every millisecond and stops at the deadline, so a condition that never holds costs
  // one wait limit rather than a hang.
  runtime.block_on([](std::function<bool()> d) -> rt::Task<void> {
    const auto deadline = rt::Clock::now() + lumo::testing::wait_limit();
    while (!d() && rt::Clock::now() < deadline) co_await rt::sleep(std::chrono::milliseconds(1));
  }(done));
  // Checks done once more after the loop, so a timeout fails the test here.
  ASSERT_TRUE(done());
}

// A room without a worker, its command queue and a fake connection for its slot.
struct RoomFixture {
  Recorder recorder;
  std::shared_ptr<Room> room;
  rt::unbounded::Receiver<RoomCommand> commands;
  std::shared_ptr<FakeConnection> conn = std::make_shared<FakeConnection>();

  explicit RoomFixture(wire::HelloRoom hello = hello_with_token("t")) {
    // A default rt::Handle is passed, and the command queue's receiving end is kept on the fixture
    // with no worker reading it.
    auto [r, rx] = Room::create(rt::Handle(), std::string("gw.example"), std::move(hello), recorder.downstream());
    room = r;
    commands = std::move(rx);
  }
  // Puts the fake connection into the room's connection slot; until this runs, the slot is not set
  // to conn.
  void connect() { room->connection()->set(conn); }
};

}  // namespace lumo::client::testing
