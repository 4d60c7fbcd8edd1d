#include "update/latest_version.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "http_transfer/transfer.hpp"

namespace vek::update {

lyr::Result<LatestVersion> read_latest_version(std::string_view body) {
  const auto reply = nlohmann::json::parse(body, nullptr, false);
  if (reply.is_discarded()) return lyr::Error("failed to parse latest version response");
  if (!reply.is_object() || !reply.contains("data") || !reply["data"].is_object()) {
    return lyr::Error("latest version response missing data field");
  }
  const auto& data = reply["data"];
  if (!data.contains("latest_version") || !data["latest_version"].is_string()) {
    return lyr::Error("latest version missing latest_version");
  }
  if (!data.contains("download_url") || !data["download_url"].is_string()) {
    return lyr::Error("latest version missing download_url");
  }
  return LatestVersion{data["latest_version"].get<std::string>(),
                       data["download_url"].get<std::string>()};
}

lyr::Result<LatestVersion> fetch_latest_version(std::string_view base_url,
                                                std::string_view platform,
                                                const std::string& machine_code,
                                                std::chrono::milliseconds timeout) {
  while (base_url.ends_with('/')) base_url.remove_suffix(1);
  http_transfer::Request request;
  request.url = fmt::format("{}/latest-version?platform={}", base_url, platform);
  request.headers = {{"X-Machine-Code", machine_code}};
  request.timeout = timeout;
  request.follow_redirects = true;

  auto response = http_transfer::perform(request);
  if (!response.ok())
    return std::move(response).error().context("failed to request latest version");
  if (response->head.status >= 400) {
    return lyr::Error(fmt::format("HTTP {}", response->head.status))
        .context("latest version request failed");
  }
  return read_latest_version(response->body);
}

}  // namespace vek::update
