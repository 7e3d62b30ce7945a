#include "scripted_store.h"

#include <fcntl.h>
#include <unistd.h>

#include <random>

#include "platform/async/join_handle.h"
#include "trellane/outboard.h"
#include "trellane/verified_encoder.h"

namespace corvane_blobs::testing {

using api::blobs::EncodedItem;

format::Hash ScriptedStore::add(Bytes data) {
  const format::Hash h(trellane::compute_outboard(data).root);
  blobs[h] = std::move(data);
  return h;
}

Bytes random_bytes(std::size_t n, unsigned seed) {
  Bytes b(n);
  std::mt19937 rng(seed);
  for (auto& x : b) x = static_cast<std::uint8_t>(rng());
  return b;
}

Bytes hash_seq_bytes(const std::vector<format::Hash>& hashes) {
  Bytes out;
  for (const auto& h : hashes) out.insert(out.end(), h.as_bytes().begin(), h.as_bytes().end());
  return out;
}

Bytes verified_stream(const Bytes& data, const trellane::ChunkRangeSet& ranges) {
  auto ob = trellane::compute_outboard(data);
  return *trellane::encode_ranges(data, ob.outboard, ob.root, ranges);
}

namespace {

// Sends one item; false once the requester is gone. The item is a named local: the compiler
// mishandles temporaries in a co_await's operands.
template <class T>
asio::awaitable<bool> put(platform::async::Sender<T>& tx, T item) {
  auto op = tx.send(std::move(item));
  auto sent = co_await std::move(op);
  co_return sent.has_value();
}

// `cut`: the export stops, without its end item, before the chunk data would pass this many bytes.
asio::awaitable<void> export_blob(api::Message<api::blobs::ExportTrellaneRequest> m, Bytes data,
                                  std::optional<std::size_t> cut = std::nullopt) {
  {
    EncodedItem size{EncodedItem::Size{data.size()}};
    auto op = put(m.tx, std::move(size));
    if (!co_await std::move(op)) co_return;
  }
  const trellane::RangesView ranges = trellane::truncate_ranges(m.request.ranges.view(), data.size());
  std::vector<trellane::EncodedItem> items;
  trellane::encode_verified_ranges_rec(0, data, true, ranges, 4, true, items);
  for (const auto& i : items) {
    EncodedItem out{EncodedItem::Finished{}};
    if (i.kind == trellane::EncodedItem::Kind::Parent) {
      EncodedItem::Parent p;
      p.pair = i.pair;
      out.value = p;
    } else {
      if (cut && i.data.size() > *cut) co_return;
      if (cut) *cut -= i.data.size();
      util::Bytes piece(Bytes(i.data.begin(), i.data.end()));
      out.value = EncodedItem::Leaf{i.offset, piece};
    }
    auto op = put(m.tx, std::move(out));
    if (!co_await std::move(op)) co_return;
  }
  EncodedItem finished{EncodedItem::Finished{}};
  auto op = put(m.tx, std::move(finished));
  (void)co_await std::move(op);
}

asio::awaitable<void> read_ranges(api::Message<api::blobs::ExportRangesRequest> m, Bytes data,
                                  std::optional<std::size_t> cut) {
  const auto b = m.request.ranges.ranges.boundaries();
  const std::uint64_t start = b.empty() ? 0 : b[0];
  const std::uint64_t end = b.size() >= 2 ? std::min<std::uint64_t>(b[1], data.size()) : data.size();
  std::size_t sent = 0;
  for (std::uint64_t at = start; at < end; at += 1024) {
    const std::uint64_t n = std::min<std::uint64_t>(1024, end - at);
    if (cut && sent + n > *cut) co_return;  // the read stops early
    util::Bytes piece(Bytes(data.begin() + at, data.begin() + at + n));
    api::blobs::ExportRangesItem item{api::blobs::ExportRangesItem::Data{at, piece}};
    auto op = put(m.tx, std::move(item));
    if (!co_await std::move(op)) co_return;
    sent += n;
  }
}

asio::awaitable<void> export_to_path(api::Message<api::blobs::ExportPathRequest> m, std::optional<Bytes> data,
                                    std::optional<int> fail,
                                    std::function<void(const std::filesystem::path&)> before) {
  using Item = api::blobs::ExportPathItem;
  auto failed = [&](int err) { return Item{Item::Failed{platform::error::IoError::from_errno(err, "writing target")}}; };
  if (!data) {
    Item item{Item::Failed{platform::error::IoError(platform::error::IoKind::NotFound, "no entry found")}};
    auto op = put(m.tx, std::move(item));
    (void)co_await std::move(op);
    co_return;
  }
  Item size{Item::SizeKnown{data->size()}};
  auto sent = put(m.tx, std::move(size));
  if (!co_await std::move(sent)) co_return;
  if (before) before(m.request.target);
  int fd = ::open(m.request.target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  Item end{Item::Finished{}};
  if (fd < 0) {
    end = failed(errno);
  } else {
    const std::size_t n = fail ? data->size() / 2 : data->size();
    if (::write(fd, data->data(), n) != static_cast<ssize_t>(n)) {
      end = failed(errno);
    } else if (fail) {
      end = failed(*fail);
    }
    ::close(fd);
  }
  auto op = put(m.tx, std::move(end));
  (void)co_await std::move(op);
}

}  // namespace

asio::awaitable<void> serve_store(platform::async::Receiver<api::StoreMessage> inbox, std::shared_ptr<ScriptedStore> s) {
  std::optional<platform::async::OneshotSender<std::monostate>> shutdown_reply;
  int until_reply = 0;
  while (auto m = co_await inbox.recv()) {
    if (shutdown_reply && --until_reply <= 0) {
      std::move(*shutdown_reply).send(std::monostate{});
      shutdown_reply.reset();
    }
    if (auto* ex = std::get_if<api::Message<api::blobs::ExportTrellaneRequest>>(&*m)) {
      ++s->exports;
      auto it = s->blobs.find(ex->request.hash);
      if (it == s->blobs.end()) continue;  // nothing held: the export ends without its end item
      // Exactly one whole chunk group: a hash sequence's window.
      const auto b = ex->request.ranges.boundaries();
      const bool window = b.size() == 2 && b[0] % 16 == 0 && b[1] == b[0] + 16;
      if (window) ++s->range_reads;
      platform::async::spawn(export_blob(std::move(*ex), it->second, window ? s->range_read_cut : std::nullopt));
    } else if (auto* rr = std::get_if<api::Message<api::blobs::ExportRangesRequest>>(&*m)) {
      ++s->range_reads;
      auto it = s->blobs.find(rr->request.hash);
      if (it == s->blobs.end()) continue;
      platform::async::spawn(read_ranges(std::move(*rr), it->second, s->range_read_cut));
    } else if (auto* ep = std::get_if<api::Message<api::blobs::ExportPathRequest>>(&*m)) {
      ++s->path_exports;
      auto it = s->blobs.find(ep->request.hash);
      platform::async::spawn(export_to_path(std::move(*ep), it == s->blobs.end() ? std::nullopt : std::optional<Bytes>(it->second),
                                            s->export_path_errno, s->before_path_export));
    } else if (auto* ob = std::get_if<api::Message<api::blobs::ObserveRequest>>(&*m)) {
      ++s->observes;
      auto it = s->blobs.find(ob->request.hash);
      std::vector<api::blobs::Bitfield> states = s->observe_states;
      if (states.empty() && !s->observe_silent) {
        states.push_back(it == s->blobs.end() ? api::blobs::Bitfield()
                                               : api::blobs::Bitfield(trellane::ChunkRangeSet::all(), it->second.size()));
      }
      for (auto& st : states) (void)ob->tx.try_send(std::move(st));
      if (!s->observe_ends) s->open_observations.push_back(std::move(ob->tx));
    } else if (auto* sd = std::get_if<api::Message<api::blobs::ShutdownRequest>>(&*m)) {
      ++s->shutdowns;
      if (s->shutdown_replies == 0) {
        std::move(sd->tx).send(std::monostate{});
      } else if (s->shutdown_replies > 0) {
        until_reply = s->shutdown_replies;
        shutdown_reply.emplace(std::move(sd->tx));
      }
    }
  }
}

}  // namespace corvane_blobs::testing
