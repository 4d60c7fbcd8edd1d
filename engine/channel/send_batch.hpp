#pragma once
// Datagrams to peers held back for the length of one batch of a thread (every packet of one read
// of the TUN device). When the batch ends, consecutive datagrams from one socket to one address,
// all of one size but the last, leave in one segmented send (send_segmented) that the system
// cuts into exactly those datagrams; any other datagram leaves on its own.
//
// What is held is the first route try of ContextInner::send_ipv4_by_id over a UDP route; when
// the batch ends, its outcome is handled per packet as the try's would have been: success
// counts the packet, a failure goes on with the next tries and the relay. Where the system does
// not cut (or refuses to), every held datagram is sent on its own instead.
//
//   {
//     SendBatch batch(log_failure);  // this thread's peer datagrams wait from here on
//     ... context->send_ipv4_by_id(...) ...
//   }                                // and leave here

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "channel/route_table.hpp"
#include "util/ipv4_addr.hpp"
#include "util/result.hpp"
#include "util/socket_addr.hpp"

namespace lyr::channel {

class ContextInner;

class SendBatch {
 public:
  // Room for one full segmented send, about what one read of the TUN device brings; a batch
  // that brings more sends what it holds when the room is full.
  static constexpr std::size_t kRoom = 64 * 1024;
  static constexpr std::size_t kMaxDatagrams = 128;

  // Opens this thread's batch (inside another, the outer one holds). `on_failure` gets what a
  // held packet's send came to when that is an error: what send_ipv4_by_id would have returned.
  explicit SendBatch(std::function<void(const Error&)> on_failure = {});
  SendBatch(const SendBatch&) = delete;
  SendBatch& operator=(const SendBatch&) = delete;
  ~SendBatch();

  // Sends what is held.
  void flush();

  // This thread's open batch, or none.
  static SendBatch* current();

  // For the context: holds a copy of the packet for `key` (a UDP route to `peer`). False when it
  // cannot (no room even after sending what was held): send it now.
  bool hold(const ContextInner& context, const RouteKey& key, std::span<const std::uint8_t> packet,
            Ipv4Addr peer, const SocketAddr& server, bool relay);

  // What a thread's batches reuse (send_batch.cpp).
  struct Storage;

 private:
  struct Datagram {
    std::uint32_t offset;
    std::uint32_t len;
    Ipv4Addr peer;
    bool relay;
    SocketAddr server;
  };
  struct Group {
    const ContextInner* context;
    RouteKey key;
    std::size_t first;  // into datagrams_
    std::size_t count;
    std::size_t segment_size;
    std::size_t bytes;
    bool closed;  // a shorter datagram ended it
  };

  void send_group(const Group& group);
  void report(const Status& status) const;

  bool outermost_;
  std::function<void(const Error&)> on_failure_;
  std::vector<std::uint8_t> room_;  // made at the first hold
  std::size_t used_ = 0;
  std::vector<Datagram> datagrams_;
  std::vector<Group> groups_;
};

}  // namespace lyr::channel
