/*
 * Parses reply bodies by putting a depth counter in front of the library's tree builder, and dumps
 * request bodies to compact text.
 */
#include "core/cloud/service_json.h"

#include <string>

namespace core::cloud {
namespace {

// The library's own tree builder, refusing to open a container past the bound.
class BoundedSax : public nlohmann::detail::json_sax_dom_parser<Json> {
 public:
  using Base = nlohmann::detail::json_sax_dom_parser<Json>;
  explicit BoundedSax(Json& out) : Base(out, /*allow_exceptions_=*/false) {}

  // Counts before it tests, so level 64 opens and level 65 returns false, which ends the parse
  // without a parse_error call.
  bool start_object(std::size_t n) { return ++depth_ <= kMaxReplyDepth && Base::start_object(n); }
  bool end_object() {
    --depth_;
    return Base::end_object();
  }
  bool start_array(std::size_t n) { return ++depth_ <= kMaxReplyDepth && Base::start_array(n); }
  bool end_array() {
    --depth_;
    return Base::end_array();
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
    // The base's own handler does not run, so its is_errored() stays unset on a syntax error; this
    // flag tells failed() instead.
    failed_ = true;
    return false;
  }
  bool failed() const { return failed_ || Base::is_errored(); }

 private:
  int depth_ = 0;
  bool failed_ = false;
};

}  // namespace

std::optional<Json> parse_reply_json(std::string_view text) {
  Json out;
  BoundedSax sax(out);
  const bool ok = Json::sax_parse(text.begin(), text.end(), &sax, nlohmann::detail::input_format_t::json,
                                  /*strict=*/true);
  if (!ok || sax.failed()) return std::nullopt;
  return out;
}

// Text outside ASCII stays as UTF-8 and is not escaped.
std::string write_body(const Json& body) { return body.dump(-1, ' ', false, Json::error_handler_t::replace); }

}  // namespace core::cloud
