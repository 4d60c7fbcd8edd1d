#pragma once
// The hardware facts that identify this computer, as the operating system reports them. This
// layer only reads: the machine code (machine_code/machine_code.hpp) cleans, filters and hashes.
// A fact the computer does not report is an empty text (a count: "0"), never an error, so a
// machine with sparse firmware tables still gets a stable code.

#include <filesystem>
#include <memory>
#include <string>

#include "util/result.hpp"

namespace vek::platform {

struct MachineFacts {
  std::string cpu_brand;      // the CPU's marketing name as printed, e.g. "Intel(R) ... @ 2.60GHz"
  std::string logical_cpus;   // number of logical CPUs as text
  std::string physical_cpus;  // number of physical cores as text
  std::string model;          // the computer's model name
  std::string serial;         // the computer's serial number
  std::string installation_id;  // the operating system's installation id: stands in for a
                                // serial the firmware does not give
};

class MachineFactsSource {
 public:
  virtual ~MachineFactsSource() = default;
  // Blocking: reads files or runs probes.
  virtual lyr::Result<MachineFacts> read() const = 0;
};

// The running system's facts. Every path read is taken below `root`, so tests hand in a folder
// laid out like the system's.
std::unique_ptr<MachineFactsSource> make_system_machine_facts(
    std::filesystem::path root = std::filesystem::path("/"));

}  // namespace vek::platform
