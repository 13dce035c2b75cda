// sync.hpp stands on its own: this file includes it first, with nothing before it, and uses
// the channels without the runtime header.
#include "lumo/common/runtime/sync.hpp"

#include <gtest/gtest.h>

namespace lumo::rt {
namespace {

TEST(SyncHeader, CompilesAloneAndItsChannelsWork) {
  auto [tx, rx] = unbounded::channel<int>();
  EXPECT_TRUE(tx.send(7));
  EXPECT_EQ(rx.try_recv(), 7);
  EXPECT_EQ(rx.try_recv(), std::nullopt);

  auto [wtx, wrx] = watch::channel<int>(1);
  wtx.send(2);
  EXPECT_EQ(wrx.borrow_and_update(), 2);
}

}  // namespace
}  // namespace lumo::rt
