#pragma once
// Reads a record from its object form or its array form, from a table of its fields.
//
// Object form: keys are matched exactly; a matching key is read at once (a wrongly typed value
// ends the reading before any missing key is looked for); other keys are ignored. Then the
// required keys are checked in table order and the first absent one is "missing field `k`".
// Array form: the elements are the fields in table order. A missing element of an optional field
// leaves its default; a missing element of a required field is "invalid length I, expected struct
// R with N elements" (I its position); more elements than fields is "invalid length L, expected
// fewer elements in array". Any other JSON value is "invalid type: ..., expected struct R".
// Optional fields keep their default when absent; a null is read by the field's own reader
// (std::optional takes it as none, every other type refuses it).

#include <array>
#include <cstddef>
#include <string_view>

#include "types/json_read.hpp"

namespace vek {

template <class Record>
struct FieldSpec {
  std::string_view key;
  bool required;
  lyr::Status (*read)(const Json& value, Record& into);
};

namespace detail {
template <class>
struct MemberPointer;
template <class C, class M>
struct MemberPointer<M C::*> {
  using Record = C;
};
template <auto Member>
using RecordOf = typename MemberPointer<decltype(Member)>::Record;

template <auto Member>
lyr::Status read_member(const Json& value, RecordOf<Member>& into) {
  return read_value(value, into.*Member);
}
}  // namespace detail

template <auto Member>
constexpr FieldSpec<detail::RecordOf<Member>> required_field(std::string_view key) {
  return {key, true, &detail::read_member<Member>};
}

template <auto Member>
constexpr FieldSpec<detail::RecordOf<Member>> optional_field(std::string_view key) {
  return {key, false, &detail::read_member<Member>};
}

template <class Record, std::size_t N>
lyr::Result<Record> read_fields(const Json& value, std::string_view record_name,
                                const std::array<FieldSpec<Record>, N>& fields) {
  Record record{};
  if (value.is_object()) {
    std::array<bool, N> seen{};
    for (const auto& [key, element] : value.items()) {
      for (std::size_t i = 0; i < N; ++i) {
        if (fields[i].key != key) continue;
        LYR_TRY(fields[i].read(element, record));
        seen[i] = true;
        break;
      }
    }
    for (std::size_t i = 0; i < N; ++i) {
      if (fields[i].required && !seen[i]) return missing_field(fields[i].key);
    }
    return record;
  }
  if (value.is_array()) {
    for (std::size_t i = 0; i < N; ++i) {
      if (i < value.size()) {
        LYR_TRY(fields[i].read(value[i], record));
      } else if (fields[i].required) {
        return invalid_length(i, record_array_text(record_name, N));
      }
    }
    if (value.size() > N) return invalid_length(value.size(), kFewerElementsText);
    return record;
  }
  return invalid_type(value, record_text(record_name));
}

}  // namespace vek
