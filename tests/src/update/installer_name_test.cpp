// Naming a downloaded installer from the response headers and the URL: whatever the server
// sends, the result is one safe file name.

#include "update/installer_name.hpp"

#include <gtest/gtest.h>

namespace vek::update {
namespace {

TEST(SanitizeFileComponent, Table) {
  const std::pair<const char*, const char*> cases[] = {
      {"  ..My:App?.dmg. ", "My_App_.dmg"},
      {" . ", "FALLBACK"},
      {"aux.tar.gz", "_aux.tar.gz"},
      {"con.txt", "_con.txt"},
      {"COM10", "COM10"},
      {"LPT0", "LPT0"},
      {"com1", "_com1"},
      {"a/b\\c|d*e\"f<g>h", "a_b_c_d_e_f_g_h"},
      {"tab\there", "tab_here"},
      {"\xc2\x85x\xc2\x80y", "x_y"},             // U+0085 is white space, U+0080 a control
      {"\xe3\x80\x80更新\xe3\x80\x80", "更新"},  // ideographic spaces trimmed
      {"..", "FALLBACK"},
      // Bytes that are not UTF-8 never hide the character after them, and become "_".
      {"a\xc3/b", "a__b"},                  // a stray lead byte does not swallow the "/"
      {"a\xe6\x9b\\b", "a___b"},            // a cut-off three-byte lead before "\\"
      {"\xf0\x9f\x98\x01x", "____x"},       // a cut-off four-byte lead before a control byte
      {"a\300\257b", "a__b"},               // an overlong "/" (C0 AF)
      {"a\300\200b", "a__b"},               // an overlong NUL (C0 80)
      {"a\355\240\200b", "a___b"},          // a surrogate (ED A0 80)
      {"a\200\177\377b", "a___b"},          // a stray continuation byte, DEL, FF
      {"\xc3", "_"},                        // alone at the end
      {"\xe6\x9b\xb4\xc3.dmg", "更_.dmg"},  // after a valid character
  };
  for (const auto& [input, expected] : cases) {
    EXPECT_EQ(sanitize_file_component(input, "FALLBACK"), expected) << input;
  }
}

struct NameCase {
  const char* name;
  const char* url;
  std::optional<const char*> content_type;
  std::optional<const char*> disposition;
  const char* expected;
};

const NameCase kNameCases[] = {
    {"url_segment", "https://dl.example/files/setup-0.3.2.dmg?sig=1", std::nullopt, std::nullopt,
     "0.3.2-setup-0.3.2.dmg"},
    {"disposition_star_wins_after", "https://dl.example/x.bin", std::nullopt,
     "attachment; filename=a.dmg; filename*=UTF-8''%E6%9B%B4%E6%96%B0.dmg", "0.3.2-更新.dmg"},
    {"disposition_star_wins_before", "https://dl.example/x.bin", std::nullopt,
     "attachment; filename*=UTF-8''%E6%9B%B4%E6%96%B0.dmg; filename=a.dmg", "0.3.2-更新.dmg"},
    {"disposition_invalid_utf8_star_ignored", "https://dl.example/x.bin", std::nullopt,
     "attachment; filename*=UTF-8''%FF.dmg; filename=\"a b.dmg\"", "0.3.2-a b.dmg"},
    {"disposition_climbing_out", "https://dl.example/x.bin", std::nullopt,
     "attachment; filename=../../evil", "0.3.2-evil"},
    {"disposition_star_climbing_out", "https://dl.example/x.bin", std::nullopt,
     "attachment; filename*=UTF-8''..%2F..%2Fetc%2Fcron.d%2Fx", "0.3.2-x"},
    {"disposition_dots_only_falls_to_url", "https://dl.example/x.bin", std::nullopt,
     "attachment; filename=...", "0.3.2-x.bin"},
    {"non_ascii_header_ignored", "https://dl.example/x.bin", std::nullopt,
     "attachment; filename=\xe6\x9b\xb4.dmg", "0.3.2-x.bin"},
    {"empty_path_default_exe", "https://dl.example", std::nullopt, std::nullopt,
     "0.3.2-vek-installer.exe"},
    {"slash_path_msi_type", "https://dl.example/", "application/x-msi", std::nullopt,
     "0.3.2-vek-installer.msi"},
    {"folder_like_path", "https://dl.example/files/", std::nullopt, std::nullopt, "0.3.2-files"},
    {"octet_stream_adds_exe", "https://dl.example/download/setup", "application/octet-stream",
     std::nullopt, "0.3.2-setup.exe"},
    {"html_adds_nothing", "https://dl.example/download/setup", "text/html; charset=utf-8",
     std::nullopt, "0.3.2-setup"},
    {"encoded_segment_kept_encoded", "https://dl.example/a%2F..%2Fb", std::nullopt, std::nullopt,
     "0.3.2-a%2F..%2Fb"},
    {"not_a_url", "setup file.dmg?x#y", std::nullopt, std::nullopt, "0.3.2-setup file.dmg"},
};

class InstallerName : public ::testing::TestWithParam<NameCase> {};

TEST_P(InstallerName, FromHeadersAndUrl) {
  const auto& c = GetParam();
  http::ResponseHead head;
  head.status = 200;
  if (c.content_type) head.headers.emplace_back("content-type", *c.content_type);
  if (c.disposition) head.headers.emplace_back("content-disposition", *c.disposition);
  const UpdateInfoPayload update{"0.3.1-beta", "0.3.2", c.url};
  EXPECT_EQ(installer_file_name(update, head), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, InstallerName, ::testing::ValuesIn(kNameCases),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(InstallerName, VersionComponentIsSanitisedToo) {
  const UpdateInfoPayload update{"0.3.1-beta", "../../1.0", "https://dl.example/a.dmg"};
  EXPECT_EQ(installer_file_name(update, {}), "_.._1.0-a.dmg");
  const UpdateInfoPayload empty{"0.3.1-beta", " ", "https://dl.example/a.dmg"};
  EXPECT_EQ(installer_path("/f", empty, {}), std::filesystem::path("/f/unknown-version-a.dmg"));
}

}  // namespace
}  // namespace vek::update
