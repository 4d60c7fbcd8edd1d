#include "event_writer.hpp"

#include <unistd.h>

#include <cerrno>
#include <string>

#include "util/thread_name.hpp"

namespace lyr::probe {

std::int64_t EventWriter::elapsed_ms() const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               start_)
      .count();
}

void EventWriter::callback(std::string_view cb, std::string_view text,
                           const nlohmann::ordered_json& extra) {
  nlohmann::ordered_json line;
  line["cb"] = cb;
  line["text"] = text;
  line["thread"] = current_thread_name();
  line["ms"] = elapsed_ms();
  for (const auto& [key, value] : extra.items()) line[key] = value;
  write(line);
}

void EventWriter::write(const nlohmann::ordered_json& line) {
  // Texts from the server need not be UTF-8: replace what is not rather than throw.
  std::string text = line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  text += '\n';
  std::lock_guard lock(mutex_);
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd_, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // the reader went away; nobody is left to tell
    }
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace lyr::probe
