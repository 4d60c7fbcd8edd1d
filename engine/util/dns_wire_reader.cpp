/*
 * Turns the bytes of a DNS message into a WireMessage, or stops at the first fault with an
 * invalid-data error. A Reader keeps one cursor over the bytes, and its reading methods move that
 * cursor on, so calls have to follow the order of the fields in the message. read_wire_message
 * takes the header and its four counts, then walks the sections they announce.
 */
#include "util/dns_wire_reader.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace lyr::dns {
namespace {

constexpr std::size_t kHeaderLen = 12;
constexpr std::size_t kMaxLabel = 63;
constexpr std::size_t kMaxName = 255;
// The smallest record: the root name, then type, class, TTL and rdata length.
constexpr std::size_t kMinRecordLen = 11;

Error broken(std::string_view what) {
  return Error::invalid_data(fmt::format("invalid DNS message: {}", what));
}

class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  // pos_ never passes the end, so this unsigned subtraction can't wrap.
  std::size_t left() const { return bytes_.size() - pos_; }

  Result<std::uint16_t> u16() {
    if (left() < 2) return broken("truncated");
    // Network byte order: the bytes 01 02 give 0x0102, which is 258.
    const auto v = static_cast<std::uint16_t>((bytes_[pos_] << 8) | bytes_[pos_ + 1]);
    pos_ += 2;
    return v;
  }

  Status skip(std::size_t n) {
    if (left() < n) return broken("record data runs past the message");
    pos_ += n;
    return {};
  }

  // Makes no check of its own: the caller compares n with left() first, as record() does. The span
  // points into the message and is no copy.
  std::span<const std::uint8_t> take(std::size_t n) {
    const auto out = bytes_.subspan(pos_, n);
    pos_ += n;
    return out;
  }

  // The name at the current position, followed through its compression pointers; the position
  // moves past the name as it stands here. A pointer must point before itself: a chain of them
  // then always ends.
  Result<std::string> name() {
    std::string out;
    std::size_t at = pos_;
    std::size_t resume = 0;  // where reading goes on once a pointer was followed
    for (;;) {
      if (at >= bytes_.size()) return broken("name runs past the message");
      const std::uint8_t len = bytes_[at];
      if ((len & 0xC0) == 0xC0) {
        if (at + 1 >= bytes_.size()) return broken("name runs past the message");
        // The low 14 bits are an offset from the start of the message: C0 0C gives 12, the first
        // byte after the header.
        const std::size_t target = (std::size_t{len & 0x3Fu} << 8) | bytes_[at + 1];
        if (target >= at) return broken("compression pointer does not point back");
        // Only the first jump sets this, because the name as it stands here ends with that
        // pointer.
        if (resume == 0) resume = at + 2;
        at = target;
        continue;
      }
      if ((len & 0xC0) != 0) return broken("unknown label type");
      // The sum includes length bytes and the final zero. This limit also ends a loop the pointer
      // check lets through: a pointer back to a label that runs forward into the same pointer adds
      // that label again on each round.
      if (out.size() + 1 + len > kMaxName) return broken("name longer than 255 bytes");
      if (len == 0) {
        out.push_back('\0');
        pos_ = resume != 0 ? resume : at + 1;
        return out;
      }
      if (len > kMaxLabel || at + 1 + len > bytes_.size()) {
        return broken("name runs past the message");
      }
      out.push_back(static_cast<char>(len));
      for (std::size_t i = 0; i < len; ++i) {
        const auto c = static_cast<char>(bytes_[at + 1 + i]);
        out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
      }
      at += 1 + len;
    }
  }

  Result<WireRecord> record() {
    // The owner name is checked and passed over; WireRecord has no place for it.
    LYR_TRY(name());
    WireRecord out;
    LYR_TRY_ASSIGN(out.type, u16());
    LYR_TRY_ASSIGN(out.klass, u16());
    LYR_TRY(skip(4));  // TTL
    LYR_TRY_ASSIGN(const std::uint16_t rdlength, u16());
    if (left() < rdlength) return broken("record data runs past the message");
    const auto rdata = take(rdlength);
    out.rdata.assign(rdata.begin(), rdata.end());
    return out;
  }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t pos_ = 0;
};

}  // namespace

Result<WireMessage> read_wire_message(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < kHeaderLen) return broken("shorter than its header");
  Reader reader(bytes);
  WireMessage out;
  LYR_TRY_ASSIGN(out.id, reader.u16());
  LYR_TRY_ASSIGN(out.flags, reader.u16());
  std::uint16_t counts[4] = {};
  for (std::uint16_t& count : counts) {
    LYR_TRY_ASSIGN(count, reader.u16());
  }

  // Counts are the sender's word: room is made only for what the bytes can hold.
  out.questions.reserve(std::min<std::size_t>(counts[0], reader.left() / 5));
  for (std::uint16_t i = 0; i < counts[0]; ++i) {
    WireQuestion q;
    LYR_TRY_ASSIGN(q.name, reader.name());
    LYR_TRY_ASSIGN(q.type, reader.u16());
    LYR_TRY_ASSIGN(q.klass, reader.u16());
    out.questions.push_back(std::move(q));
  }
  // With 65535 answers announced and 110 bytes left, this reserves room for 10.
  out.answers.reserve(std::min<std::size_t>(counts[1], reader.left() / kMinRecordLen));
  for (std::uint16_t i = 0; i < counts[1]; ++i) {
    LYR_TRY_ASSIGN(WireRecord record, reader.record());
    out.answers.push_back(std::move(record));
  }
  for (std::size_t section = 2; section < 4; ++section) {
    for (std::uint16_t i = 0; i < counts[section]; ++i) LYR_TRY(reader.record());
  }
  return out;
}

}  // namespace lyr::dns
