// Server messages on the room stream: the stream is split into records, each record goes
// through the room's handling (bookkeeping such as the own peer id and the reconnect token,
// user-data unpacking, the filter) to the JSON text handed to the bindings. Every text that
// reaches them must be JSON the reader accepts.

#include <memory>
#include <string>
#include <vector>

#include "fuzz_support.hpp"
#include "lumo/client/downstream.hpp"
#include "lumo/client/room.hpp"
#include "lumo/common/json.hpp"
#include "lumo/common/room_filter.hpp"
#include "lumo/common/streams/record_buffer.hpp"

using namespace lumo;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> delivered;
  auto downstream = std::make_shared<client::Downstream>([&](client::RoomEvent e) {
    if (auto* rpc = std::get_if<client::RoomEventRpc>(&e)) delivered.push_back(rpc->json);
  });
  wire::HelloRoom hello;
  hello.token = "t";
  hello.user_data = wire::UserData::binary({});
  auto [room, commands] = client::Room::create(rt::Handle(), std::string("gw.example"), std::move(hello), downstream);
  PassThroughFilter filter;
  std::weak_ptr<client::Room> weak = room;

  streams::RecordBuffer records;
  records.append(std::span<const std::uint8_t>(data, size));
  while (auto record = records.next()) {
    if (!*record) break;
    (void)client::Room::handle_rpc_frame(filter, weak, **record);
  }
  for (const auto& json : delivered) {
    auto parsed = wire::parse_json(json);
    if (!parsed) FUZZ_CHECK(parsed.error().message().find("recursion") != std::string::npos);
  }
  return 0;
}
