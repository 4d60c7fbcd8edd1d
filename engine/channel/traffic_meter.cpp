/*
 * Counts bytes in total and per IPv4 address, under one mutex that all copies of a meter share.
 * add_traffic fills an address's open slot and, once that is a second old, moves it into a
 * fixed-size ring. The readers take the same mutex and return copies, so a result does not change
 * afterwards.
 */
#include "channel/traffic_meter.hpp"

#include <sys/random.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <unordered_map>

namespace lyr::channel {
namespace {

// SipHash-1-3 of one 32-bit value under a random 128-bit key, so that nobody can pick addresses
// that pile into one bucket.
class KeyedIpv4Hash {
 public:
  KeyedIpv4Hash() {
    std::uint64_t key[2] = {};
    std::size_t got = 0;
    auto* out = reinterpret_cast<unsigned char*>(key);
    // getrandom may deliver fewer bytes than asked for, so the loop continues from where the last
    // call ended.
    while (got < sizeof(key)) {
      const ssize_t n = getrandom(out + got, sizeof(key) - got, 0);
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    if (got < sizeof(key)) {
      // No kernel randomness: the clock and this object's address still differ per process.
      key[0] ^=
          static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
      key[1] ^= reinterpret_cast<std::uintptr_t>(this);
    }
    k0_ = key[0];
    k1_ = key[1];
  }

  std::size_t operator()(Ipv4Addr ip) const noexcept {
    std::uint64_t v0 = k0_ ^ 0x736f6d6570736575ull;
    std::uint64_t v1 = k1_ ^ 0x646f72616e646f6dull;
    std::uint64_t v2 = k0_ ^ 0x6c7967656e657261ull;
    std::uint64_t v3 = k1_ ^ 0x7465646279746573ull;
    // The steps run left to right and each uses values just updated, so their order is part of the
    // hash.
    auto round = [&] {
      v0 += v1, v1 = rotl(v1, 13), v1 ^= v0, v0 = rotl(v0, 32);
      v2 += v3, v3 = rotl(v3, 16), v3 ^= v2;
      v0 += v3, v3 = rotl(v3, 21), v3 ^= v0;
      v2 += v1, v1 = rotl(v1, 17), v1 ^= v2, v2 = rotl(v2, 32);
    };
    // One final block: the four octets in network order, the message length in the top byte.
    const auto o = ip.octets();
    const std::uint64_t m = std::uint64_t{4} << 56 | std::uint64_t{o[3]} << 24 |
                            std::uint64_t{o[2]} << 16 | std::uint64_t{o[1]} << 8 | o[0];
    v3 ^= m;
    round();
    v0 ^= m;
    v2 ^= 0xff;
    round();
    round();
    round();
    return static_cast<std::size_t>(v0 ^ v1 ^ v2 ^ v3);
  }

 private:
  // b must stay between 1 and 63, since a shift by 64 is undefined; the rounds use 13 to 32.
  static std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }
  std::uint64_t k0_ = 0;
  std::uint64_t k1_ = 0;
};

// The closed slots of one address; never holds more than its capacity (none at capacity 0).
class HistoryRing {
 public:
  // The whole ring is allocated up front, 800 bytes per address at the default length of 100.
  explicit HistoryRing(std::size_t capacity) : capacity_(capacity) { slots_.reserve(capacity); }

  void push(std::uint64_t value) {
    if (capacity_ == 0) return;
    if (slots_.size() < capacity_) {
      slots_.push_back(value);
    } else {
      // With capacity 3, pushing 1, 2, 3, 4 leaves 4, 2, 3 and oldest_ at 1, so oldest_first reads
      // 2, 3, 4.
      slots_[oldest_] = value;
      oldest_ = (oldest_ + 1) % capacity_;
    }
  }

  std::vector<std::uint64_t> oldest_first() const {
    std::vector<std::uint64_t> out;
    out.reserve(slots_.size());
    for (std::size_t i = 0; i < slots_.size(); ++i) {
      // While the ring is filling, oldest_ is 0 and this is plain order; once full, size equals
      // capacity. An empty ring never reaches the modulo.
      out.push_back(slots_[(oldest_ + i) % slots_.size()]);
    }
    return out;
  }

 private:
  std::size_t capacity_;
  std::vector<std::uint64_t> slots_;
  std::size_t oldest_ = 0;
};

struct AddressRecord {
  std::uint64_t total = 0;
  std::uint64_t current = 0;
  Instant slot_start;
  HistoryRing history;
};

}  // namespace

struct TrafficMeterMultiAddress::State {
  NowFn now;
  std::mutex mutex;
  std::uint64_t total = 0;
  // The hasher is default-built with the map, so each meter draws its own key. Entries are never
  // erased, so an address keeps its totals as long as the state lives.
  std::unordered_map<Ipv4Addr, AddressRecord, KeyedIpv4Hash> addresses;
};

TrafficMeterMultiAddress::TrafficMeterMultiAddress()
    : TrafficMeterMultiAddress(new_(kDefaultHistoryLen)) {}

TrafficMeterMultiAddress::TrafficMeterMultiAddress(std::shared_ptr<State> state,
                                                   std::size_t history_len)
    : state_(std::move(state)), history_len_(history_len) {}

TrafficMeterMultiAddress TrafficMeterMultiAddress::new_(std::size_t history_len, NowFn now) {
  auto state = std::make_shared<State>();
  state->now = std::move(now);
  return TrafficMeterMultiAddress(std::move(state), history_len);
}

void TrafficMeterMultiAddress::add_traffic(Ipv4Addr ip, std::uint64_t bytes) const {
  State& s = *state_;
  std::lock_guard lock(s.mutex);
  // Read under the lock, so a thread that had to wait does not bring in a time older than the slot
  // start another has just set.
  const Instant now = s.now();
  s.total += bytes;
  auto it = s.addresses.find(ip);
  if (it == s.addresses.end()) {
    it = s.addresses.emplace(ip, AddressRecord{0, 0, now, HistoryRing(history_len_)}).first;
  }
  AddressRecord& r = it->second;
  r.total += bytes;
  r.current += bytes;
  // A slot closes only when traffic arrives, so a quiet second leaves no entry.
  if (now - r.slot_start >= std::chrono::seconds(1)) {
    // The bytes that trigger the close belong to the closing slot: 100 at 0.0 s, 50 at 0.4 s and
    // 30 at 2.5 s push 180. The next slot starts at 2.5 s, not on a whole-second grid.
    r.history.push(r.current);
    r.current = 0;
    r.slot_start = now;
  }
}

std::uint64_t TrafficMeterMultiAddress::total() const {
  std::lock_guard lock(state_->mutex);
  return state_->total;
}

std::optional<AddressTraffic> TrafficMeterMultiAddress::address(Ipv4Addr ip) const {
  std::lock_guard lock(state_->mutex);
  // find, unlike operator[], adds no record for an address that has had no traffic.
  auto it = state_->addresses.find(ip);
  if (it == state_->addresses.end()) return std::nullopt;
  const AddressRecord& r = it->second;
  return AddressTraffic{r.total, r.current, r.history.oldest_first()};
}

}  // namespace lyr::channel
