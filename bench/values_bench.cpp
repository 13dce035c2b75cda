// Costs of the dynamic-value codecs on a typical room message, and of the record splitter
// on a record that keeps arriving.

#include <benchmark/benchmark.h>

#include "lumo/common/authorization.hpp"
#include "lumo/common/json.hpp"
#include "lumo/common/msgpack.hpp"
#include "lumo/common/streams/record_buffer.hpp"

namespace {

using namespace lumo::wire;

const char* kMessage =
    R"({"MessageReceived":{"sender_peer_id":4711,"message":{"text":"hello there","seq":12345,)"
    R"("pos":[1.5,-2.25,0.0],"tags":["a","b","c"],"meta":{"ok":true,"n":null}}}})";

MsgpackValue message_value() { return *msgpack_value_from_json(kMessage); }

void BM_MsgpackEncode(benchmark::State& state) {
  MsgpackValue v = message_value();
  Bytes out;
  for (auto _ : state) {
    out.clear();
    benchmark::DoNotOptimize(msgpack_value_to_msgpack(v, out));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * out.size()));
}
BENCHMARK(BM_MsgpackEncode);

void BM_MsgpackDecode(benchmark::State& state) {
  Bytes bytes = encode_msgpack(message_value());
  for (auto _ : state) {
    ByteSpan in = bytes;
    benchmark::DoNotOptimize(read_msgpack_value(in, kMsgpackDepthLimit));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_MsgpackDecode);

void BM_MsgpackToJson(benchmark::State& state) {
  MsgpackValue v = message_value();
  for (auto _ : state) {
    std::string out;
    out.reserve(128);
    benchmark::DoNotOptimize(msgpack_value_to_json(v, out));
  }
}
BENCHMARK(BM_MsgpackToJson);

void BM_JsonToMsgpackValue(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(msgpack_value_from_json(kMessage));
}
BENCHMARK(BM_JsonToMsgpackValue);

// A peer's message as the room unpacks it for its event (the body of kMessage's "message"),
// against reading the same bytes alone: the difference is the check that JSON can show it.
Bytes peer_message_bytes() {
  const MsgpackValue v = message_value();
  const MsgpackValue& body = v.as_map().front().second;
  for (const auto& [key, value] : body.as_map()) {
    if (key.is_string() && key.as_string().bytes == "message") return encode_msgpack(value);
  }
  return {};
}

void BM_UnpackPeerMessage(benchmark::State& state) {
  const Bytes bytes = peer_message_bytes();
  for (auto _ : state) benchmark::DoNotOptimize(unpack_user_data(bytes));
}
BENCHMARK(BM_UnpackPeerMessage);

void BM_ReadPeerMessage(benchmark::State& state) {
  const Bytes bytes = peer_message_bytes();
  for (auto _ : state) {
    ByteSpan in = bytes;
    benchmark::DoNotOptimize(read_msgpack_value(in, kMsgpackDepthLimit));
  }
}
BENCHMARK(BM_ReadPeerMessage);

// A record that never completes (an array announcing 2^32 - 1 items, then nils) arriving in
// chunks, with a look for a whole record after each chunk, as the room stream reader does.
// Arguments: bytes in all, chunk size. The cost per byte stays flat as the record grows.
void BM_RecordSplitterUnfinishedRecord(benchmark::State& state) {
  const auto total = static_cast<std::size_t>(state.range(0));
  const Bytes chunk(static_cast<std::size_t>(state.range(1)), 0xc0);
  const Bytes head = {0xdd, 0xff, 0xff, 0xff, 0xff};
  for (auto _ : state) {
    lumo::streams::RecordBuffer buffer;
    buffer.append(head);
    for (std::size_t fed = head.size(); fed < total; fed += chunk.size()) {
      buffer.append(chunk);
      benchmark::DoNotOptimize(buffer.next());
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * total));
}
BENCHMARK(BM_RecordSplitterUnfinishedRecord)->Args({256 << 10, 1200})->Args({1 << 20, 1200})->Args({4 << 20, 8192});

}  // namespace
