/*
 * Checks the way from raw hardware facts to a machine code: texts are cleaned, placeholders
 * dropped, and the rest joined with "|" and hashed with SHA-256. The first tests call the cleaning
 * steps and the hash directly with prepared facts. The Linux tests write a small system tree into
 * a temporary folder and let the real probe read it. Expected codes are hashes of joined strings
 * written out in the tests, so the order and spelling of the facts are fixed here: changing either
 * changes the code of an existing machine.
 */
#include "machine_code/machine_code.hpp"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <string>

#include "tests/support/program_runner.hpp"

namespace vek::machine_code {
namespace {

// Hashes independently of the code under test. Each byte gives two digits, high half first: 0xa7
// becomes "a7".
std::string sha256_hex(const std::string& text) {
  std::array<unsigned char, SHA256_DIGEST_LENGTH> d{};
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), d.data());
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (const unsigned char b : d) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

TEST(MachineCodeFacts, BrandAndVendor) {
  struct Case {
    const char* output;
    const char* brand;
    const char* vendor;
  };
  const Case cases[] = {
      {"Intel(R) Core(TM) i7-9750H CPU @ 2.60GHz\n", "Intel\u00ae Core\u2122 i7-9750H", "Intel"},
      {"Apple M1\n", "Apple M1", "Apple"},
      {"\n", "", ""},
      {"AMD Ryzen 7 5800X 8-Core Processor\n", "AMD Ryzen 7 5800X 8-Core Processor", "AMD"},
      {"QEMU Virtual CPU version 2.5+\n", "QEMU Virtual version 2.5+", "QEMU"},
      {"  Some(C)  Chip\u00a0 X  ", "Some\u00a9 Chip X", "Some\u00a9 Chip X"},
      {"cpu CPUs @ 1GHz @ 2GHz", "cpu s", "cpu s"},
  };
  // The vendor is taken from the cleaned brand, not the raw output. The last row shows the
  // cleaning rules together: the text from the first "@" on goes, and "CPU" is removed in capitals
  // only, even inside a word, so "cpu CPUs" becomes "cpu s". A brand without a known vendor is its
  // own vendor.
  for (const auto& c : cases) {
    const std::string brand = clean_brand(c.output);
    EXPECT_EQ(brand, c.brand) << c.output;
    EXPECT_EQ(vendor_from_brand(brand), c.vendor) << c.output;
  }
}

TEST(MachineCodeFacts, PlaceholdersAndUnknownFactsAreDropped) {
  struct Case {
    const char* value;
    const char* cleaned;
  };
  const Case defaults[] = {
      {"Default string\n", ""},
      {"DEFAULT", ""},
      {"To Be Filled By o.e.m.", ""},
      {"Default Model 2", "Default Model 2"},
      {"  ThinkPad X1 \n", "ThinkPad X1"},
  };
  // A placeholder must match the whole trimmed text, in upper or lower case: "DEFAULT" is emptied,
  // but "Default Model 2" stays.
  for (const auto& c : defaults) EXPECT_EQ(clean_defaults(c.value), c.cleaned) << c.value;

  for (const char* dropped : {"", "  ", "unknown", "UNKNOWN", "Undefined", " unknown\n"}) {
    EXPECT_FALSE(keep_fact(dropped)) << dropped;
  }
  // "0" counts as a fact, which is why a machine without CPU details still hashes "0|0|Apple".
  for (const char* kept : {"unknown device", "0", "Apple"}) EXPECT_TRUE(keep_fact(kept)) << kept;
}

TEST(MachineCodeFacts, HashesTheKeptFactsJoinedInOrder) {
  platform::MachineFacts facts;
  facts.cpu_brand = "Intel(R) Core(TM) i7-9750H CPU @ 2.60GHz\n";
  facts.logical_cpus = "12\n";
  facts.physical_cpus = "6\n";
  facts.model = "MacBookPro16,1\n";
  facts.serial = "C02ABCDEF\n";
  // The serial wins, so this text must not show up in the hashed string below.
  facts.installation_id = "not used while a serial is known";
  auto code = machine_code_from_facts(facts);
  ASSERT_TRUE(code.ok());
  EXPECT_EQ(
      *code,
      sha256_hex("Intel|Intel\u00ae Core\u2122 i7-9750H|12|6|Apple|MacBookPro16,1|C02ABCDEF"));

  // Dropped facts leave no empty slot between the separators.
  facts = {};
  facts.cpu_brand = "\n";
  facts.logical_cpus = "UNKNOWN";
  facts.physical_cpus = "4";
  facts.model = "Default string";
  code = machine_code_from_facts(facts);
  ASSERT_TRUE(code.ok());
  // Brand, logical count and model are dropped, and there is no serial or installation id. That
  // leaves the physical count and the fixed "Apple" entry, which is present whatever the hardware.
  EXPECT_EQ(*code, sha256_hex("4|Apple"));
  EXPECT_EQ(code->size(), 64u);
  EXPECT_EQ(code->find_first_not_of("0123456789abcdef"), std::string::npos);
}

// A folder laid out like the system's: /proc/cpuinfo, DMI and /etc/machine-id.
class FactTree {
 public:
  // Creates missing parent folders and returns the tree for chaining. The temporary stream closes
  // at the end of its statement, so the text is on disk before the probe reads it.
  FactTree& file(const std::string& relative, const std::string& text) {
    const auto path = dir_.path() / relative;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path) << text;
    return *this;
  }
  std::string code() const {
    auto result = generate_machine_code(*platform::make_system_machine_facts(dir_.path()));
    // A fatal assertion cannot be used in a function that returns a value, so a failure is
    // recorded and an empty string returned, which matches no hash. error() is touched only when
    // there is an error.
    EXPECT_TRUE(result.ok()) << (result.ok() ? "" : result.error().to_string());
    return result.ok() ? *result : std::string();
  }

 private:
  lyr::test::TempDir dir_;
};

// Four logical CPUs on two cores with two threads each.
std::string cpuinfo(const std::string& model_name) {
  std::string text;
  // p / 2 gives core ids 0, 0, 1, 1 on one physical id, so the probe must count four logical and
  // two physical CPUs.
  for (int p = 0; p < 4; ++p) {
    text += "processor\t: " + std::to_string(p) +
            "\nvendor_id\t: GenuineIntel\nmodel name\t: " + model_name +
            "\nphysical id\t: 0\ncore id\t\t: " + std::to_string(p / 2) + "\n\n";
  }
  return text;
}

TEST(MachineCodeLinux, ReadsCpuDmiAndMachineIdFromTheTree) {
  FactTree tree;
  tree.file("proc/cpuinfo", cpuinfo("Intel(R) Xeon(R) CPU E5-2680 v4 @ 2.40GHz"))
      .file("sys/class/dmi/id/product_name", "PowerEdge R640\n")
      .file("sys/class/dmi/id/product_serial", "7XK2Q93\n")
      .file("etc/machine-id", "0123456789abcdef0123456789abcdef\n");
  // The machine id is in the tree but not in the hashed text, because the serial is usable.
  EXPECT_EQ(tree.code(),
            sha256_hex("Intel|Intel\u00ae Xeon\u00ae E5-2680 v4|4|2|Apple|PowerEdge R640|7XK2Q93"));
}

TEST(MachineCodeLinux, SameMachineSameCodeOtherMachineOtherCode) {
  const auto machine = [](const std::string& serial, const std::string& machine_id) {
    FactTree tree;
    tree.file("proc/cpuinfo", cpuinfo("AMD EPYC 7B13"))
        .file("sys/class/dmi/id/product_name", "Standard PC (Q35 + ICH9, 2009)\n")
        .file("sys/class/dmi/id/product_serial", serial)
        .file("etc/machine-id", machine_id);
    return tree.code();
  };
  const std::string first = machine("SER-1\n", "aaaa\n");
  EXPECT_EQ(first, machine("SER-1\n", "aaaa\n"));
  EXPECT_NE(first, machine("SER-2\n", "aaaa\n"));
  // The installation id matters only when the firmware has no usable serial.
  EXPECT_EQ(first, machine("SER-1\n", "bbbb\n"));
  EXPECT_NE(machine("Default string\n", "aaaa\n"), machine("Default string\n", "bbbb\n"));
  // An empty serial file is treated like a placeholder: the installation id takes its place and
  // tells the two machines apart.
  EXPECT_NE(machine("", "aaaa\n"), machine("", "bbbb\n"));
}

TEST(MachineCodeLinux, FallsBackToTheMachineIdAndSurvivesMissingFiles) {
  FactTree sparse;
  sparse.file("proc/cpuinfo", "processor\t: 0\nmodel name\t: ARMv8 Processor rev 1 (v8l)\n\n")
      .file("sys/class/dmi/id/product_serial", "To be filled by O.E.M.\n")
      .file("etc/machine-id", "5f3e\n");
  // No core topology: the physical count is "0", as the probe's own fallback prints.
  EXPECT_EQ(sparse.code(),
            sha256_hex("ARMv8 Processor rev 1 (v8l)|ARMv8 Processor rev 1 (v8l)|1|0|Apple|5f3e"));

  FactTree empty;
  EXPECT_EQ(empty.code(), sha256_hex("0|0|Apple"));
}

TEST(MachineCodeLinux, ThisSystemGivesAStableCode) {
  // Reads the machine the test runs on, so no fixed value can be expected, just the same code
  // twice and its length.
  const auto first = generate_machine_code();
  const auto second = generate_machine_code();
  ASSERT_TRUE(first.ok());
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(*first, *second);
  EXPECT_EQ(first->size(), 64u);
}

}  // namespace
}  // namespace vek::machine_code
