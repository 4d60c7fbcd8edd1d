// Machine facts on Linux: the CPU from /proc/cpuinfo, model and serial from the firmware's DMI
// table (/sys/class/dmi/id), the installation id from /etc/machine-id. Files are read directly:
// no shell, no program found on PATH.

#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>

#include "platform/machine_facts.hpp"

namespace vek::platform {
namespace {

// A missing or unreadable file reads as empty: the fact is then simply not reported.
std::string read_small_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::string text;
  constexpr std::size_t kLimit = 1 << 20;
  char buffer[4096];
  while (in && text.size() < kLimit) {
    in.read(buffer, sizeof buffer);
    text.append(buffer, static_cast<std::size_t>(in.gcount()));
  }
  return text;
}

std::string_view strip_ascii(std::string_view s) {
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

struct CpuInfo {
  std::string brand;
  std::size_t logical = 0;
  std::size_t physical = 0;  // distinct (package, core) pairs; 0 when the kernel gives no topology
};

// /proc/cpuinfo: one "key\t: value" line per field, a blank line between processors.
CpuInfo parse_cpuinfo(const std::string& text) {
  CpuInfo info;
  std::set<std::pair<std::string, std::string>> cores;
  std::string package;
  std::string core;
  bool have_core = false;
  const auto end_processor = [&] {
    if (have_core) cores.emplace(package, core);
    package.clear();
    core.clear();
    have_core = false;
  };
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    const auto colon = line.find(':');
    if (colon == std::string::npos) {
      if (strip_ascii(line).empty()) end_processor();
      continue;
    }
    const std::string_view key = strip_ascii(std::string_view(line).substr(0, colon));
    const std::string_view value = strip_ascii(std::string_view(line).substr(colon + 1));
    if (key == "processor") {
      ++info.logical;
    } else if (key == "model name" && info.brand.empty()) {
      info.brand = std::string(value);
    } else if (key == "physical id") {
      package = std::string(value);
    } else if (key == "core id") {
      core = std::string(value);
      have_core = true;
    }
  }
  end_processor();
  info.physical = cores.size();
  return info;
}

class LinuxMachineFacts final : public MachineFactsSource {
 public:
  explicit LinuxMachineFacts(std::filesystem::path root) : root_(std::move(root)) {}

  lyr::Result<MachineFacts> read() const override {
    const CpuInfo cpu = parse_cpuinfo(read_small_file(path("proc/cpuinfo")));
    MachineFacts facts;
    // As printed by the system tools: a line feed at the end, which the cleaning trims.
    facts.cpu_brand = cpu.brand + "\n";
    facts.logical_cpus = std::to_string(cpu.logical) + "\n";
    facts.physical_cpus = std::to_string(cpu.physical) + "\n";
    facts.model = read_small_file(path("sys/class/dmi/id/product_name"));
    facts.serial = read_small_file(path("sys/class/dmi/id/product_serial"));
    facts.installation_id = read_small_file(path("etc/machine-id"));
    return facts;
  }

 private:
  std::filesystem::path path(std::string_view relative) const { return root_ / relative; }

  std::filesystem::path root_;
};

}  // namespace

std::unique_ptr<MachineFactsSource> make_system_machine_facts(std::filesystem::path root) {
  return std::make_unique<LinuxMachineFacts>(std::move(root));
}

}  // namespace vek::platform
