/*
 * Computes the encoded length of provider events and request updates and writes them as length,
 * tag and fields. Each kind of payload has two visitors, one that adds up sizes and one that
 * writes, and the serializers run the first to get the prefix before the second writes the body.
 * The two must therefore agree byte for byte: a field changed in one has to change in the other,
 * or a reader would lose the message boundary. The named constructors pick the tag that goes with
 * a payload and form.
 */
#include "corvane_blobs/provider/event_messages.h"

namespace corvane_blobs::provider {

using platform::codec::varint_size;
using platform::codec::Writer;
using Tag = ProviderProtoTag;

namespace {

Tag form_tag(EventForm form, Tag intercept, Tag notify) { return form == EventForm::Intercept ? intercept : notify; }

// The `ChildRangesSeq` wire form's length: the entry count, then per entry the child-index delta,
// the boundary count and the boundary deltas.
std::uint64_t child_ranges_len(const trellane::ChildRangesSeq& seq) {
  // Both levels store differences, so children and boundaries must come in ascending order; a
  // smaller value after a larger one would wrap to a huge unsigned delta. First children 0, 1 and
  // 5 count as 0, 1 and 4.
  const auto& entries = seq.entries();
  std::uint64_t len = varint_size(entries.size());
  std::uint64_t prev_child = 0;
  for (const auto& e : entries) {
    len += varint_size(e.first_child - prev_child);
    prev_child = e.first_child;
    auto b = e.ranges.boundaries();
    len += varint_size(b.size());
    // Restarts for every entry, so the first boundary of each child counts in full. Boundaries 100
    // and 200 take one byte for the count and one for each delta of 100.
    std::uint64_t prev = 0;
    for (std::uint64_t x : b) {
      len += varint_size(x - prev);
      prev = x;
    }
  }
  return len;
}

// Here boundaries count at full value, unlike in `child_ranges_len`: 100 and 200 take one byte for
// the count, one for 100 and two for 200, four in all.
std::uint64_t absolute_ranges_len(const trellane::ChunkRangeSet& ranges) {
  auto b = ranges.boundaries();
  std::uint64_t len = varint_size(b.size());
  for (std::uint64_t x : b) len += varint_size(x);
  return len;
}

std::uint64_t ids_len(std::uint64_t a, std::uint64_t b) { return varint_size(a) + varint_size(b); }

// Sizes of the fields without the tag byte, which `provider_message_encoded_len` adds. Every
// overload must match its counterpart in `PayloadWriter`.
struct PayloadLen {
  std::uint64_t operator()(const ConnectionOpened& p) const {
    // 33 is the option byte plus the 32 bytes of the id; an absent id still costs the option byte.
    return varint_size(p.connection_id) + (p.endpoint_id ? 33 : 1);
  }
  std::uint64_t operator()(const ConnectionEnded& p) const { return varint_size(p.connection_id); }
  std::uint64_t operator()(const GetRequestReceived& p) const {
    // The 32 is the raw hash. Together with the ranges it must equal what `request.encode` writes,
    // so a change to that encoding has to be carried over here.
    return ids_len(p.connection_id, p.request_id) + 32 + child_ranges_len(p.request.ranges);
  }
  std::uint64_t operator()(const GetManyRequestReceived& p) const {
    // Get-many carries a counted list of hashes: three hashes take 1 + 96 bytes before the ranges.
    return ids_len(p.connection_id, p.request_id) + varint_size(p.request.hashes.size()) +
           32 * static_cast<std::uint64_t>(p.request.hashes.size()) + child_ranges_len(p.request.ranges);
  }
  std::uint64_t operator()(const PushRequestReceived& p) const {
    return ids_len(p.connection_id, p.request_id) + 32 + child_ranges_len(p.request.ranges);
  }
  std::uint64_t operator()(const ObserveRequestReceived& p) const {
    return ids_len(p.connection_id, p.request_id) + 32 + absolute_ranges_len(p.ranges);
  }
  std::uint64_t operator()(const Throttle& p) const { return ids_len(p.connection_id, p.request_id) + varint_size(p.size); }
};

// Keeps a reference to the caller's writer, so the visitor must not outlive it; the serializers
// build one just for the visit.
struct PayloadWriter {
  Writer& w;
  void operator()(const ConnectionOpened& p) const {
    w.varint(p.connection_id);
    w.option_tag(p.endpoint_id.has_value());
    if (p.endpoint_id) w.bytes(p.endpoint_id->as_bytes());
  }
  void operator()(const ConnectionEnded& p) const { w.varint(p.connection_id); }
  void operator()(const GetRequestReceived& p) const {
    w.varint(p.connection_id).varint(p.request_id);
    p.request.encode(w);
  }
  void operator()(const GetManyRequestReceived& p) const {
    w.varint(p.connection_id).varint(p.request_id);
    p.request.encode(w);
  }
  void operator()(const PushRequestReceived& p) const {
    w.varint(p.connection_id).varint(p.request_id);
    p.request.encode(w);
  }
  void operator()(const ObserveRequestReceived& p) const {
    w.varint(p.connection_id).varint(p.request_id).bytes(p.hash.as_bytes());
    auto b = p.ranges.boundaries();
    w.varint(b.size());
    for (std::uint64_t x : b) w.varint(x);
  }
  void operator()(const Throttle& p) const { w.varint(p.connection_id).varint(p.request_id).varint(p.size); }
};

// Shared by completed and aborted updates, whose bodies are the same; the tag alone tells them
// apart.
std::uint64_t stats_len(const TransferStats& s) {
  return varint_size(s.payload_bytes_written) + varint_size(s.other_bytes_written) + varint_size(s.other_bytes_read) +
         varint_size(s.duration_secs) + varint_size(s.duration_nanos);
}
void write_stats(Writer& w, const TransferStats& s) {
  w.varint(s.payload_bytes_written)
      .varint(s.other_bytes_written)
      .varint(s.other_bytes_read)
      .varint(s.duration_secs)
      .varint(s.duration_nanos);
}

struct UpdateLen {
  // A blob at index 0 with size 1000 takes 32 + 1 + 2 = 35 bytes, or 36 with the tag.
  std::uint64_t operator()(const TransferStarted& u) const { return 32 + varint_size(u.index) + varint_size(u.size); }
  std::uint64_t operator()(const TransferProgress& u) const { return varint_size(u.end_offset); }
  std::uint64_t operator()(const TransferCompleted& u) const { return stats_len(u.stats); }
  std::uint64_t operator()(const TransferAborted& u) const { return stats_len(u.stats); }
};
struct UpdateWriter {
  Writer& w;
  void operator()(const TransferStarted& u) const { w.varint(u.index).bytes(u.hash.as_bytes()).varint(u.size); }
  void operator()(const TransferProgress& u) const { w.varint(u.end_offset); }
  void operator()(const TransferCompleted& u) const { write_stats(w, u.stats); }
  void operator()(const TransferAborted& u) const { write_stats(w, u.stats); }
};

}  // namespace

ProviderProto ProviderProto::connected(ConnectionOpened payload, EventForm form) {
  return ProviderProto(form_tag(form, Tag::ConnectedIntercept, Tag::ConnectedNotify), std::move(payload));
}
// Takes no form because this event has a single tag: nobody is asked whether a connection may end.
ProviderProto ProviderProto::connection_ended(ConnectionEnded payload) {
  return ProviderProto(Tag::ConnectionEnded, payload);
}
ProviderProto ProviderProto::get(GetRequestReceived payload, EventForm form) {
  return ProviderProto(form_tag(form, Tag::GetIntercept, Tag::GetNotify), std::move(payload));
}
ProviderProto ProviderProto::get_many(GetManyRequestReceived payload, EventForm form) {
  return ProviderProto(form_tag(form, Tag::GetManyIntercept, Tag::GetManyNotify), std::move(payload));
}
ProviderProto ProviderProto::push(PushRequestReceived payload, EventForm form) {
  return ProviderProto(form_tag(form, Tag::PushIntercept, Tag::PushNotify), std::move(payload));
}
ProviderProto ProviderProto::observe(ObserveRequestReceived payload, EventForm form) {
  return ProviderProto(form_tag(form, Tag::ObserveIntercept, Tag::ObserveNotify), std::move(payload));
}
ProviderProto ProviderProto::throttle(Throttle payload) { return ProviderProto(Tag::ThrottleIntercept, payload); }

std::uint64_t provider_message_encoded_len(const ProviderProto& message) {
  // The 1 is the tag, written as a raw byte. An ended connection with id 300 has length 3 and goes
  // out framed as 03 02 AC 02.
  return 1 + std::visit(PayloadLen{}, message.payload());
}

void serialize_provider_message(const ProviderProto& message, Writer& out) {
  out.varint(provider_message_encoded_len(message));
  out.u8(static_cast<std::uint8_t>(message.tag()));
  std::visit(PayloadWriter{out}, message.payload());
}

std::uint64_t request_update_encoded_len(const ProviderRequestItem& item) { return 1 + std::visit(UpdateLen{}, item); }

void serialize_request_update(const ProviderRequestItem& item, Writer& out) {
  out.varint(request_update_encoded_len(item));
  // The tag is the alternative's position in the variant, so reordering `ProviderRequestItem`
  // would change the wire format. Progress up to offset 300 is written as 03 01 AC 02.
  out.u8(static_cast<std::uint8_t>(item.index()));
  std::visit(UpdateWriter{out}, item);
}

}  // namespace corvane_blobs::provider
