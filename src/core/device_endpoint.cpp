/*
 * Loads the stored identity key, or creates it, before an endpoint builder exists, then awaits the
 * bind. Either step's failure is wrapped as the cause of one transparent error.
 */
#include "core/device_endpoint.h"

#include "core/data_dir.h"
#include "corvane/endpoint_builder.h"

namespace core {

namespace {
template <class E>
platform::error::Error shown_as_is(E cause) {
  platform::error::Error e("binding the endpoint");
  e.set_transparent();
  e.set_cause(std::move(cause));
  return e;
}
}  // namespace

platform::async::asio::awaitable<platform::error::Result<corvane::Endpoint, platform::error::Error>> bind_endpoint(
    platform::async::Runtime& rt) {
  // This runs synchronously, before the first suspension, so the awaiting executor is held for the
  // key's file access.
  auto key = load_or_create_identity();
  if (!key) co_return tl::unexpected(shown_as_is(std::move(key.error())));
  corvane::EndpointBuilder builder;
  builder.apply_default_preset();
  builder.secret_key = std::move(*key);
  auto bind = std::move(builder).bind(rt);
  auto bound = co_await std::move(bind);
  if (!bound) co_return tl::unexpected(shown_as_is(std::move(bound.error())));
  co_return std::move(*bound);
}

}  // namespace core
