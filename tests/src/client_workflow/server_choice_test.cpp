/*
 * Checks how one server is picked from a list by name. Names are compared after trimming, the
 * greatest date as text wins, and a tie goes to the later entry. The table compares ids, and a
 * last check shows that the chosen entry comes back unaltered.
 */
#include "client_workflow/server_choice.hpp"

#include <gtest/gtest.h>

namespace vek::client_workflow {
namespace {

TEST(SelectLatestServerByName, Table) {
  using S = ServerSummary;
  struct Case {
    const char* what;
    std::vector<S> list;
    std::string name;
    std::optional<std::string> chosen_id;
  };
  const Case cases[] = {
      {"trimmed names match, case counts, a tie goes to the later entry",
       {{"1", "Tokyo", "2024-03-01"}, {"2", "tokyo", "2025-01-01"}, {"3", "Tokyo ", "2024-03-01"}},
       " Tokyo ",
       "3"},
      {"an entry without a date wins only over dateless ones",
       {{"1", "A", std::nullopt}, {"2", "A", "2024-01-01"}, {"3", "A", std::nullopt}},
       "A",
       "2"},
      {"dates compare as text", {{"1", "A", "2024-10-01"}, {"2", "A", "2024-9-1"}}, "A", "2"},
      {"a proper prefix is smaller",
       {{"1", "A", "2024-01-01x"}, {"2", "A", "2024-01-01"}},
       "A",
       "1"},
      {"Unicode blanks are trimmed", {{"1", "\u3000东京\u00a0", std::nullopt}}, "东京", "1"},
      {"no match", {{"1", "A", std::nullopt}}, "B", std::nullopt},
      {"empty list", {}, "A", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto chosen = select_latest_server_by_name(c.list, c.name);
    // The explicit optional gives both branches of the conditional one type, so "nothing chosen"
    // compares with nullopt like any other result.
    EXPECT_EQ(chosen ? std::optional<std::string>(chosen->server_id) : std::nullopt, c.chosen_id)
        << c.what;
  }
  // The copy keeps its name as it was.
  const std::vector<S> padded = {{"9", " A ", std::nullopt}};
  // Trimming serves the comparison and must not leak into the returned entry.
  EXPECT_EQ(select_latest_server_by_name(padded, "A")->server_name, " A ");
}

}  // namespace
}  // namespace vek::client_workflow
