/*
 * Tests the connection rules for HTTP/3 unidirectional streams. It covers the bytes a client opens
 * its control stream with and the ConnectionClose chosen for the peer's first and later control
 * frames. It also covers the action for each incoming stream type, the stream limit that
 * UniStreamCredit raises and lowers, and StreamBudget's byte shares. Log records captured under
 * kTarget are checked too, including that silent closes write none.
 */
#include "lumo/common/h3/control_rules.hpp"

#include <gtest/gtest.h>

#include "lumo/common/h3/credit.hpp"
#include "lumo/common/log.hpp"
#include "test_util.hpp"

using namespace lumo::h3;
using h3test::Bytes;
using h3test::hex;
using lumo::log::Level;

namespace {

constexpr const char* kTarget = "weft_common::h3::uni_streams";

// A FrameRead holds a frame, or an error as built by failure(); std::nullopt stands for an ended
// stream in the cases below.
FrameRead frame(Frame::Variant v) { return FrameRead(Frame(std::move(v))); }
FrameRead failure(FrameError e) { return FrameRead(lumo::unexpected(std::move(e))); }

// Only the two datagram settings matter to check_peer_settings; every other field stays zero.
Settings settings_with(uint64_t h3_datagram, uint64_t draft4) {
  Settings s;
  s.h3_datagram = h3_datagram;
  s.h3_datagram_draft4 = draft4;
  return s;
}

}  // namespace

// The 26 bytes are one byte followed by the 25-byte encoded client settings frame, whose 23-byte
// payload frame_test checks.
TEST(ControlStream, ClientHeaderIsTheTwentySixBytes) {
  auto bytes = client_control_stream_header();
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes, hex("00 04 17 08 01 33 01 80 ff d2 77 01 ab 60 37 42 01 c0 00 00 00 c6 71 70 6a 01"));
  EXPECT_EQ(bytes->size(), 26u);
}

// Settings are accepted when either datagram setting is exactly 1; a value of 2 counts as missing.
// A first frame that is not settings, an ended stream or a read error closes with the settings
// error and logs nothing. Missing datagrams log an error, and acceptance logs the settings at
// debug level.
TEST(ControlStream, PeerSettingsChecks) {
  const ConnectionClose settings_error{0x109, "first frame must be a valid settings frame"};
  const ConnectionClose missing{0x10a, "datagrams must be enabled"};
  struct Case {
    const char* name;
    FrameRead first;
    std::optional<ConnectionClose> close;
  };
  const Case cases[] = {
      {"draft4 only", frame(settings_with(0, 1)), std::nullopt},
      {"h3_datagram only", frame(settings_with(1, 0)), std::nullopt},
      {"both", frame(settings_with(1, 1)), std::nullopt},
      {"neither", frame(Settings{}), missing},
      {"value 2", frame(settings_with(2, 0)), missing},
      {"reserved first", frame(Frame::Reserved{0x21, {}}), settings_error},
      {"data first", frame(Frame::Data{}), settings_error},
      {"stream ended", std::nullopt, settings_error},
      {"unreadable", failure(FrameError::settings(SettingsError::repeated(8))), settings_error},
      {"unknown frame", failure(FrameError::unknown_frame(7)), settings_error},
  };
  for (const auto& c : cases) {
    lumo::log::CaptureSink logs;
    EXPECT_EQ(check_peer_settings(c.first), c.close) << c.name;
    if (c.close == missing) {
      EXPECT_TRUE(logs.contains(Level::Error, kTarget,
                                "rejected connection because of invalid settings: datagrams must be enabled"));
    }
    if (c.close == settings_error) {
      EXPECT_TRUE(logs.records().empty()) << c.name;
    }
    if (!c.close) {
      EXPECT_TRUE(logs.contains(Level::Debug, kTarget, "received Settings {")) << c.name;
    }
  }
}

// After the first frame, reserved frames pass silently and the stream ending closes the
// connection. Other known frames are forbidden and logged by their debug form. Unknown type 0x07
// and 0x10 are tolerated silently, while 0x08 and 0x05 close with a log entry. Incomplete and
// settings errors close as unexpected and log the debug form, and too_large has a close of its
// own. Cases without a log entry must write no error record.
TEST(ControlStream, LaterFrames) {
  struct Case {
    const char* name;
    FrameRead next;
    std::optional<ConnectionClose> close;
    const char* log;
  };
  const Case cases[] = {
      {"reserved", frame(Frame::Reserved{0x21, {1}}), std::nullopt, nullptr},
      {"end", std::nullopt, ConnectionClose{0x104, "control stream closed"}, nullptr},
      {"data", frame(Frame::Data{}), ConnectionClose{0x105, "received forbidden frame in control stream"},
       "received unexpected Data([]) in control stream"},
      {"second settings", frame(Settings{}), ConnectionClose{0x105, "received forbidden frame in control stream"},
       "received unexpected Settings("},
      {"headers", FrameRead(Frame::headers({})), ConnectionClose{0x105, "received forbidden frame in control stream"},
       "received unexpected Headers("},
      {"webtransport", frame(Frame::WebTransportBidiStream{0}),
       ConnectionClose{0x105, "received forbidden frame in control stream"},
       "received unexpected WebTransportBidiStream(0) in control stream"},
      {"goaway", failure(FrameError::unknown_frame(0x07)), std::nullopt, nullptr},
      {"extension frame", failure(FrameError::unknown_frame(0x10)), std::nullopt, nullptr},
      {"http/2 window update", failure(FrameError::unknown_frame(0x08)),
       ConnectionClose{0x105, "received unknown frame in control stream"},
       "received unknown frame of type 0x08 in control stream"},
      {"push promise", failure(FrameError::unknown_frame(0x05)),
       ConnectionClose{0x105, "received unknown frame in control stream"},
       "received unknown frame of type 0x05 in control stream"},
      {"incomplete", failure(FrameError::incomplete(9)), ConnectionClose{0x106, "unexpected error"},
       "unexpected error in control: Incomplete(9)"},
      {"bad settings", failure(FrameError::settings(SettingsError::invalid())),
       ConnectionClose{0x106, "unexpected error"}, "unexpected error in control: Settings(Invalid)"},
      {"too large", failure(FrameError::too_large(0x21, 1 << 20)),
       ConnectionClose{0x107, "frame too large in control stream"}, "unexpected error in control: TooLarge("},
  };
  for (const auto& c : cases) {
    lumo::log::CaptureSink logs;
    EXPECT_EQ(check_peer_control_frame(c.next), c.close) << c.name;
    if (c.log) {
      EXPECT_TRUE(logs.contains(Level::Error, kTarget, c.log)) << c.name;
    } else {
      for (const auto& r : logs.records()) EXPECT_NE(r.level, Level::Error) << c.name;
    }
  }
}

// Types 0x02 and 0x03 stay open and 0x54 goes to WebTransport. Only the first 0x00 reads control;
// a second is a duplicate answered with duplicate_control_close, and none of these log. Type 0x01
// and an unlisted type such as 0x21 are refused with an error record, the latter naming the value
// in decimal, 33.
TEST(UniStreamDispatch, ByStreamType) {
  lumo::log::CaptureSink logs;
  UniStreamDispatch d;
  EXPECT_EQ(d.dispatch(0x02), UniStreamAction::KeepOpen);
  EXPECT_EQ(d.dispatch(0x03), UniStreamAction::KeepOpen);
  EXPECT_EQ(d.dispatch(0x54), UniStreamAction::WebTransport);
  EXPECT_FALSE(d.control_seen());
  EXPECT_EQ(d.dispatch(0x00), UniStreamAction::ReadControl);
  EXPECT_EQ(d.dispatch(0x00), UniStreamAction::DuplicateControl);
  EXPECT_EQ(UniStreamDispatch::duplicate_control_close(),
            (ConnectionClose{0x103, "multiple control streams per connection"}));
  EXPECT_TRUE(logs.records().empty());

  EXPECT_EQ(d.dispatch(0x01), UniStreamAction::Refuse);
  EXPECT_TRUE(logs.contains(Level::Error, kTarget, "h3 push not implemented"));
  EXPECT_EQ(d.dispatch(0x21), UniStreamAction::Refuse);
  EXPECT_TRUE(logs.contains(Level::Error, kTarget,
                            "failed reading stream type: No discriminant in enum `StreamType` matches the value `33`"));
}

// With 1 to 9 streams open the limit is 20, the 10th stream raises it to 30 and 20 open give 40;
// each raise reaches the callback, but the starting 20 does not. Closing back to 11 keeps 40,
// while at 10 open the limit drops straight to 20 and that drop is reported.
TEST(UniStreamCredit, StepsOfTheLimit) {
  std::vector<uint64_t> given;
  auto credit = std::make_shared<UniStreamCredit>([&](uint64_t limit) { given.push_back(limit); });
  std::vector<UniStreamCredit::Guard> streams;
  for (int i = 1; i <= 9; ++i) streams.push_back(UniStreamCredit::acquire(credit));
  EXPECT_EQ(credit->limit(), 20u);
  streams.push_back(UniStreamCredit::acquire(credit));  // 10th
  EXPECT_EQ(credit->limit(), 30u);
  for (int i = 11; i <= 20; ++i) streams.push_back(UniStreamCredit::acquire(credit));
  EXPECT_EQ(credit->limit(), 40u);
  EXPECT_EQ(given, (std::vector<uint64_t>{30, 40}));
  while (streams.size() > 11) streams.pop_back();
  EXPECT_EQ(credit->limit(), 40u);
  streams.pop_back();  // 10 open
  EXPECT_EQ(credit->open(), 10u);
  EXPECT_EQ(credit->limit(), 20u);
  EXPECT_EQ(given.back(), 20u);
}

// Closing all 10 streams drops the limit from 30 to 10, and the next acquire raises it back to 20,
// so the callback sees 30, 10, 20.
TEST(UniStreamCredit, FallsToTenAndRisesAgain) {
  std::vector<uint64_t> given;
  auto credit = std::make_shared<UniStreamCredit>([&](uint64_t limit) { given.push_back(limit); });
  std::vector<UniStreamCredit::Guard> streams;
  for (int i = 0; i < 10; ++i) streams.push_back(UniStreamCredit::acquire(credit));
  EXPECT_EQ(credit->limit(), 30u);
  streams.clear();
  EXPECT_EQ(credit->open(), 0u);
  EXPECT_EQ(credit->limit(), 10u);
  auto one = UniStreamCredit::acquire(credit);
  EXPECT_EQ(credit->limit(), 20u);
  EXPECT_EQ(given, (std::vector<uint64_t>{30, 10, 20}));
}

// However many streams are counted (the transport may admit a new one while an ended one is
// still being read), the limit stays between 10 and kMaxLimit, and streams that end bring it
// down in the usual steps.
TEST(UniStreamCredit, TheLimitStopsAtItsMaximum) {
  // The limit rises in steps of 10 through eight raises from 30 to kMaxLimit, and extra streams do
  // not push it further. Closing them all lowers it in steps of 20 to 20, never below 10 on the
  // way.
  std::vector<uint64_t> given;
  auto credit = std::make_shared<UniStreamCredit>([&](uint64_t limit) { given.push_back(limit); });
  std::vector<UniStreamCredit::Guard> streams;
  for (uint32_t i = 0; i < UniStreamCredit::kMaxLimit + 50; ++i) {
    streams.push_back(UniStreamCredit::acquire(credit));
    ASSERT_LE(credit->limit(), UniStreamCredit::kMaxLimit) << i;
  }
  EXPECT_EQ(credit->limit(), UniStreamCredit::kMaxLimit);
  EXPECT_EQ(given.back(), UniStreamCredit::kMaxLimit);
  const size_t raised = given.size();
  while (!streams.empty()) {
    streams.pop_back();
    ASSERT_GE(credit->limit(), 10u) << streams.size();
    ASSERT_LE(credit->limit(), UniStreamCredit::kMaxLimit) << streams.size();
  }
  EXPECT_EQ(credit->limit(), 20u);
  EXPECT_EQ(given, (std::vector<uint64_t>{30, 40, 50, 60, 70, 80, 90, 100, 80, 60, 40, 20}));
  EXPECT_EQ(raised, 8u);
}

// A connection's budget for unfinished records: shares grow while it has room, shrink at any
// time, and go back when they end.
TEST(StreamBudget, SharesTakeAndGiveBack) {
  // With a budget of 100, a takes 60. b asking for 41 would reach 101, so it is refused and b
  // keeps 0, while 40 fits exactly. a growing to 61 fails while b holds 40. Shrinking a to 10
  // succeeds and frees room for b's 90. The moved share carries the 90 and returns it when
  // destroyed, leaving 10. A share without a budget accepts any size.
  auto budget = std::make_shared<StreamBudget>(100);
  StreamBudget::Share a(budget), b(budget);
  EXPECT_TRUE(a.set(60));
  EXPECT_FALSE(b.set(41));
  EXPECT_EQ(b.held(), 0u);
  EXPECT_TRUE(b.set(40));
  EXPECT_EQ(budget->held(), 100u);
  EXPECT_FALSE(a.set(61));
  EXPECT_EQ(a.held(), 60u);
  EXPECT_TRUE(a.set(10));
  EXPECT_TRUE(b.set(90));
  {
    StreamBudget::Share moved(std::move(b));
    EXPECT_EQ(moved.held(), 90u);
    EXPECT_EQ(budget->held(), 100u);
  }
  EXPECT_EQ(budget->held(), 10u);
  StreamBudget::Share none;
  EXPECT_TRUE(none.set(SIZE_MAX));  // no budget: not counted
}

// Releasing a guard after its credit object is gone calls no callback.
TEST(UniStreamCredit, StreamsOutlivingTheRecordGiveNothingBack) {
  int calls = 0;
  auto credit = std::make_shared<UniStreamCredit>([&](uint64_t) { ++calls; });
  auto guard = UniStreamCredit::acquire(credit);
  credit.reset();
  guard.release();  // no crash, no call
  EXPECT_EQ(calls, 0);
}
