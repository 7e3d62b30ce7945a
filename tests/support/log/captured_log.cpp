/*
 * Keeps the log events that pass a filter in a list that a test can query. The constructor
 * installs a shared Recorder as the sink of a scoped subscriber; its write turns an event into a
 * CapturedEvent with its own strings and appends it. Writing and querying meet on the recorder's
 * mutex, and events() hands out a copy.
 */
#include "support/log/captured_log.h"

#include <stdexcept>

#include "platform/log/line_format.h"

namespace test_support {

using platform::log::Event;
using platform::log::field_value_text;

// If a key occurs twice, the first one wins.
std::optional<std::string> CapturedEvent::field(std::string_view key) const {
  for (const auto& [k, v] : fields) {
    if (k == key) return v;
  }
  return std::nullopt;
}

class CapturedLog::Recorder : public platform::log::Sink {
 public:
  void write(const Event& event) override {
    CapturedEvent e{event.level, std::string(event.target), std::string(event.message), {}, {}, {}};
    for (const auto& f : event.fields) e.fields.emplace_back(std::string(f.key), field_value_text(f.value));
    // The walk starts at the innermost span, so inserting at the front leaves the outermost first:
    // c, then b c, then a b c.
    for (const auto* s = event.innermost_span; s != nullptr; s = s->parent()) e.spans.insert(e.spans.begin(), std::string(s->name()));
    e.line = platform::log::format_line(event, false);
    // Copying and formatting are done before the lock, so threads wait on each other only for the
    // append.
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(e));
  }

  mutable std::mutex mutex_;
  std::vector<CapturedEvent> events_;
};

CapturedLog::CapturedLog(std::string_view filter) : recorder_(std::make_shared<Recorder>()) {
  auto parsed = platform::log::Filter::parse(filter);
  // Thrown before scope_ is filled, so a bad filter installs no subscriber.
  if (!parsed) throw std::invalid_argument(parsed.error().message());
  scope_.emplace(std::move(*parsed), recorder_);
}

CapturedLog::~CapturedLog() = default;

std::vector<CapturedEvent> CapturedLog::events() const {
  std::lock_guard lock(recorder_->mutex_);
  return recorder_->events_;
}

bool CapturedLog::contains(platform::log::Level level, std::string_view target, std::string_view message_part) const {
  std::lock_guard lock(recorder_->mutex_);
  for (const auto& e : recorder_->events_) {
    if (e.level == level && e.target == target && e.message.find(message_part) != std::string::npos) return true;
  }
  return false;
}

void CapturedLog::clear() {
  std::lock_guard lock(recorder_->mutex_);
  recorder_->events_.clear();
}

}  // namespace test_support
