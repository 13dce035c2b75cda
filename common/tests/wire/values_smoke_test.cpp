/*
 * Converts one JSON text to a MessagePack value, encodes it to fixed bytes, decodes those bytes
 * back and renders JSON again. Each step must reproduce the previous one, including the key order
 * "b" before "a".
 */
#include <gtest/gtest.h>

#include "lumo/common/json.hpp"
#include "lumo/common/msgpack.hpp"

using namespace lumo::wire;

TEST(ValuesSmoke, JsonToMsgpackExample) {
  auto v = msgpack_value_from_json(R"({"b":1,"a":[true,null,-2,2.5]})");
  ASSERT_TRUE(v.has_value()) << v.error().message();
  Bytes out;
  ASSERT_TRUE(msgpack_value_to_msgpack(*v, out).has_value());
  Bytes expect = {0x82, 0xa1, 0x62, 0x01, 0xa1, 0x61, 0x94, 0xc3, 0xc0, 0xfe, 0xcb,
                  0x40, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
  EXPECT_EQ(out, expect);
  ByteSpan in = out;
  auto back = read_msgpack_value(in, kMsgpackDepthLimit);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, *v);
  std::string json;
  ASSERT_TRUE(msgpack_value_to_json(*back, json).has_value());
  EXPECT_EQ(json, R"({"b":1,"a":[true,null,-2,2.5]})");
}
