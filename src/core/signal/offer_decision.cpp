/*
 * Decides one offer and, if it is accepted, fetches its content in a detached task. `decide_offer`
 * looks for the sender among the contacts, applies the size limit, records the outcome, sends the
 * matching event and reserves a destination before it spawns `download_offer`. That task waits for
 * a slot of `InboxDownloads`, receives the ticket's content under an `OfferBound` built from the
 * offer's own figures, and reports success or failure as an event. Contacts, settings, offer rows
 * and the reservation are handled on the blocking pool, away from the coroutine's thread.
 */
#include "core/signal/offer_decision.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <limits>
#include <mutex>
#include <utility>

#include "core/contacts.h"
#include "core/data_dir.h"
#include "core/offers.h"
#include "core/receive_services.h"
#include "core/received_names.h"
#include "core/settings.h"
#include "core/signal/address_code.h"
#include "core/text_util.h"
#include "corvane/public_key.h"
#include "corvane_blobs/api/blobs/observe.h"
#include "corvane_blobs/api/local_hash_seq.h"
#include "corvane_blobs/format/ticket.h"
#include "platform/async/join_handle.h"
#include "platform/async/oneshot.h"
#include "platform/async/spawn_blocking.h"
#include "platform/error/io_error.h"
#include "platform/text/utf8.h"

namespace core::signal {
namespace {

namespace async = platform::async;
using corvane_blobs::format::ContentFormat;
using platform::error::Error;
using platform::error::Result;
using platform::error::unexpected;

constexpr std::string_view kLimitKey = "ui.max_auto_accept_mb";
// 2^44 MiB is 2^64 bytes. Limits from here on count as no limit, which keeps `limit * kMiB` in
// `decide_offer` from overflowing.
constexpr std::uint64_t kNoLimitFrom = std::uint64_t{1} << 44;
constexpr std::uint64_t kMiB = 1024 * 1024;
// A collection's names blob: its header and count, and per name a length prefix and at most 4,096 bytes.
constexpr std::uint64_t kNamesFixed = 23;
// Leaves 10 bytes for the length prefix beside the 4,096 of the name.
constexpr std::uint64_t kNamesPerFile = 4106;
// Attempts at a free destination when other decisions take the names we find.
constexpr int kReserveAttempts = 64;

std::string_view trim_ascii(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  auto b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kSpace) - b + 1);
}

// Takes the sender by reference, so it must outlive the await; the callers here keep it in their
// own coroutine frame.
asio::awaitable<void> send_event(async::Sender<InboxEvent>& events, InboxEvent event) {
  auto op = events.send(std::move(event));
  auto sent = co_await std::move(op);
  (void)sent;  // the receiver is gone: the event is dropped and the work goes on
}

// What an offer allows its download to store, by the ticket's format.
class OfferBound final : public corvane_blobs::get::SizeBound {
 public:
  OfferBound(ContentFormat format, std::uint64_t size, std::uint32_t file_count)
      : format_(format), size_(size), file_count_(file_count), left_(size) {}

  // Child 0 is the root. In the raw format that is the file itself and nothing else is admitted.
  // Otherwise the root lists one 32-byte hash per file plus one for the names blob, child 1 is the
  // names blob, and the later children share the offered size. An offer of 3 files and 1,000 bytes
  // allows a root of 128 bytes, a names blob of 12,341, and files of 600 and 400 bytes, after
  // which one more byte is refused.
  bool admit(std::uint64_t child, std::uint64_t size) override {
    std::lock_guard lock(mu_);
    if (format_ == ContentFormat::Raw) return ok(child == 0 && size <= size_);
    // Widened to 64 bits because `files + 1` would wrap to 0 for the largest 32-bit count.
    const std::uint64_t files = file_count_;
    if (child == 0) return ok(size <= 32 * (files + 1));
    if (child == 1) return ok(size <= kNamesFixed + kNamesPerFile * files);
    // Compared before subtracting, since `left_` is unsigned and would wrap. A child offered twice
    // is charged twice, which is why a second count needs `fresh()`.
    if (size > left_) return ok(false);
    left_ -= size;
    return true;
  }
  bool exceeded() const {
    std::lock_guard lock(mu_);
    return exceeded_;
  }
  // Starts again with the full size and no excess noted. It reads only const members and so needs
  // no lock.
  std::shared_ptr<OfferBound> fresh() const { return std::make_shared<OfferBound>(format_, size_, file_count_); }

 private:
  // Call with `mu_` held. Once set, `exceeded_` stays set, so `download_offer` can still ask for
  // the reason after the receive has ended.
  bool ok(bool fits) {
    if (!fits) exceeded_ = true;
    return fits;
  }
  const ContentFormat format_;
  const std::uint64_t size_;
  const std::uint32_t file_count_;
  mutable std::mutex mu_;
  std::uint64_t left_;
  bool exceeded_ = false;
};

Error larger_than_offer() { return Error(std::string(kContentLargerThanOffer)); }

// Takes the size from the first bitfield the store reports for the blob, without reading its
// content.
asio::awaitable<Result<std::uint64_t>> stored_size(const corvane_blobs::api::StoreClient& store,
                                                   corvane_blobs::format::Hash hash) {
  auto first = corvane_blobs::api::blobs::await_first_bitfield(store.observe(hash));
  auto bitfield = co_await std::move(first);
  if (!bitfield) co_return unexpected(Error(bitfield.error().display()));
  co_return bitfield->size();
}

// The content as the store holds it, offered blob by blob to a fresh copy of the bound.
asio::awaitable<Result<void>> check_stored(corvane_blobs::api::StoreClient store,
                                           corvane_blobs::format::HashAndFormat content,
                                           std::shared_ptr<OfferBound> bound) {
  auto root_op = stored_size(store, content.hash);
  auto root = co_await std::move(root_op);
  if (!root) co_return unexpected(std::move(root.error()));
  if (!bound->admit(0, *root)) co_return unexpected(larger_than_offer());
  if (content.format == ContentFormat::Raw) co_return Result<void>{};
  auto open = corvane_blobs::api::LocalHashSeq::open(store, content.hash);
  auto seq = co_await std::move(open);
  if (!seq) co_return unexpected(Error(seq.error().display()));
  // Entry `i` of the sequence is child `i + 1` of the bound, as the root was child 0: entry 0 is
  // the names blob, entry 1 the first file.
  for (std::uint64_t i = 0; i < seq->size(); ++i) {
    auto get = seq->get(i);
    auto hash = co_await std::move(get);
    if (!hash) co_return unexpected(Error(hash.error().display()));
    // An entry without a hash ends the walk.
    if (!*hash) break;
    auto size_op = stored_size(store, **hash);
    auto size = co_await std::move(size_op);
    if (!size) co_return unexpected(std::move(size.error()));
    if (!bound->admit(i + 1, *size)) co_return unexpected(larger_than_offer());
  }
  co_return Result<void>{};
}

// A destination made exclusively at decision time. Removed when its download does not succeed and
// it is still empty (nothing of a failed download is lost that way, and nothing of another's).
class Reservation {
 public:
  Reservation(std::filesystem::path path, bool folder) : path_(std::move(path)), folder_(folder) {}
  Reservation(const Reservation&) = delete;
  Reservation& operator=(const Reservation&) = delete;
  // `lstat` doesn't follow links, so a link now standing at the path is left alone, as is anything
  // of another kind than was reserved.
  ~Reservation() {
    if (kept_) return;
    struct stat st {};
    if (::lstat(path_.c_str(), &st) != 0) return;
    if (folder_ && S_ISDIR(st.st_mode)) {
      (void)::rmdir(path_.c_str());  // fails, and keeps it, unless empty
    } else if (!folder_ && S_ISREG(st.st_mode) && st.st_size == 0) {
      (void)::unlink(path_.c_str());
    }
  }
  // Must be called after a successful download: a received file of 0 bytes looks just like an
  // unused reservation and would be deleted.
  void keep() { kept_ = true; }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  bool folder_;
  bool kept_ = false;
};

// Runs on the blocking pool.
Result<std::shared_ptr<Reservation>> reserve(const std::filesystem::path& dir, const std::string& name, bool folder) {
  for (int attempt = 0; attempt < kReserveAttempts; ++attempt) {
    // The name is only free at the moment of looking. Another decision may take it before the
    // creation below, which then fails with EEXIST, and the next round picks again.
    auto chosen = unique_destination(dir, name);
    if (!chosen) return unexpected(std::move(chosen.error()));
    int rc = 0;
    if (folder) {
      rc = ::mkdir(chosen->c_str(), 0777);
    } else {
      // O_EXCL makes the creation fail when the name exists, so one caller at most gets it. The
      // descriptor is closed at once, as only the empty file is needed to hold the name.
      rc = ::open(chosen->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
      if (rc >= 0) rc = ::close(rc);
    }
    if (rc == 0) return std::make_shared<Reservation>(*chosen, folder);
    if (errno != EEXIST) {
      return unexpected(platform::error::IoError::from_errno(errno, "reserving " + chosen->string()));
    }
  }
  return unexpected(Error("no free name for " + name + " in " + dir.string()));
}

// Holds by value what the detached task needs, because `decide_offer` has usually returned by the
// time it runs. `destination` may carry an error: the offer is already recorded as accepted by
// then, so the task reports a failed reservation as an event.
struct Download {
  std::string ticket;
  std::string from;
  std::string name;
  async::Sender<InboxEvent> events;
  std::shared_ptr<InboxDownloads> downloads;
  Result<std::shared_ptr<Reservation>> destination;
  std::shared_ptr<OfferBound> bound;  // null when the ticket does not parse (the receive then fails)
};

asio::awaitable<void> download_offer(Download d) {
  if (!d.destination) {
    {
    auto event_op = send_event(d.events, InboxEvent{InboxEvent::Failed{d.name, d.destination.error().display()}});
    co_await std::move(event_op);
  }
    co_return;
  }
  std::shared_ptr<Reservation> destination = std::move(*d.destination);
  // The reservation is held during this wait, so a queued download keeps the name chosen at its
  // decision.
  auto wait = d.downloads->acquire();
  std::shared_ptr<InboxDownloads::Slot> slot = co_await std::move(wait);

  ReceiveServices services = d.downloads->services();
  if (d.bound) {
    services.size_bound = d.bound;
    // Content already in the store is counted from zero with a bound of its own, because the
    // transfer uses up `d.bound`.
    std::shared_ptr<OfferBound> stored = d.bound->fresh();
    services.check_stored = [stored](corvane_blobs::api::StoreClient store,
                                     corvane_blobs::format::HashAndFormat content) {
      return check_stored(std::move(store), content, stored);
    };
  }
  auto receive = receive_ticket(std::move(services), d.ticket, destination->path(), std::nullopt);
  auto received = co_await std::move(receive);
  // Given back before any event is sent: the send may wait on a full channel, and the slot would
  // meanwhile hold up other downloads.
  slot.reset();
  if (received) {
    destination->keep();
    {
    auto event_op = send_event(d.events, InboxEvent{InboxEvent::Saved{d.from, d.name,
                                                               platform::text::utf8_lossy(destination->path().string()),
                                                               *received}});
    co_await std::move(event_op);
  }
    co_return;
  }
  std::string error = received.error().display();
  // Going over the bound breaks off the receive, whose own error needn't name the cause, so the
  // size reason replaces it.
  if (d.bound && d.bound->exceeded()) error = std::string(kContentLargerThanOffer);
  destination.reset();  // the reservation goes before the event reports the failure
  {
    auto event_op = send_event(d.events, InboxEvent{InboxEvent::Failed{d.name, std::move(error)}});
    co_await std::move(event_op);
  }
}

// Carries the database path along so that the offer row goes into the same database the contacts
// came from.
struct ContactsRead {
  std::filesystem::path db;
  std::vector<ContactRecord> contacts;
};

Result<ContactsRead> read_contacts() {
  auto db = history_db_path();
  if (!db) return unexpected(Error(db.error().display()));
  auto contacts = query_contacts(*db, std::nullopt);
  if (!contacts) return unexpected(Error(contacts.error().display()));
  return ContactsRead{*db, std::move(*contacts)};
}

// Gives 0, which `decide_offer` takes as no limit, when the setting is absent, can't be read or
// isn't a number.
std::uint64_t read_limit() {
  if (!check_preference_name(kLimitKey)) return 0;
  auto value = get_setting(kLimitKey);
  if (!value || !*value) return 0;
  return read_limit_mb(**value);
}

bool same_key(const corvane::PublicKey& a, const corvane::PublicKey& b) {
  return sodium_memcmp(a.as_bytes().data(), b.as_bytes().data(), a.as_bytes().size()) == 0;
}

// Returns the first contact whose trimmed `device_id` equals the sender's ID as text or, failing
// that, parses as an address with the sender's key. The pointer goes into `contacts` and is valid
// only while that vector lives unchanged.
const ContactRecord* matching_contact(const std::vector<ContactRecord>& contacts, const std::string& sender_id,
                                      const std::optional<corvane::PublicKey>& sender_key) {
  for (const auto& c : contacts) {
    if (trim_white_space(c.device_id) == sender_id) return &c;
    if (!sender_key) continue;
    auto addr = parse_device_address(c.device_id);
    if (addr && same_key(addr->id, *sender_key)) return &c;
  }
  return nullptr;
}

}  // namespace

// Shared by `InboxDownloads` and its slots, so a slot can still be released after the
// `InboxDownloads` object is gone.
struct InboxDownloads::State {
  explicit State(std::size_t l) : limit(l) {}
  // Hands the slot to the longest waiting download, or lowers the count when none takes it. With a
  // limit of 2, two running and one waiting, the first release leaves `running` at 2 and the
  // second brings it to 1.
  void release() {
    std::lock_guard lock(mu);
    while (!waiters.empty()) {
      auto next = std::move(waiters.front());
      waiters.pop_front();
      // The send fails when the waiter has gone away; the loop then tries the next, so the slot
      // isn't lost.
      if (std::move(next).send(0)) return;  // the slot passes on, still counted
    }
    --running;
  }
  const std::size_t limit;
  mutable std::mutex mu;
  std::size_t running = 0;
  std::deque<async::OneshotSender<int>> waiters;
};

class InboxDownloads::Slot {
 public:
  // Doesn't raise the count itself: `acquire` has counted the slot by then, and the destructor
  // gives back exactly that one.
  explicit Slot(std::shared_ptr<State> s) : state_(std::move(s)) {}
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;
  ~Slot() { state_->release(); }

 private:
  std::shared_ptr<State> state_;
};

InboxDownloads::InboxDownloads(ReceiveServicesFactory services, std::size_t limit)
    : services_(std::move(services)), state_(std::make_shared<State>(limit)) {}

// Each call makes a new object with a count of its own; downloads share a limit only when they
// share the returned pointer.
std::shared_ptr<InboxDownloads> InboxDownloads::process() {
  return std::make_shared<InboxDownloads>([] { return process_receive_services(); });
}

std::size_t InboxDownloads::running() const {
  std::lock_guard lock(state_->mu);
  return state_->running;
}

// Below the limit it takes a slot at once; otherwise it queues and waits for `release` to pass one
// on.
asio::awaitable<std::shared_ptr<InboxDownloads::Slot>> InboxDownloads::acquire() {
  // A local copy, so the state outlives the wait even if this object is destroyed meanwhile.
  std::shared_ptr<State> state = state_;
  std::optional<async::OneshotReceiver<int>> turn;
  {
    // The lock ends with this block, before the await: a mutex held across a suspension would
    // block other threads and might be unlocked on the wrong one.
    std::lock_guard lock(state->mu);
    if (state->running < state->limit) {
      ++state->running;
    } else {
      auto [tx, rx] = async::oneshot<int>();
      state->waiters.push_back(std::move(tx));
      turn.emplace(std::move(rx));
    }
  }
  if (turn) {
    // Only a slot being handed on sends; the sender is never dropped unsent while we wait.
    auto op = turn->recv();
    auto got = co_await std::move(op);
    (void)got;
  }
  // The slot is already in `running` on both paths, raised above or left counted by the releasing
  // download.
  co_return std::make_shared<Slot>(state);
}

// Accepts decimal digits with white space around them and one leading plus: " +250 " gives 250,
// while "-5", "12a" and an empty text give 0.
std::uint64_t read_limit_mb(std::string_view value) {
  std::string_view v = trim_white_space(value);
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  if (v.empty()) return 0;
  std::uint64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return 0;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Tests for overflow before multiplying. At n = 1844674407370955161 a further digit 5 gives
    // exactly the 64-bit maximum and passes, while 6 returns 0.
    if (n > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return 0;
    n = n * 10 + digit;
  }
  return n;
}

// Returns the rejection text, or an empty optional for an accepted offer. Each outcome is recorded
// before its event is sent, and a row that can't be written ends the decision with an error, with
// no event and no download.
asio::awaitable<Result<std::optional<std::string>>> decide_offer(Offer offer, async::Sender<InboxEvent> events,
                                                                 std::filesystem::path downloads_dir,
                                                                 std::string sender_id,
                                                                 std::shared_ptr<InboxDownloads> downloads) {
  std::optional<corvane::PublicKey> sender_key;
  if (auto key = corvane::PublicKey::from_str(sender_id)) sender_key = *key;

  auto read_op = async::spawn_blocking([] { return read_contacts(); });
  auto read = co_await std::move(read_op);
  if (!read) co_return unexpected(std::move(read.error()));
  const std::filesystem::path db = read->db;

  // A ticket that names another device than the sender would have the download fetch from anyone.
  auto ticket = corvane_blobs::format::parse_ticket(trim_ascii(offer.ticket));
  const ContactRecord* contact = nullptr;
  // With a ticket that parses, the sender needs a valid key equal to the ticket's. An unparsable
  // ticket still gets the contact lookup, and its receive fails later.
  if (!ticket || (sender_key && ticket->addr.id == *sender_key)) {
    contact = matching_contact(read->contacts, sender_id, sender_key);
  }

  // The inner lambda copies what it uses because it runs on another thread; only the outer one,
  // called within this coroutine, holds references.
  auto record_row = [&db, &offer, &sender_id](const char* status) {
    return async::spawn_blocking([db, sender_id, name = offer.name, size = offer.size, folder = offer.is_folder,
                                  status = std::string(status)]() -> Result<void> {
      auto r = record_offer(db, sender_id, name, size, folder, status);
      if (!r) return unexpected(Error(r.error().display()));
      return {};
    });
  };

  // Also reached when the ticket names another device, so that case gets the same row, event and
  // reply as an unknown sender.
  if (contact == nullptr) {
    auto op = record_row("rejected_unknown");
    auto recorded = co_await std::move(op);
    if (!recorded) co_return unexpected(std::move(recorded.error()));
    {
    auto event_op = send_event(events, InboxEvent{InboxEvent::RejectedUnknown{sender_id, offer.name}});
    co_await std::move(event_op);
  }
    co_return std::optional<std::string>(std::string(kRejectedNotInContacts));
  }
  const std::string from = contact->name;

  auto limit_op = async::spawn_blocking([] { return read_limit(); });
  const std::uint64_t limit = co_await std::move(limit_op);
  // The limit itself is still allowed: at 100 MB an offer of 104,857,600 bytes passes and one of
  // 104,857,601 doesn't.
  const bool within = limit == 0 || limit >= kNoLimitFrom || offer.size <= limit * kMiB;
  if (!within) {
    auto op = record_row("rejected_too_large");
    auto recorded = co_await std::move(op);
    if (!recorded) co_return unexpected(std::move(recorded.error()));
    {
    auto event_op = send_event(events, InboxEvent{InboxEvent::RejectedTooLarge{from, offer.name, offer.size, limit}});
    co_await std::move(event_op);
  }
    co_return std::optional<std::string>(rejected_too_large_text(limit));
  }

  auto op = record_row("accepted");
  auto recorded = co_await std::move(op);
  if (!recorded) co_return unexpected(std::move(recorded.error()));
  {
    auto event_op = send_event(events, InboxEvent{InboxEvent::Incoming{sender_id, from, offer.name, offer.note ? clean_note(*offer.note) : std::nullopt,
                                                              offer.size}});
    co_await std::move(event_op);
  }

  // The ticket's format decides what will arrive, so it goes before the offer's own flag, which
  // serves only when the ticket doesn't parse.
  const bool folder = ticket ? ticket->format == ContentFormat::HashSeq : offer.is_folder;
  auto reserve_op = async::spawn_blocking([dir = downloads_dir, name = sanitize_file_name(offer.name), folder] {
    return reserve(dir, name, folder);
  });
  auto reserved = co_await std::move(reserve_op);
  // `reserved` goes in unchecked; `download_offer` looks at it first.
  Download d{std::move(offer.ticket), from, offer.name, events, std::move(downloads), std::move(reserved), nullptr};
  if (ticket) d.bound = std::make_shared<OfferBound>(ticket->format, offer.size, offer.file_count);
  // Downloads from several senders run side by side, each on a worker of its own.
  auto task = async::spawn(download_offer(std::move(d)), async::Placement::spread());
  (void)task;  // detached: it outlives the decision and reports through the events
  co_return std::optional<std::string>();
}

}  // namespace core::signal
