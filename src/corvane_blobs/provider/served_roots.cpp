/*
 * Builds the set of servable hashes by walking the given roots and, for each hash sequence,
 * reading its entries one by one from the store.
 */
#include "corvane_blobs/provider/served_roots.h"

namespace corvane_blobs::provider {

boost::asio::awaitable<platform::error::Result<ServedRoots, api::LocalHashSeqError>> ServedRoots::load(
    api::StoreClient store, std::vector<format::HashAndFormat> roots) {
  std::set<format::Hash> root_set;
  std::set<format::Hash> children;
  for (const auto& root : roots) {
    root_set.insert(root.hash);
    if (root.format != format::ContentFormat::HashSeq) continue;
    auto op = api::LocalHashSeq::open(store, root.hash);
    auto seq = co_await std::move(op);
    // One unreadable sequence or entry fails the whole load; no partly filled ServedRoots is
    // returned.
    if (!seq) co_return platform::error::unexpected(std::move(seq.error()));
    for (std::uint64_t i = 0; i < seq->size(); ++i) {
      auto get = seq->get(i);
      auto h = co_await std::move(get);
      if (!h) co_return platform::error::unexpected(std::move(h.error()));
      // A child listed twice, or by several roots, is kept once.
      children.insert(**h);
    }
  }
  co_return ServedRoots(std::move(root_set), std::move(children));
}

}  // namespace corvane_blobs::provider
