// Log folder candidates and the choice among them, with real folders.
#include "shell/log_dir.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <sstream>

#include "tests/support/program_runner.hpp"

namespace vek {
namespace {

namespace fs = std::filesystem;
// This id is the folder name put between a base folder and "logs". kData, kTmp and the table below
// spell it out instead of building from it, so all of them must change together.
constexpr std::string_view kId = "com.dorvani.tessaline";

// The four fields of `in` are set by position: the log folder override, XDG_DATA_HOME, HOME and
// TMPDIR. nullopt means the variable is not set, which is a different case from an empty string.
struct CandidateCase {
  const char* name;
  PathInputs in;
  std::vector<std::string> expected;
};

class LogDirCandidates : public ::testing::TestWithParam<CandidateCase> {};

// Paths are compared as strings, because comparing path objects would treat "/a//b" and "/a/b" as
// equal and hide a changed spelling.
TEST_P(LogDirCandidates, FollowsTheEnvironment) {
  const auto& c = GetParam();
  std::vector<std::string> got;
  for (const auto& p : log_dir_candidates(c.in, kId)) got.push_back(p.string());
  EXPECT_EQ(got, c.expected);
}

const std::string kData = "/home/u/.local/share/com.dorvani.tessaline/logs";
const std::string kTmp = "/tmp/com.dorvani.tessaline/logs";

// The order is override, data folder, temporary folder. When two of them name the same folder, the
// earlier one stays in its own spelling: an override with "//" and a trailing slash is returned
// unchanged, and kData is not listed after it.
INSTANTIATE_TEST_SUITE_P(
    Table, LogDirCandidates,
    ::testing::Values(
        CandidateCase{"all_three",
                      {"/var/log/vek", std::nullopt, "/home/u", std::nullopt},
                      {"/var/log/vek", kData, kTmp}},
        CandidateCase{"empty_override_is_no_candidate",
                      {"", std::nullopt, "/home/u", std::nullopt},
                      {kData, kTmp}},
        CandidateCase{"override_equal_to_data_dir_once",
                      {"/home/u//.local/share/com.dorvani.tessaline/logs/", std::nullopt, "/home/u",
                       std::nullopt},
                      {"/home/u//.local/share/com.dorvani.tessaline/logs/", kTmp}},
        CandidateCase{"relative_override_kept",
                      {"logs-here", std::nullopt, "/home/u", "/scratch"},
                      {"logs-here", kData, "/scratch/com.dorvani.tessaline/logs"}},
        CandidateCase{"xdg_data_home",
                      {std::nullopt, "/xdg", "/home/u", std::nullopt},
                      {"/xdg/com.dorvani.tessaline/logs", kTmp}},
        CandidateCase{"relative_xdg_data_home_ignored",
                      {std::nullopt, "rel", "/home/u", std::nullopt},
                      {kData, kTmp}},
        CandidateCase{"no_home_no_data_candidate",
                      {std::nullopt, std::nullopt, std::nullopt, "/t/"},
                      {"/t/com.dorvani.tessaline/logs"}},
        CandidateCase{
            "empty_tmpdir_means_tmp", {std::nullopt, std::nullopt, std::nullopt, ""}, {kTmp}},
        CandidateCase{"override_equal_to_tmp_candidate",
                      {"/tmp/com.dorvani.tessaline/logs", std::nullopt, std::nullopt, std::nullopt},
                      {kTmp}}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// "/a//b/" and "/a/./b" count as "/a/b" and "" is dropped, so six pushes leave three entries.
// Plain fs::path equality would not do: it sees the trailing slash and the "." as extra
// components. A relative "a/b" stays distinct from "/a/b".
TEST(PushLogDirCandidate, ComparesComponentByComponent) {
  std::vector<fs::path> list;
  push_log_dir_candidate(list, "/a/b");
  push_log_dir_candidate(list, "/a//b/");
  push_log_dir_candidate(list, "/a/./b");
  push_log_dir_candidate(list, "");
  push_log_dir_candidate(list, "/a/b/c");
  push_log_dir_candidate(list, "a/b");
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[1], fs::path("/a/b/c"));
  EXPECT_EQ(list[2], fs::path("a/b"));
}

TEST(ChooseLogDir, TakesTheFirstUsableFolderAndReportsEachFailure) {
  lyr::test::TempDir tmp;
  ASSERT_TRUE(tmp.valid());
  ASSERT_TRUE(lyr::test::write_file(tmp.path() / "plain-file", "x"));
  const fs::path blocked = tmp.path() / "plain-file" / "logs";  // parent is a file
  // Two missing levels above "logs" make the choice create the whole chain, not just the last
  // folder.
  const fs::path usable = tmp.path() / "deep" / "er" / "logs";
  const fs::path never_tried = tmp.path() / "other";

  std::ostringstream notices;
  const auto chosen = choose_log_dir({blocked, usable, never_tried}, notices);
  ASSERT_TRUE(chosen.has_value());
  EXPECT_EQ(*chosen, usable);
  // The choice proves a folder usable by opening client.log in it, so the file is there before
  // anything is logged.
  EXPECT_TRUE(fs::is_regular_file(usable / "client.log"));
  EXPECT_FALSE(fs::exists(never_tried));
  // The whole text is compared, so a notice about the folder that worked would fail here too.
  EXPECT_EQ(notices.str(),
            "failed to use log directory " + blocked.string() + ": Not a directory\n");
}

TEST(ChooseLogDir, UnwritableLogFileAndNoUsableFolder) {
  lyr::test::TempDir tmp;
  ASSERT_TRUE(tmp.valid());
  // client.log is a folder: the folder exists but the file cannot be opened for appending.
  const fs::path dir = tmp.path() / "logs";
  fs::create_directories(dir / "client.log");
  ASSERT_TRUE(lyr::test::write_file(tmp.path() / "f", ""));

  std::ostringstream notices;
  // Both candidates fail for different reasons: the first at its client.log, the second because
  // the candidate itself is a plain file.
  EXPECT_FALSE(choose_log_dir({dir, tmp.path() / "f"}, notices).has_value());
  // One line for each failure in the order tried, then the closing line that appears only when no
  // candidate is left.
  EXPECT_EQ(notices.str(), "failed to use log directory " + dir.string() +
                               ": Is a directory\n"
                               "failed to use log directory " +
                               (tmp.path() / "f").string() +
                               ": Not a directory\n"
                               "file logging is disabled because no writable log directory was "
                               "found\n");
}

TEST(AppDataDir, XdgThenHome) {
  // XDG_DATA_HOME replaces the whole "$HOME/.local/share" part, and the result ends at the id,
  // without "logs".
  EXPECT_EQ(app_data_dir({std::nullopt, "/x", "/h", std::nullopt}, kId),
            fs::path("/x/com.dorvani.tessaline"));
  EXPECT_EQ(app_data_dir({std::nullopt, std::nullopt, "/h", std::nullopt}, kId),
            fs::path("/h/.local/share/com.dorvani.tessaline"));
  // With neither variable set there is no data folder at all; the temporary folder is a fallback
  // for logs only.
  EXPECT_EQ(app_data_dir({std::nullopt, std::nullopt, std::nullopt, std::nullopt}, kId),
            std::nullopt);
}

}  // namespace
}  // namespace vek
