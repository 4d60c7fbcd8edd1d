#include "config_server/json_reply.hpp"

#include <exception>
#include <vector>

namespace vek::config_server {
namespace {

struct Frame {
  bool is_object = false;
  std::string pointer;
  std::size_t index = 0;  // arrays: the element being read
  std::string key;        // objects: the key being read
  std::set<std::string> seen;
};

// Follows the parser's events to know the pointer of each key.
class RepeatTracker {
 public:
  explicit RepeatTracker(std::set<std::string>& repeated) : repeated_(repeated) {}

  void on_event(nlohmann::ordered_json::parse_event_t event, const nlohmann::ordered_json& parsed) {
    using Event = nlohmann::ordered_json::parse_event_t;
    switch (event) {
      case Event::object_start:
      case Event::array_start:
        frames_.push_back(Frame{event == Event::object_start, child_pointer(), 0, {}, {}});
        break;
      case Event::key: {
        Frame& frame = frames_.back();
        frame.key = parsed.get<std::string>();
        if (!frame.seen.insert(frame.key).second) {
          repeated_.insert(frame.pointer + "/" + pointer_token(frame.key));
        }
        break;
      }
      case Event::object_end:
      case Event::array_end:
        frames_.pop_back();
        next_element();
        break;
      case Event::value:
        next_element();
        break;
    }
  }

 private:
  std::string child_pointer() const {
    if (frames_.empty()) return {};
    const Frame& parent = frames_.back();
    return parent.pointer + "/" +
           (parent.is_object ? pointer_token(parent.key) : std::to_string(parent.index));
  }
  void next_element() {
    if (!frames_.empty() && !frames_.back().is_object) ++frames_.back().index;
  }

  std::set<std::string>& repeated_;
  std::vector<Frame> frames_;
};

}  // namespace

std::string pointer_token(std::string_view key) {
  std::string token;
  for (const char ch : key) {
    if (ch == '~') {
      token += "~0";
    } else if (ch == '/') {
      token += "~1";
    } else {
      token.push_back(ch);
    }
  }
  return token;
}

lyr::Result<JsonReply> parse_json_reply(std::string_view text) {
  JsonReply reply;
  RepeatTracker tracker(reply.repeated_keys);
  try {
    reply.value =
        nlohmann::ordered_json::parse(text.begin(), text.end(),
                                      [&tracker](int, nlohmann::ordered_json::parse_event_t event,
                                                 nlohmann::ordered_json& parsed) {
                                        tracker.on_event(event, parsed);
                                        return true;
                                      });
  } catch (const std::exception& e) {
    return lyr::Error::invalid_data(e.what());
  }
  return reply;
}

}  // namespace vek::config_server
