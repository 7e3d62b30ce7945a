#pragma once
// Captures log events for a test to assert on.
//
//   test_support::CapturedLog log("mosk=debug");
//   ...code under test...
//   EXPECT_TRUE(log.contains(Level::Warn, "mosk::page_store", "short read"));
//
// While alive, every event that passes the given filter is recorded (from any thread) instead of going
// to the previous subscriber, which comes back when the capture ends. Captures nest; two captures
// must not be alive on different threads at once.

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/log/log.h"
#include "platform/log/subscriber.h"

namespace test_support {

struct CapturedEvent {
  platform::log::Level level;
  std::string target;
  std::string message;
  std::vector<std::pair<std::string, std::string>> fields;  // values as text
  std::vector<std::string> spans;                           // outermost first
  std::string line;                                         // the formatted line, without colour

  // The value of field `key`, if the event has it.
  std::optional<std::string> field(std::string_view key) const;
};

class CapturedLog {
 public:
  // `filter` in the directive syntax; an invalid filter fails the test at once.
  explicit CapturedLog(std::string_view filter = "trace");
  ~CapturedLog();
  CapturedLog(const CapturedLog&) = delete;
  CapturedLog& operator=(const CapturedLog&) = delete;

  std::vector<CapturedEvent> events() const;
  // Whether some event has this level and target and a message containing `message_part`.
  bool contains(platform::log::Level level, std::string_view target, std::string_view message_part) const;
  void clear();

 private:
  class Recorder;
  std::shared_ptr<Recorder> recorder_;
  std::optional<platform::log::ScopedSubscriber> scope_;
};

}  // namespace test_support
