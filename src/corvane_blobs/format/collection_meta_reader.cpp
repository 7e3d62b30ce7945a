/*
 * Decodes a metadata blob as a state machine: header, count, then names, with `push` adding bytes
 * and `next` consuming them. An item is committed only once it is complete, by moving `pos_` in
 * the buffer and `decoded_` in the blob together. NeedMore therefore leaves the state untouched,
 * and the next call parses the same item again from its first byte. Done and Failed are final and
 * repeat their answer.
 */
#include "corvane_blobs/format/collection_meta_reader.h"

#include <cerrno>

#include "corvane_blobs/format/collection.h"
#include "platform/codec/reader.h"
#include "platform/error/io_error.h"
#include "platform/text/utf8.h"

namespace corvane_blobs::format {

using platform::codec::DecodeError;
using platform::codec::DecodeKind;
using platform::error::Error;

CollectionMetaReader::CollectionMetaReader(std::uint64_t total_size, std::optional<std::size_t> max_name)
    : total_(total_size), max_name_(max_name) {}

void CollectionMetaReader::push(std::span<const std::uint8_t> bytes) {
  // Drop what was decoded, then grow to exactly what is needed: the buffer stays one piece plus the
  // unfinished item, never a doubling beyond it.
  if (pos_ > 0) {
    buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(pos_));
    pos_ = 0;
  }
  std::size_t needed = buf_.size() + bytes.size();
  if (needed > buf_.capacity()) {
    std::vector<std::uint8_t> grown;
    grown.reserve(needed);
    grown.insert(grown.end(), buf_.begin(), buf_.end());
    buf_.swap(grown);
  }
  buf_.insert(buf_.end(), bytes.begin(), bytes.end());
  fed_ += bytes.size();
  peak_ = std::max(peak_, buf_.capacity());
}

std::size_t CollectionMetaReader::next_piece_size() const noexcept {
  // Yields 0 instead of wrapping around once the blob is fully fed. A 20000-byte blob is asked for
  // as 16384 bytes, then 3616.
  std::uint64_t left = total_ > fed_ ? total_ - fed_ : 0;
  return static_cast<std::size_t>(std::min<std::uint64_t>(left, kWindow));
}

platform::error::Result<CollectionMetaReader::Step> CollectionMetaReader::fail(Error e) {
  state_ = State::Failed;
  // Keeps a copy so that later calls of `next` return the same error.
  error_ = e;
  return platform::error::unexpected(std::move(e));
}

platform::error::Result<CollectionMetaReader::Step> CollectionMetaReader::next() {
  // Tells a cut item from an unfinished one: running out of bytes is an error only when no more
  // can come.
  const bool all_fed = fed_ >= total_;
  auto decode_fail = [&](DecodeError e) { return fail(platform::error::context("invalid collection metadata", std::move(e))); };
  for (;;) {
    // Rebuilt on each pass because `pos_` may have moved, so `r.position()` counts from the start
    // of the current item.
    std::span<const std::uint8_t> avail(buf_.data() + pos_, buf_.size() - pos_);
    platform::codec::Reader r(avail);
    switch (state_) {
      case State::Failed:
        return platform::error::unexpected(*error_);
      case State::Done:
        return Step::End;
      case State::Header: {
        if (avail.size() < Collection::kHeader.size()) {
          if (all_fed) return decode_fail(DecodeError(DecodeKind::UnexpectedEnd));
          return Step::NeedMore;
        }
        pos_ += Collection::kHeader.size();
        decoded_ += Collection::kHeader.size();
        state_ = State::Count;
        continue;
      }
      case State::Count: {
        auto count = r.varint_u64();
        if (!count) {
          if (count.error().is_unexpected_end() && !all_fed) return Step::NeedMore;
          return decode_fail(std::move(count.error()));
        }
        // Blob offset just behind the count. In a 20-byte blob with a one-byte count this is 13 +
        // 1 = 14, so a count above 6 is refused before `Collection::from_blobs` reserves space for
        // it.
        std::uint64_t after = decoded_ + r.position();
        // Every name takes at least its one-byte length.
        if (*count > total_ - after) return decode_fail(DecodeError(DecodeKind::UnexpectedEnd));
        pos_ += r.position();
        decoded_ = after;
        count_ = *count;
        state_ = State::Names;
        continue;
      }
      case State::Names: {
        if (given_ == *count_) {
          state_ = State::Done;
          return Step::End;
        }
        auto len = r.varint_u64();
        if (!len) {
          if (len.error().is_unexpected_end() && !all_fed) return Step::NeedMore;
          return decode_fail(std::move(len.error()));
        }
        // Needs the length alone, so an overlong name is refused without waiting for its bytes; a
        // length equal to the limit passes.
        if (max_name_ && *len > *max_name_) {
          // The I/O error rides as the cause of a transparent level: the result's error type is the
          // plain one, and the kind must survive for callers that sort by it.
          Error too_long("File name too long");
          too_long.set_cause(
              platform::error::IoError(platform::error::IoKind::InvalidInput, "File name too long", ENAMETOOLONG));
          too_long.set_transparent();
          return fail(std::move(too_long));
        }
        std::uint64_t start = decoded_ + r.position();
        if (*len > total_ - start) return decode_fail(DecodeError(DecodeKind::UnexpectedEnd));
        if (*len > r.remaining()) return Step::NeedMore;  // cannot be all fed: the check above holds
        auto bytes = r.bytes(static_cast<std::size_t>(*len));
        std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
        if (!platform::text::is_valid_utf8(text)) return decode_fail(DecodeError(DecodeKind::InvalidUtf8));
        name_.assign(text);
        // Covers the length prefix and the text together: one length byte and 5 bytes of text
        // advance both offsets by 6.
        pos_ += r.position();
        decoded_ += r.position();
        ++given_;
        return Step::Name;
      }
    }
  }
}

}  // namespace corvane_blobs::format
