/*
 * One end of an in-memory packet link. Two ends are joined as peers and hold each other weakly, so
 * neither keeps the other alive. `send` copies the packet into the peer's inbox. The peer drains
 * that inbox in a handler posted to the executor, at most `kBatch` packets at a time, then reports
 * the end of the batch. Both ends share one options object, whose `drop` predicate decides which
 * packets are lost.
 */
#include "quic/memory_link.hpp"

#include <deque>

namespace lumo::quic::detail {

namespace {

// Caps the packets handed over per posted handler, so that one busy end cannot hold the executor.
constexpr size_t kBatch = 64;

class MemoryEnd final : public PacketPath, public std::enable_shared_from_this<MemoryEnd> {
 public:
  MemoryEnd(rt::Executor ex, UdpEndpoint address, bool first) : ex_(std::move(ex)), address_(address), first_(first) {}

  void join(const std::shared_ptr<MemoryEnd>& peer, std::shared_ptr<MemoryLinkOptions> options) {
    peer_ = peer;
    options_ = std::move(options);
  }

  void start(Receiver receiver) override {
    if (closed_) return;
    receiver_ = std::make_shared<Receiver>(std::move(receiver));
    schedule();
  }

  void send(const uint8_t* data, size_t size, const UdpEndpoint& to) override {
    if (closed_) return;
    auto peer = peer_.lock();
    // `drop` is asked before the peer and address checks. It therefore sees every packet sent on
    // an open end, in order, even one that is lost anyway.
    if (options_->drop && options_->drop(first_, std::span<const uint8_t>(data, size))) return;
    if (!peer || to != peer->address_) return;
    // The receiving end records this end's own address as the sender.
    peer->arrive(Bytes(data, data + size), address_);
  }

  void close() override {
    if (closed_) return;
    closed_ = true;
    // Releasing the receiver also releases what it captured, such as a connection holding itself
    // alive.
    receiver_.reset();
    inbox_.clear();
  }

  bool closed() const override { return closed_; }

 private:
  struct Packet {
    Bytes data;
    UdpEndpoint from;
  };

  void arrive(Bytes data, const UdpEndpoint& from) {
    if (closed_) return;
    inbox_.push_back({std::move(data), from});
    schedule();
  }

  void schedule() {
    // At most one handler is ever pending. Packets that arrive before `start`, or into an empty
    // inbox, are only queued.
    if (scheduled_ || !receiver_ || inbox_.empty()) return;
    scheduled_ = true;
    std::weak_ptr<MemoryEnd> weak = shared_from_this();
    asio::post(ex_, [weak] {
      if (auto self = weak.lock()) self->deliver();
    });
  }

  void deliver() {
    scheduled_ = false;
    // Keeps the end alive even if the receiver drops the last outside reference to it.
    auto self = shared_from_this();
    bool any = false;
    for (size_t i = 0; i < kBatch && !inbox_.empty(); ++i) {
      // The receiver may close the end or start it anew while it handles a packet.
      auto receiver = receiver_;
      if (!receiver) return;
      Packet p = std::move(inbox_.front());
      inbox_.pop_front();
      receiver->datagram(p.data.data(), p.data.size(), p.from);
      any = true;
    }
    // `batch_end` runs only when at least one packet was handed over and the receiver is still
    // set.
    if (auto receiver = receiver_; receiver && any) receiver->batch_end();
    // Picks up what is left: with 100 packets queued, 64 go now and 36 in the next handler.
    schedule();
  }

  rt::Executor ex_;
  UdpEndpoint address_;
  bool first_;
  std::weak_ptr<MemoryEnd> peer_;
  std::shared_ptr<MemoryLinkOptions> options_;
  std::shared_ptr<Receiver> receiver_;
  std::deque<Packet> inbox_;
  bool scheduled_ = false;
  bool closed_ = false;
};

}  // namespace

std::pair<std::shared_ptr<PacketPath>, std::shared_ptr<PacketPath>> memory_link(rt::Executor ex,
                                                                               const UdpEndpoint& first,
                                                                               const UdpEndpoint& second,
                                                                               MemoryLinkOptions options) {
  auto shared = std::make_shared<MemoryLinkOptions>(std::move(options));
  auto a = std::make_shared<MemoryEnd>(ex, first, true);
  auto b = std::make_shared<MemoryEnd>(ex, second, false);
  a->join(b, shared);
  b->join(a, shared);
  return {a, b};
}

}  // namespace lumo::quic::detail
