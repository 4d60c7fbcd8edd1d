#pragma once
// The packets one receive call brought (the datagrams of one batch, the frames of one TCP read)
// form a batch for the receive handler: a handler with begin_batch()/end_batch() may hold back
// what it does for each packet until the batch ends (the TUN device writes, which then go out
// joined). The transports put a ReceiveBatch around every batch they hand over; for a handler
// without the two calls it does nothing.

namespace lyr::channel {

template <class H>
concept BatchingHandler = requires(H& handler) {
  handler.begin_batch();
  handler.end_batch();
};

template <class H>
class ReceiveBatch {
 public:
  explicit ReceiveBatch(H& handler) : handler_(handler) {
    if constexpr (BatchingHandler<H>) handler_.begin_batch();
  }
  ~ReceiveBatch() {
    if constexpr (BatchingHandler<H>) handler_.end_batch();
  }
  ReceiveBatch(const ReceiveBatch&) = delete;
  ReceiveBatch& operator=(const ReceiveBatch&) = delete;

 private:
  H& handler_;
};

}  // namespace lyr::channel
