/*
 * Cancels a generator body on the executor that runs it.
 */
#include "platform/async/generator.h"

#include <boost/asio/dispatch.hpp>

namespace platform::async::detail {

void cancel_generator_body(std::shared_ptr<GeneratorCancel> cancel) {
  // Copied first, since the lambda moves `cancel` away.
  Executor ex = cancel->executor;
  asio::dispatch(ex, [cancel = std::move(cancel)] { cancel->signal.emit(asio::cancellation_type::all); });
}

}  // namespace platform::async::detail
