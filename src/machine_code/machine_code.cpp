/*
 * Turns raw hardware facts into one stable fingerprint. generate_machine_code reads the facts from
 * a source and hands them to machine_code_from_facts, which cleans each one with the helpers here,
 * drops those keep_fact refuses, joins the rest with "|" and hashes the text. The cleaning rules,
 * the order of the facts and the separator all shape the hashed bytes, so changing one of them
 * changes the code of existing machines.
 */
#include "machine_code/machine_code.hpp"

#include <openssl/sha.h>

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "text/hex.hpp"
#include "text/unicode_space.hpp"

namespace vek::machine_code {
namespace {

// The search resumes after the inserted text, so a replacement is not scanned again. `from` must
// not be empty: an empty text matches at every position and the loop would not end.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  std::size_t pos = 0;
  while ((pos = text.find(from, pos)) != std::string::npos) {
    text.replace(pos, from.size(), to);
    pos += to.size();
  }
}

// The word tests below look for ASCII words only; lowering ASCII letters finds exactly what a
// full Unicode lowering would (no other capital lowers to these words' letters).
bool contains(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

std::string trimmed(std::string_view text) {
  return std::string(text::trim_unicode_space(text));
}

}  // namespace

std::string clean_brand(std::string_view brand_output) {
  // Without an "@", find gives npos and substr keeps the whole text. "Intel(R) Core(TM) i7-8700
  // CPU @ 3.20GHz" ends as "Intel® Core™ i7-8700".
  std::string brand = trimmed(brand_output.substr(0, brand_output.find('@')));
  replace_all(brand, "(R)", "\u00ae");
  replace_all(brand, "(TM)", "\u2122");
  replace_all(brand, "(C)", "\u00a9");
  replace_all(brand, "CPU", "");
  std::string joined;
  // Removing "CPU" can leave two spaces side by side; splitting and joining again closes that gap.
  for (const auto piece : text::split_unicode_space(brand)) {
    if (!joined.empty()) joined.push_back(' ');
    joined.append(piece);
  }
  return joined;
}

std::string vendor_from_brand(std::string_view brand) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 5> kVendors = {{
      {"intel", "Intel"},
      {"amd", "AMD"},
      {"apple", "Apple"},
      {"qemu", "QEMU"},
      {"vmware", "VMware"},
  }};
  const std::string lower = text::ascii_lower(brand);
  // The table order decides when a brand holds several of the words: the first entry found wins.
  for (const auto& [word, vendor] : kVendors) {
    if (contains(lower, word)) return std::string(vendor);
  }
  return trimmed(brand);
}

std::string clean_defaults(std::string_view value) {
  std::string kept = trimmed(value);
  const std::string lower = text::ascii_lower(kept);
  // The first two texts match anywhere in the value, while "default" must be the whole value, so a
  // model such as "Default X1" is kept.
  if (contains(lower, "o.e.m.") || contains(lower, "default string") || lower == "default") {
    return {};
  }
  return kept;
}

bool keep_fact(std::string_view fact) {
  const std::string lower = text::ascii_lower(text::trim_unicode_space(fact));
  return !lower.empty() && lower != "unknown" && lower != "undefined";
}

lyr::Result<std::string> machine_code_from_facts(const platform::MachineFacts& facts) {
  const std::string brand = clean_brand(facts.cpu_brand);
  std::string serial = trimmed(clean_defaults(facts.serial));
  // The installation id stands in only when the serial is empty, a placeholder or an unknown word.
  if (!keep_fact(serial)) serial = trimmed(clean_defaults(facts.installation_id));
  const std::array<std::string, 7> all = {
      vendor_from_brand(brand),
      brand,
      trimmed(facts.logical_cpus),
      trimmed(facts.physical_cpus),
      std::string(kPlatformFact),
      trimmed(clean_defaults(facts.model)),
      serial,
  };
  std::string joined;
  for (const auto& fact : all) {
    // A dropped fact leaves no empty place between bars: brand "AMD Ryzen 5", 12 logical CPUs, no
    // physical count, model "Default string" and serial "S1" give "AMD|AMD Ryzen 5|12|Apple|S1".
    if (!keep_fact(fact)) continue;
    if (!joined.empty()) joined.push_back('|');
    joined.append(text::trim_unicode_space(fact));
  }
  if (joined.empty()) return lyr::Error("machine information is empty");
  std::array<std::uint8_t, SHA256_DIGEST_LENGTH> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(joined.data()), joined.size(), digest.data());
  return text::to_hex(digest);
}

lyr::Result<std::string> generate_machine_code(const platform::MachineFactsSource& source) {
  LYR_TRY_ASSIGN(const auto facts, source.read());
  return machine_code_from_facts(facts);
}

lyr::Result<std::string> generate_machine_code() {
  return generate_machine_code(*platform::make_system_machine_facts());
}

// One plain function name to pass as a generator; generate_machine_code is overloaded, so its bare
// name would be ambiguous there.
lyr::Result<std::string> machine_code_task() {
  return generate_machine_code();
}

}  // namespace vek::machine_code
