#pragma once
// The requester tests' far side: the real blob provider serving a scripted store on one end of a QUIC
// pair, and the handle the requester code takes for the other end.

#include <memory>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "corvane/connection.h"
#include "corvane/secret_key.h"
#include "corvane_blobs/api/store_client.h"
#include "corvane_blobs/provider/blobs_protocol.h"
#include "platform/async/join_handle.h"
#include "platform/quic/driver/connection.h"
#include "../provider/scripted_store.h"

namespace corvane_blobs::testing {

// A QUIC connection as the endpoint hands it to a protocol handler.
inline corvane::Connection handed_over(platform::quic::driver::Connection quic) {
  return corvane::Connection(std::move(quic), corvane::SecretKey::generate().public_key(), "/corvane-bytes/4", nullptr);
}

// The provider accepting `server` and answering from `held`; the test keeps no handle of `server`.
class RealProvider {
 public:
  RealProvider(std::shared_ptr<ScriptedStore> held, platform::quic::driver::Connection server)
      : RealProvider(api::StoreClient::local(), std::move(held), std::move(server)) {}

  // Once the client has closed its connection: waits for the provider's connection to end, then stops it
  // and its store.
  boost::asio::awaitable<void> stop() {
    auto accepted = accepting_.join();
    (void)co_await std::move(accepted);
    protocol_.reset();
    { api::StoreClient gone = std::move(store_); }
    auto served = serving_.join();
    (void)co_await std::move(served);
  }

 private:
  template <class Local>
  RealProvider(Local local, std::shared_ptr<ScriptedStore> held, platform::quic::driver::Connection server)
      : store_(std::move(local.first)),
        serving_(platform::async::spawn(serve_store(std::move(local.second), std::move(held)))),
        protocol_(std::make_unique<const provider::BlobsProtocol>(store_)),
        accepting_(platform::async::spawn(protocol_->accept(handed_over(std::move(server))))) {}

  api::StoreClient store_;
  platform::async::JoinHandle<void> serving_;
  std::unique_ptr<const provider::BlobsProtocol> protocol_;
  platform::async::JoinHandle<platform::error::Result<void, corvane::AcceptError>> accepting_;
};

}  // namespace corvane_blobs::testing
