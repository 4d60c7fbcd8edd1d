/*
 * Exercises SettingsStore on real files, each test in its own temporary folder: a path is opened,
 * values are set or read, and the bytes on disk are compared with the map in memory. The table
 * covers what opening makes of various contents. The single tests cover the written text, typed
 * reads, sharing between copies, failure messages and parallel writers. The result of open() is
 * checked with an ASSERT before it is dereferenced, because a failed open holds an error and no
 * store.
 */
#include "settings/settings_store.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "temp_folder.hpp"

namespace vek {
namespace {

using nlohmann::json;
using test::read_file;
using test::TempFolder;
using test::write_file;

struct FileCase {
  // Used as the suffix of the test's name, so it must be unique in the table and hold only
  // letters, digits and underscores.
  const char* name;
  std::optional<std::string> content;  // none: no file
  json expected;                       // the map as an object
};

class SettingsFileContents : public ::testing::TestWithParam<FileCase> {};

TEST_P(SettingsFileContents, GiveTheMapAndTheNextSetRewritesAValidObject) {
  const FileCase& c = GetParam();
  TempFolder dir;
  // The "app" folder is created below only when the case has content. In the "absent" case set()
  // has to create both the folder and the file.
  const auto path = dir.path() / "app" / "settings.json";
  if (c.content) {
    std::filesystem::create_directories(path.parent_path());
    write_file(path, *c.content);
  }
  auto store = SettingsStore::open(path);
  ASSERT_TRUE(store.ok()) << store.error().to_string();
  // Starts as an object because a default json is null, which would not equal the {} expected of
  // an empty map.
  json seen = json::object();
  for (const auto& [k, v] : store->values()) seen[k] = v;
  EXPECT_EQ(seen, c.expected);
  if (c.content) {
    EXPECT_EQ(read_file(path), *c.content) << "opening never rewrites the file";
  }

  // The file is replaced as a whole: for "broken", the old text "{" gives way to an object holding
  // just "zz".
  ASSERT_TRUE(store->set("zz", true).ok());
  json written = json::parse(read_file(path));
  json expected = c.expected;
  expected["zz"] = true;
  EXPECT_EQ(written, expected);
}

// Content that is not exactly one JSON object, with whitespace allowed around it, gives an empty
// map and not a failed open. That includes valid JSON of another kind, such as "null" and "[]",
// and a valid object followed by more text.
INSTANTIATE_TEST_SUITE_P(
    Table, SettingsFileContents,
    ::testing::Values(
        FileCase{"absent", std::nullopt, json::object()}, FileCase{"empty", "", json::object()},
        FileCase{"whitespace_only", " \n\t\r ", json::object()},
        FileCase{"array", "[]", json::object()}, FileCase{"null", "null", json::object()},
        FileCase{"broken", "{", json::object()},
        FileCase{"object_then_text", R"({"a":1} x)", json::object()},
        FileCase{"two_objects", R"({"a":1}{"b":2})", json::object()},
        FileCase{"byte_order_mark", "\xEF\xBB\xBF{\"a\":1}", json::object()},
        FileCase{"valid", " \n{\"theme\": \"dark\", \"n\": [1, {\"x\": null}]}\n\t",
                 json{{"theme", "dark"}, {"n", json::array({1, json{{"x", nullptr}}})}}},
        FileCase{"repeated_key_later_wins", R"({"k": 1, "k": "two"})", json{{"k", "two"}}},
        // Copying or writing such a value back would recurse once per level.
        FileCase{"nested_past_the_limit",
                 "{\"deep\": " + std::string(200000, '[') + std::string(200000, ']') + "}",
                 json::object()}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// Keys are ordered by their bytes at each level, not by the order of the calls: b, a, Z are set,
// and Z (0x5A) is written before a (0x61) and b.
TEST(SettingsStore, WritesSortedPrettyJsonWithoutAFinalLineFeed) {
  TempFolder dir;
  const auto path = dir.path() / "settings.json";
  auto store = SettingsStore::open(path);
  ASSERT_TRUE(store.ok());
  ASSERT_TRUE(store->set("b", "x").ok());
  ASSERT_TRUE(store->set("a", json{{"z", json::array({1, 2})}, {"e", json::object()}}).ok());
  ASSERT_TRUE(store->set("Z", json::array()).ok());
  EXPECT_EQ(read_file(path),
            "{\n"
            "  \"Z\": [],\n"
            "  \"a\": {\n"
            "    \"e\": {},\n"
            "    \"z\": [\n"
            "      1,\n"
            "      2\n"
            "    ]\n"
            "  },\n"
            "  \"b\": \"x\"\n"
            "}");
  EXPECT_EQ(store->get("a"), (json{{"e", json::object()}, {"z", json::array({1, 2})}}));
  // No temporary file is left beside it.
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 1u);
}

TEST(SettingsStore, EmptyMapIsWrittenAsTwoBraces) {
  auto text = serialize_settings({});
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text, "{}");
}

TEST(SettingsStore, TextsAreWrittenAsUtf8AndReadBackUnchanged) {
  TempFolder dir;
  const auto path = dir.path() / "settings.json";
  auto store = SettingsStore::open(path);
  ASSERT_TRUE(store.ok());
  ASSERT_TRUE(store->set("lastConnectedServerName", "上海 \"一\"\n").ok());
  EXPECT_EQ(read_file(path), "{\n  \"lastConnectedServerName\": \"上海 \\\"一\\\"\\n\"\n}");
  // A second open reads the file itself, so the value compared below cannot come from the first
  // store's memory.
  auto reopened = SettingsStore::open(path);
  ASSERT_TRUE(reopened.ok());
  EXPECT_EQ(reopened->get_string("lastConnectedServerName"), "上海 \"一\"\n");
}

TEST(SettingsStore, GetStringGivesOnlyStrings) {
  TempFolder dir;
  const auto path = dir.path() / "settings.json";
  write_file(path, R"({"n": 1, "b": true, "s": "tray", "z": null})");
  auto store = SettingsStore::open(path);
  ASSERT_TRUE(store.ok());
  EXPECT_EQ(store->get_string("s"), "tray");
  EXPECT_EQ(store->get_string("n"), std::nullopt);
  EXPECT_EQ(store->get_string("b"), std::nullopt);
  EXPECT_EQ(store->get_string("z"), std::nullopt);
  EXPECT_EQ(store->get_string("missing"), std::nullopt);
  EXPECT_EQ(store->get("z"), json(nullptr)) << "a stored null is a value";
  EXPECT_EQ(store->get("missing"), std::nullopt);
}

// The value is set through the copy and read through the original, which works only if both refer
// to the same map.
TEST(SettingsStore, CopiesShareOneStore) {
  TempFolder dir;
  auto store = SettingsStore::open(dir.path() / "settings.json");
  ASSERT_TRUE(store.ok());
  SettingsStore copy = *store;
  ASSERT_TRUE(copy.set("theme", "dark").ok());
  EXPECT_EQ(store->get_string("theme"), "dark");
}

TEST(SettingsStore, AFolderInPlaceOfTheFileFailsTheOpen) {
  TempFolder dir;
  const auto path = dir.path() / "settings.json";
  std::filesystem::create_directory(path);
  auto store = SettingsStore::open(path);
  ASSERT_FALSE(store.ok());
  // message() is the outermost context and names the path; root_cause() is the system's own text
  // at the bottom of the chain.
  EXPECT_EQ(store.error().message(), "failed to read settings file: " + path.string());
  EXPECT_EQ(store.error().root_cause(), "Is a directory");
}

// With a plain file as a parent, the path counts as having no settings yet, so the open succeeds.
// The trouble shows only when set() tries to create the folder, and the new value stays in memory
// although it was not saved.
TEST(SettingsStore, AFileInPlaceOfTheFolderFailsTheSetButKeepsTheValue) {
  TempFolder dir;
  write_file(dir.path() / "blocker", "x");
  const auto path = dir.path() / "blocker" / "app" / "settings.json";
  auto store = SettingsStore::open(path);
  ASSERT_TRUE(store.ok());
  auto status = store->set("theme", "dark");
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().message(),
            "failed to create settings directory: " + (dir.path() / "blocker" / "app").string());
  EXPECT_EQ(store->get_string("theme"), "dark");
}

TEST(SettingsStore, ConcurrentSetsLeaveTheFileHoldingTheWholeMap) {
  TempFolder dir;
  const auto path = dir.path() / "settings.json";
  auto store = SettingsStore::open(path);
  ASSERT_TRUE(store.ok());
  std::vector<std::thread> writers;
  for (int t = 0; t < 8; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < 6; ++i) {
        // Each thread has its own key and counts from 0 to 5, so every key must end at 5 however
        // the threads interleave. If an older copy of the map were written last, a key would be
        // missing or hold a smaller number.
        EXPECT_TRUE(store->set("k" + std::to_string(t), i).ok());
      }
    });
  }
  for (auto& w : writers) w.join();
  json expected = json::object();
  for (int t = 0; t < 8; ++t) expected["k" + std::to_string(t)] = 5;
  EXPECT_EQ(json::parse(read_file(path)), expected);
}

}  // namespace
}  // namespace vek
