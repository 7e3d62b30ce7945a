/*
 * Renders an error and its causes as text, for StackError and other errors alike. A dynamic_cast
 * tells them apart: a StackError adds its column to the place, and its variant and fields to the
 * debug form. alternate_display keeps the transparent levels that error_report skips.
 */
#include "platform/error/stack_error.h"

namespace platform::error {

std::string StackError::meta_text() const {
  std::string text = location_text(where());
  if (!text.empty()) text += ":" + std::to_string(column_);
  return text;
}

namespace {

// The recorded place of any error ("" when none or capture is off).
std::string place_of(const Error& e) {
  // A plain Error keeps its location whether or not capture is on, so this check is what hides it.
  if (!location_capture_on()) return {};
  if (const auto* s = dynamic_cast<const StackError*>(&e)) return s->meta_text();
  return location_text(e.where());
}

std::string meta_debug(const Error& e) {
  const std::string text = place_of(e);
  return text.empty() ? "None" : "Some(" + text + ")";
}

std::string quoted(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    // Quotes and backslashes get a backslash in front and then fall through to be copied; a line
    // feed is replaced whole, hence the continue.
    if (c == '"' || c == '\\') out += '\\';
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    out += c;
  }
  return out + "\"";
}

}  // namespace

std::string alternate_display(const Error& e) {
  std::string out = e.message();
  for (const Error* c = e.cause(); c != nullptr; c = c->cause()) out += ": " + c->message();
  return out;
}

std::string error_report(const Error& e) {
  // Starting the cause loop below from the first shown level keeps that level's message from
  // appearing again under "Caused by:".
  const Error* top = &e;
  while (top->is_transparent()) top = top->cause();
  std::string out = top->message();
  bool first = true;
  for (const Error* c = top->cause(); c != nullptr; c = c->cause()) {
    if (c->is_transparent()) continue;
    if (first) out += "\nCaused by:";
    first = false;
    out += "\n    " + c->message();
    const std::string where = place_of(*c);
    if (!where.empty()) out += " (" + where + ")";
  }
  return out;
}

std::string alternate_debug(const Error& e) {
  const auto* s = dynamic_cast<const StackError*>(&e);
  // The recursion ends at an error that is not a StackError, so causes below it are not printed.
  if (s == nullptr) return "Error { message: " + quoted(e.message()) + ", meta: " + meta_debug(e) + " }";
  std::string out = s->variant_name().empty() ? s->type_name() : s->variant_name();
  out += " { ";
  for (const auto& [name, value] : s->fields()) out += name + ": " + value + ", ";
  if (e.cause() != nullptr) out += "source: " + alternate_debug(*e.cause()) + ", ";
  out += "meta: " + meta_debug(e) + " }";
  return out;
}

}  // namespace platform::error
