#pragma once
// The machine code: SHA-256, as 64 lower-case hexadecimal digits, of seven hardware facts joined
// with "|": CPU vendor, CPU brand, logical CPUs, physical CPUs, the platform constant, model,
// serial. Facts that are empty, "unknown" or "undefined" are left out. The same computer gives
// the same code on every run; the code is a secret of the device (the config server keys it and
// it is key material for server configurations), so it is never logged.

#include <string>
#include <string_view>

#include "platform/machine_facts.hpp"
#include "util/result.hpp"

namespace vek::machine_code {

// Part of every hashed text, so that it is never empty.
inline constexpr std::string_view kPlatformFact = "Apple";

// The brand fact: text before "@", trade marks as symbols, "CPU" removed, white space collapsed.
std::string clean_brand(std::string_view brand_output);
// "Intel", "AMD", "Apple", "QEMU", "VMware" when the brand names one, else the brand itself.
std::string vendor_from_brand(std::string_view brand);
// Empty for the firmware's placeholder values ("Default string", "To be filled by O.E.M.").
std::string clean_defaults(std::string_view value);
// A fact enters the hash unless it is empty, "unknown" or "undefined" (ASCII case ignored).
bool keep_fact(std::string_view fact);

// The machine code of these facts, or "machine information is empty".
lyr::Result<std::string> machine_code_from_facts(const platform::MachineFacts& facts);

// Blocking: reads the facts, then hashes them.
lyr::Result<std::string> generate_machine_code(const platform::MachineFactsSource& source);
lyr::Result<std::string> generate_machine_code();

// The job the cache runs on the blocking pool: generate_machine_code() of this system.
lyr::Result<std::string> machine_code_task();

}  // namespace vek::machine_code
