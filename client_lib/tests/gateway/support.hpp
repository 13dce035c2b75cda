#pragma once
// Shared pieces of the gateway and connect tests: unsigned test tokens, a room that keeps a
// token under a lock, a scripted session open, and the fake gateway.

#include <gtest/gtest.h>

#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "lumo/client/connect.hpp"
#include "lumo/common/json.hpp"
#include "lumo/common/runtime/runtime.hpp"
#include "lumo/common/token.hpp"
#include "lumo/testing/gateway_fixture.hpp"
#include "lumo/testing/pki.hpp"

namespace lumo::client::test {

// The claims of a test token; absent members are left out.
struct Claims {
  std::optional<std::string> aud;  // JSON text: "\"sfu\"", "[\"sfu\",\"gateway\"]"
  std::optional<std::string> cid = "c1";
  std::optional<std::string> adr = "room.example:4433";
  std::string uid = "u1";
  std::string rid = "\"r1\"";  // JSON text
  std::optional<int64_t> exp;
  std::optional<uint32_t> pid;
  std::optional<std::string> tgs;  // JSON text

  std::string json() const {
    std::string out = "{\"uid\":";
    wire::write_json_string(uid, out);
    out += ",\"rid\":" + rid;
    if (cid) {
      out += ",\"cid\":";
      wire::write_json_string(*cid, out);
    }
    if (adr) {
      out += ",\"adr\":";
      wire::write_json_string(*adr, out);
    }
    if (aud) out += ",\"aud\":" + *aud;
    if (exp) out += ",\"exp\":" + std::to_string(*exp);
    if (pid) out += ",\"pid\":" + std::to_string(*pid);
    if (tgs) out += ",\"tgs\":" + *tgs;
    out += "}";
    return out;
  }
  std::string text() const { return token::sign_token(std::nullopt, nullptr, json()); }
  token::Token decoded() const {
    auto t = token::decode_token(text(), token::DecodeOnly{});
    EXPECT_TRUE(t) << json();
    return *t;
  }
};

inline const std::string kSfu = "\"sfu\"";
inline const std::string kGateway = "\"gateway\"";
inline const std::string kSfuList = "[\"sfu\"]";
inline const std::string kBoth = "[\"sfu\",\"gateway\"]";

// A room whose join parameters hold only a token.
class FakeRoom final : public ConnectRoom {
 public:
  explicit FakeRoom(std::string token) : token_(std::move(token)) {}
  void with_join_token(const std::function<void(std::string&)>& fn) override {
    std::lock_guard l(mutex_);
    ++locks_;
    fn(token_);
  }
  bool pool_alive() const override { return alive_; }
  wire::HelloRoom join_hello() const override {
    std::lock_guard l(mutex_);
    wire::HelloRoom hello;
    hello.token = token_;
    hello.room_id = "r1";
    return hello;
  }

  std::string token() const {
    std::lock_guard l(mutex_);
    return token_;
  }
  int locks() const {
    std::lock_guard l(mutex_);
    return locks_;
  }
  void set_pool_alive(bool alive) { alive_ = alive; }

 private:
  mutable std::mutex mutex_;
  std::string token_;
  int locks_ = 0;
  bool alive_ = true;
};

// What the scripted session open yields.
struct FakeSession {
  std::string server_uri;
  std::string hello_token;
};
struct Hang {};  // never finishes
using OpenOutcome = std::variant<std::monostate /* success */, SessionError, Hang>;

class ScriptedOpener {
 public:
  void script(OpenOutcome outcome) { script_.push_back(std::move(outcome)); }
  const std::vector<SessionTarget>& targets() const { return targets_; }

  SessionOpener<FakeSession> fn() {
    return [this](SessionTarget target) { return open(this, std::move(target)); };
  }

 private:
  static rt::Task<Expected<FakeSession, SessionError>> open(ScriptedOpener* self, SessionTarget target) {
    self->targets_.push_back(target);
    OpenOutcome outcome;
    if (!self->script_.empty()) {
      outcome = std::move(self->script_.front());
      self->script_.pop_front();
    }
    if (std::holds_alternative<Hang>(outcome)) {
      co_await rt::sleep(std::chrono::hours(1));
    }
    if (auto* e = std::get_if<SessionError>(&outcome)) co_return unexpected(*e);
    co_return FakeSession{target.server_uri, target.hello.token};
  }

  std::deque<OpenOutcome> script_;
  std::vector<SessionTarget> targets_;
};

using testing::start_gateway;

// Trusts the test authority (the process-wide client reads the setting when it is built).
class GatewayTest : public ::testing::Test {
 protected:
  GatewayTest() : trust_(testing::TestPki::shared().ca_cert) {}
  testing::ScopedTrust trust_;
};

}  // namespace lumo::client::test
