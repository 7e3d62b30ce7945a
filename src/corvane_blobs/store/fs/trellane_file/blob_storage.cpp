/*
 * Moves a blob's stored state through its stages as verified batches arrive: absent, partial in
 * memory, partial in files, complete. `BlobStorage::apply_batch` drives this: it writes a batch to
 * memory or files, merges the received ranges into the bitfield, then asks the bitfield whether
 * the blob is complete. An incomplete blob ends the batch in files, while a complete one has its
 * data and outboard each kept inline or in a file, depending on the inline limits. The sizes file
 * records the blob size once per chunk group, so that a restart can recover it.
 * `PartialFileState::load` resumes from the saved bitfield image, or else proves the ranges again
 * from data and outboard.
 */
#include "corvane_blobs/store/fs/trellane_file/blob_storage.h"

#include <algorithm>
#include <bit>
#include <limits>

#include "trellane/outboard.h"
#include "corvane_blobs/store/fs/trellane_file/bitfield_image.h"
#include "platform/blake3/blake3.h"
#include "platform/log/log.h"
#include "trellane/tree_geometry.h"

namespace corvane_blobs::store::fs::trellane_file {

using api::blobs::Bitfield;
using api::blobs::ChunkRangeSet;
using platform::error::IoError;
using platform::error::IoKind;
using platform::error::unexpected;

namespace {

constexpr std::array<BlobFilePart, 4> kAllParts = {BlobFilePart::Data, BlobFilePart::Outboard, BlobFilePart::Sizes,
                                                   BlobFilePart::Bitfield};

// Lowest byte first, the format of a slot in the sizes file; `read_last_size` is the reverse and
// must change with it.
std::array<std::uint8_t, 8> le64(std::uint64_t v) {
  std::array<std::uint8_t, 8> out{};
  for (int i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(v >> (8 * i));
  return out;
}

using trellane::kGroupSize;
// 64 MiB. `PartialFileState::load` treats a longer image as unreadable and rebuilds the bitfield
// instead.
constexpr std::uint64_t kMaxBitfieldImage = 64 << 20;

// A parent pair has a place in the outboard when its node (chunk units) is at or above the group level
// and its right half starts before the end of the blob.
bool is_stored_pair(std::uint64_t node, std::uint64_t size) {
  // Four set low bits mean the node joins at least two whole groups of 16 chunks. Pairs inside a
  // group have no place in the outboard.
  if ((node & 0xF) != 0xF) return false;
  // A set bit 4 puts the node above the group level, for example node 31. The size is not checked
  // here; `pair_offset` may still find no place for it.
  if ((node & 0x10) != 0) return true;
  // Node 15 joins chunks 0-15 with those from 16 on, so its right half starts at byte 16384. A
  // blob of 16384 bytes has no such pair, one of 16385 bytes does.
  const std::uint64_t right_start_chunk = node + 1;  // bit 4 is clear: no overflow
  // The division comes first so that the multiplication cannot wrap and make a huge node look as
  // if it were inside the blob.
  return right_start_chunk <= UINT64_MAX / trellane::kChunkSize && right_start_chunk * trellane::kChunkSize < size;
}

// The pair's byte offset; none when it has no place after all (the item is skipped) and an error when
// the offset does not fit in 64 bits.
IoResult<std::optional<std::uint64_t>> pair_offset(std::uint64_t node, std::uint64_t size) {
  // The shift turns chunk units into group units: nodes 15, 31 and 47 become 0, 1 and 2. It is
  // only right for nodes that passed `is_stored_pair`, whose low four bits carry no more
  // information.
  auto off = trellane::outboard_offset(trellane::TreeNode{node >> 4}, size);
  // Leaves room for the 64 bytes of the pair after its offset, so the end of the write cannot wrap
  // either.
  if (off && *off > UINT64_MAX - 64) {
    return unexpected(IoError(IoKind::InvalidInput, "u64 overflow multiplying to hash pair offset"));
  }
  return off;
}

// Collects adjacent positioned writes to one file and writes each run at once; a write that does not
// continue the run (or would make it longer than kMaxRun) writes the run first, so writes to the same
// bytes keep their order.
class RunWriter {
 public:
  // There is no flush on destruction: the owner must call `flush` after the last `add`, or the
  // gathered run is lost.
  explicit RunWriter(BlobFile& file) : file_(file) {}

  IoResult<void> add(std::uint64_t offset, std::span<const std::uint8_t> bytes) {
    // With 16 bytes gathered from offset 0, a slot at 16 continues the run and one at 32 writes it
    // first. Input longer than kMaxRun is still taken, as a run of its own.
    if (len_ > 0 && (offset != start_ + len_ || len_ + bytes.size() > kMaxRun)) {
      if (auto ok = flush(); !ok) return ok;
    }
    if (len_ == 0) start_ = offset;
    // The inline buffer holds 128 slots of 8 bytes or 16 pairs of 64 bytes; the next one moves the
    // run to `spill_`.
    if (spill_.empty() && len_ + bytes.size() <= kInline) {
      std::copy(bytes.begin(), bytes.end(), inline_.begin() + static_cast<std::ptrdiff_t>(len_));
    } else {
      // The inline part is copied over first because `flush` writes from one buffer only: once
      // `spill_` is in use it must hold the whole run.
      if (spill_.empty()) spill_.assign(inline_.begin(), inline_.begin() + static_cast<std::ptrdiff_t>(len_));
      spill_.insert(spill_.end(), bytes.begin(), bytes.end());
    }
    len_ += bytes.size();
    return {};
  }

  // The run is dropped even when the write fails, so a second call does not retry it. Clearing
  // `spill_` also sends the next run back to the inline buffer.
  IoResult<void> flush() {
    if (len_ == 0) return {};
    const std::span<const std::uint8_t> run = spill_.empty() ? std::span(inline_).first(len_) : std::span(spill_);
    auto ok = write_all_at(file_, start_, run);
    len_ = 0;
    spill_.clear();
    return ok;
  }

 private:
  static constexpr std::size_t kMaxRun = 64 * 1024;
  // A batch's runs are mostly a few slots or pairs: those are gathered on the stack.
  static constexpr std::size_t kInline = 1024;
  BlobFile& file_;
  // Only meaningful while `len_` is above 0; the first `add` of a run sets it.
  std::uint64_t start_ = 0;
  std::size_t len_ = 0;
  // Deliberately without an initializer: only the first `len_` bytes are read, and only while
  // `spill_` is empty.
  std::array<std::uint8_t, kInline> inline_;
  std::vector<std::uint8_t> spill_;  // the run once it outgrew `inline_`
};

// Collects the chunk groups of a batch that follow each other in the data file and writes each run
// (up to kMaxParts groups) from the items' own bytes in one gathered write; a group that does not
// continue the run writes the run first, so writes to the same bytes keep their order. The parts must
// live until the flush.
class GroupWriter {
 public:
  explicit GroupWriter(BlobFile& file) : file_(file) {}

  // Stores a view and copies nothing. After groups of 16384 bytes at 0 and 16384, `end_` is 32768:
  // a group at that offset joins the run, any other offset writes the run first.
  IoResult<void> add(std::uint64_t offset, std::span<const std::uint8_t> bytes) {
    if (count_ > 0 && (offset != end_ || count_ == parts_.size())) {
      if (auto ok = flush(); !ok) return ok;
    }
    if (count_ == 0) start_ = end_ = offset;
    parts_[count_++] = bytes;
    end_ += bytes.size();
    return {};
  }

  // Must be called after the last `add`, as nothing is written on destruction. Resetting the count
  // is enough to forget the old views, and it happens on failure too.
  IoResult<void> flush() {
    if (count_ == 0) return {};
    auto ok = write_all_gathered_at(file_, start_, std::span(parts_).first(count_));
    count_ = 0;
    return ok;
  }

 private:
  // 512 KiB of chunk groups; the parts are set up for every batch, which mostly has a few.
  static constexpr std::size_t kMaxParts = 32;
  BlobFile& file_;
  std::uint64_t start_ = 0;
  std::uint64_t end_ = 0;
  std::size_t count_ = 0;
  std::array<std::span<const std::uint8_t>, kMaxParts> parts_;
};

IoResult<HeldFile> open_held(const StorageContext& ctx, const std::filesystem::path& path) {
  // Register before opening: a concurrent delete then either ran first or leaves the file alone.
  auto registration = ctx.open_files.register_open(path);
  auto file = ctx.fs.open(path, OpenOptions::read_write_create());
  if (!file) return unexpected(file.error());
  return HeldFile{std::move(*file), std::move(registration)};
}

// Writes every written range of `mem` at its own offset of `file`.
IoResult<void> write_ranges(BlobFile& file, const util::SparseMemFile& mem) {
  // The boundaries alternate between the start and the end of a range. A last start without an end
  // means that the range is open and runs to the end of the buffer: {0, 16384, 32768} over 40000
  // bytes writes 0-16384 and 32768-40000. Gaps are not written, so unreceived bytes are not stored
  // as data.
  const auto& b = mem.written().boundaries();
  for (std::size_t i = 0; i < b.size(); i += 2) {
    const std::uint64_t start = b[i];
    const std::uint64_t end = i + 1 < b.size() ? b[i + 1] : mem.bytes().size();
    // An open range may start at or after the end of the buffer; there is nothing to write then,
    // and the subtraction below would wrap.
    if (start >= end) continue;
    auto ok = write_all_at(file, start, std::span(mem.bytes()).subspan(start, end - start));
    if (!ok) return ok;
  }
  return {};
}

// The vector is const from here on, which lets the state and the entry update share one buffer.
SharedBytes shared(std::vector<std::uint8_t> bytes) {
  return std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes));
}

IoResult<void> sync_all(std::initializer_list<BlobFile*> files) {
  for (auto* f : files) {
    if (auto ok = f->sync(); !ok) return ok;
  }
  return {};
}

// A blob of at most one group has no stored pair, hence length 0. Both ways to completion use this
// value to choose where the outboard goes.
std::uint64_t outboard_len(std::uint64_t size) { return size <= kGroupSize ? 0 : trellane::outboard_size(size); }

// The highest end of the leaves; pairs do not count, so a batch of pairs alone gives 0 and fits in
// memory. `apply_batch` calls this before it writes anything, so an overflowing leaf fails with no
// byte stored.
IoResult<std::uint64_t> batch_end(std::span<const ContentItem> batch) {
  std::uint64_t end = 0;
  for (const auto& item : batch) {
    if (const auto* leaf = std::get_if<LeafItem>(&item)) {
      if (leaf->offset > std::numeric_limits<std::uint64_t>::max() - leaf->data.size()) {
        return unexpected(IoError(IoKind::InvalidInput, "u64 overflow for leaf end"));
      }
      end = std::max<std::uint64_t>(end, leaf->offset + leaf->data.size());
    }
  }
  return end;
}

IoResult<void> mem_write_batch(PartialMemState& mem, std::uint64_t size, std::span<const ContentItem> batch) {
  for (const auto& item : batch) {
    if (const auto* leaf = std::get_if<LeafItem>(&item)) {
      // Keeps the size with the highest leaf offset seen, since `mem_persist` writes a single
      // slot, for that leaf. Equality must count, so that a repeated leaf brings its newer size.
      if (leaf->offset >= mem.last_size.offset) mem.last_size = {leaf->offset, size};
      if (auto ok = mem.data.write_at(leaf->offset, leaf->data.span()); !ok) return ok;
    } else {
      const auto& parent = std::get<ParentItem>(item);
      if (!is_stored_pair(parent.node, size)) continue;
      auto off = pair_offset(parent.node, size);
      if (!off) return unexpected(off.error());
      if (!*off) continue;
      if (auto ok = mem.outboard.write_at(**off, parent.pair); !ok) return ok;
    }
  }
  return {};
}

// Takes the memory state by value: after a failure it is gone, and the caller cannot go on with
// it. The files are synced before they are returned as the new state.
IoResult<PartialFileState> mem_persist(PartialMemState mem, const StorageContext& ctx) {
  // Must come before the files are opened, so that a pending deletion of this hash does not remove
  // the files about to be written.
  ctx.deletions.protect(ctx.hash, kAllParts);
  auto files = open_partial_files(ctx);
  if (!files) return unexpected(files.error());
  auto& [data, outboard, sizes] = *files;
  if (auto ok = write_ranges(*data.file, mem.data); !ok) return unexpected(ok.error());
  if (auto ok = write_ranges(*outboard.file, mem.outboard); !ok) return unexpected(ok.error());
  const auto slot = le64(mem.last_size.size);
  // One slot is enough because `read_last_size` looks only at the last one. A last leaf at 32768
  // is group 2, so its slot is at byte 16 and the slots before it are left unwritten.
  if (auto ok = write_all_at(*sizes.file, (mem.last_size.offset / kGroupSize) * 8, slot); !ok) {
    return unexpected(ok.error());
  }
  if (auto ok = sync_all({data.file.get(), outboard.file.get(), sizes.file.get()}); !ok) return unexpected(ok.error());
  return PartialFileState{std::move(mem.bitfield), std::move(data), std::move(outboard), std::move(sizes)};
}

// The complete state of a blob assembled in memory. Files it creates are synced with the directory.
IoResult<std::pair<CompleteState, EntryState>> mem_into_complete(PartialMemState mem, const StorageContext& ctx) {
  const std::uint64_t n = mem.bitfield.size();
  const std::uint64_t b = outboard_len(n);
  const auto& limits = ctx.options.inline_limits;
  bool created = false;
  // Only needed when at least one of the two goes to a file; a blob that stays inline creates
  // none.
  if (n > limits.inline_data_limit || b > limits.inline_outboard_limit) {
    ctx.deletions.protect(ctx.hash, kAllParts);
  }
  CompleteState state;
  DataLocation data_loc;
  OutboardLocation outboard_loc;
  if (n <= limits.inline_data_limit) {
    auto bytes = mem.data.take_bytes();
    // The buffer must be exactly `n` bytes long, because for inline data its length serves as the
    // blob size (see `BlobStorage::bitfield`).
    bytes.resize(static_cast<std::size_t>(n));
    auto s = shared(std::move(bytes));
    state.data = s;
    data_loc = InlineData{s};
  } else {
    auto file = ctx.fs.open(ctx.options.path.data_file(ctx.hash), OpenOptions::read_write_create());
    if (!file) return unexpected(file.error());
    if (auto ok = write_ranges(**file, mem.data); !ok) return unexpected(ok.error());
    if (auto ok = (*file)->sync(); !ok) return unexpected(ok.error());
    state.data = SizedFile{std::move(*file), n};
    data_loc = OwnedData{n};
    created = true;
  }
  if (b > limits.inline_outboard_limit) {
    auto file = ctx.fs.open(ctx.options.path.outboard_file(ctx.hash), OpenOptions::read_write_create());
    if (!file) return unexpected(file.error());
    if (auto ok = write_ranges(**file, mem.outboard); !ok) return unexpected(ok.error());
    if (auto ok = (*file)->sync(); !ok) return unexpected(ok.error());
    state.outboard = SizedFile{std::move(*file), b};
    outboard_loc = OwnedOutboard{};
    created = true;
  } else if (n <= kGroupSize) {
    // An empty buffer rather than a null pointer, so readers of the state need no special case for
    // small blobs.
    state.outboard = shared({});
    outboard_loc = NotNeededOutboard{};
  } else {
    auto bytes = mem.outboard.take_bytes();
    bytes.resize(static_cast<std::size_t>(b));
    auto s = shared(std::move(bytes));
    state.outboard = s;
    outboard_loc = InlineOutboard{s};
  }
  // The file contents were synced above; syncing the directory makes the new names durable as
  // well, before the entry update that refers to them is returned.
  if (created) {
    if (auto ok = ctx.fs.sync_dir(ctx.options.path.data_path); !ok) return unexpected(ok.error());
  }
  return std::pair{std::move(state), EntryState::complete(std::move(data_loc), std::move(outboard_loc))};
}

// Positioned reads of a per-blob file for the outboard proof.
class FileReader final : public trellane::PositionalReader {
 public:
  // Keeps a reference only: the file must outlive the reader and the walk that uses it.
  explicit FileReader(const BlobFile& file) : file_(file) {}
  IoResult<std::size_t> read_at(std::uint64_t offset, std::span<std::uint8_t> buf) override {
    return file_.read_at(offset, buf);
  }

 private:
  const BlobFile& file_;
};

}  // namespace

IoResult<std::uint64_t> read_last_size(const BlobFile& sizes) {
  auto len = sizes.len();
  if (!len) return unexpected(len.error());
  // Less than one full slot means that no size was recorded, which is reported as 0 and not as an
  // error.
  if (*len < 8) return std::uint64_t{0};
  std::array<std::uint8_t, 8> slot{};
  // Rounds down to whole slots, so a torn last write is ignored: with 20 bytes the slot at 8-16 is
  // read and the last 4 bytes are skipped.
  if (auto ok = read_exact_at(sizes, (*len / 8) * 8 - 8, slot); !ok) return unexpected(ok.error());
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | slot[i];
  return v;
}

// The order data, outboard, sizes is part of the contract, as callers unpack the array by
// position. If a later open fails, the files already held are released on return.
IoResult<std::array<HeldFile, 3>> open_partial_files(const StorageContext& ctx) {
  auto data = open_held(ctx, ctx.options.path.data_file(ctx.hash));
  if (!data) return unexpected(data.error());
  auto outboard = open_held(ctx, ctx.options.path.outboard_file(ctx.hash));
  if (!outboard) return unexpected(outboard.error());
  auto sizes = open_held(ctx, ctx.options.path.sizes_file(ctx.hash));
  if (!sizes) return unexpected(sizes.error());
  return std::array<HeldFile, 3>{std::move(*data), std::move(*outboard), std::move(*sizes)};
}

// On an early error, runs still being gathered are not written while earlier ones may be, so the
// files can hold part of the batch. The bitfield is not touched here; `apply_batch` updates it
// only after success.
IoResult<void> PartialFileState::write_batch(std::uint64_t size, std::span<const ContentItem> batch) {
  // A batch's chunk groups follow each other (its leaves do), and so do its size slots and its stored
  // pairs (the outboard is in pre-order, as the items arrive): each run goes to its file as one
  // write, since a system call costs far more than copying a slot or a pair or gathering a group.
  // The bytes written are those of the items; the data goes before the slots and the pairs.
  GroupWriter groups(*data.file);
  RunWriter slots(*sizes.file);
  RunWriter pairs(*outboard.file);
  for (const auto& item : batch) {
    if (const auto* leaf = std::get_if<LeafItem>(&item)) {
      KESTRUNE_TRACE(kLogTarget, "write_batch f=" + data.file->path() + " o=" + std::to_string(leaf->offset) +
                                     " l=" + std::to_string(leaf->data.size()));
      // An empty leaf has no bytes to write but still records the size in its slot below.
      if (!leaf->data.empty()) {
        if (auto ok = groups.add(leaf->offset, leaf->data.span()); !ok) return ok;
      }
      // Each leaf writes the slot of its group, so the last slot in the file belongs to the
      // highest group written. A leaf at 49152 is group 3 and its slot is at byte 24.
      if (auto ok = slots.add((leaf->offset / kGroupSize) * 8, le64(size)); !ok) return ok;
    } else {
      const auto& parent = std::get<ParentItem>(item);
      if (!is_stored_pair(parent.node, size)) continue;
      auto off = pair_offset(parent.node, size);
      if (!off) return unexpected(off.error());
      if (!*off) continue;
      if (auto ok = pairs.add(**off, parent.pair); !ok) return ok;
    }
  }
  if (auto ok = groups.flush(); !ok) return ok;
  if (auto ok = slots.flush(); !ok) return ok;
  return pairs.flush();
}

// Uses up the partial state. Small data and outboards are read back into memory, larger ones stay
// in the files already open; no file is deleted here.
IoResult<std::pair<CompleteState, EntryState>> PartialFileState::into_complete(const StorageContext& ctx,
                                                                               std::uint64_t size) && {
  const auto& limits = ctx.options.inline_limits;
  const std::uint64_t b = outboard_len(size);
  CompleteState state;
  DataLocation data_loc;
  OutboardLocation outboard_loc;
  bool kept = false;
  if (size <= limits.inline_data_limit) {
    auto bytes = read_file_prefix(*data.file, size);
    if (!bytes) return unexpected(bytes.error());
    // `read_file_prefix` may return fewer bytes than asked for. A short file must fail here, or
    // the blob would be recorded as complete with a wrong length.
    if (bytes->size() != size) return unexpected(IoError(IoKind::UnexpectedEof, "failed to fill whole buffer"));
    auto s = shared(std::move(*bytes));
    state.data = s;
    data_loc = InlineData{s};
  } else {
    // Synced before the entry update exists, so the blob is not reported complete while its bytes
    // could still be lost.
    if (auto ok = data.file->sync(); !ok) return unexpected(ok.error());
    state.data = SizedFile{data.file, size};
    data_loc = OwnedData{size};
    kept = true;
  }
  if (b > limits.inline_outboard_limit) {
    if (auto ok = outboard.file->sync(); !ok) return unexpected(ok.error());
    state.outboard = SizedFile{outboard.file, b};
    outboard_loc = OwnedOutboard{};
    kept = true;
  } else if (size <= kGroupSize) {
    state.outboard = shared({});
    outboard_loc = NotNeededOutboard{};
  } else {
    auto bytes = read_file_prefix(*outboard.file, b);
    if (!bytes) return unexpected(bytes.error());
    KESTRUNE_TRACE(kLogTarget, "read outboard from file: " + std::to_string(bytes->size()));
    if (bytes->size() != b) return unexpected(IoError(IoKind::UnexpectedEof, "failed to fill whole buffer"));
    auto s = shared(std::move(*bytes));
    state.outboard = s;
    outboard_loc = InlineOutboard{s};
  }
  // The kept files' names were created when the blob left memory: make them durable too.
  if (kept) {
    if (auto ok = ctx.fs.sync_dir(ctx.options.path.data_path); !ok) return unexpected(ok.error());
  }
  return std::pair{std::move(state), EntryState::complete(std::move(data_loc), std::move(outboard_loc))};
}

IoResult<void> PartialFileState::flush_with_bitfield(const StorageContext& ctx, const std::filesystem::path& path) {
  // The three files must be durable before the image is written, or after a crash the image could
  // claim ranges whose bytes never reached the disk.
  if (auto ok = sync_all({data.file.get(), outboard.file.get(), sizes.file.get()}); !ok) return ok;
  KESTRUNE_TRACE(kLogTarget, "writing bitfield " + bitfield.to_string() + " to " + path.string());
  const auto image = encode_bitfield_image(bitfield);
  auto file = ctx.fs.open(path, OpenOptions{false, true, true, true});
  if (!file) return unexpected(file.error());
  if (auto ok = write_all_at(**file, 0, image); !ok) return ok;
  return (*file)->sync();
}

// Fails only when the three partial files cannot be opened. Any trouble with the bitfield image
// leads to the slower reconstruction.
IoResult<PartialFileState> PartialFileState::load(const StorageContext& ctx) {
  const auto bitfield_path = ctx.options.path.bitfield_file(ctx.hash);
  auto files = open_partial_files(ctx);
  if (!files) return unexpected(files.error());
  auto& [data, outboard, sizes] = *files;
  auto read = [&]() -> IoResult<Bitfield> {
    auto file = ctx.fs.open(bitfield_path, OpenOptions::read_write());
    if (!file) return unexpected(file.error());
    auto len = (*file)->len();
    if (!len) return unexpected(len.error());
    // A damaged file far larger than any image of real ranges is not read into memory.
    IoResult<std::vector<std::uint8_t>> image = std::vector<std::uint8_t>{};
    if (*len <= kMaxBitfieldImage) image = read_file_prefix(**file, *len);
    if (!image) return unexpected(image.error());
    // The image is used once: it is emptied, durably, before the blob can change again. Otherwise
    // a crash after later writes would leave an outdated image for the next load to believe.
    if (auto ok = (*file)->set_len(0); !ok) return unexpected(ok.error());
    if (auto ok = (*file)->sync(); !ok) return unexpected(ok.error());
    // Checked after the truncation, so an oversized file is emptied too and does not come back at
    // the next load.
    if (*len > kMaxBitfieldImage) return unexpected(IoError(IoKind::InvalidData, "File too long"));
    return decode_bitfield_image(*image);
  };
  auto bitfield = read();
  if (!bitfield) {
    KESTRUNE_TRACE(kLogTarget, "failed to read bitfield for " + ctx.hash.to_hex() + " at " + bitfield_path.string() +
                                   ": " + bitfield.error().chain());
    KESTRUNE_TRACE(kLogTarget, "reconstructing bitfield from outboard");
    bitfield = reconstruct_bitfield_from_outboard(ctx, *data.file, *outboard.file, *sizes.file);
  }
  return PartialFileState{std::move(*bitfield), std::move(data), std::move(outboard), std::move(sizes)};
}

// Slow but needs no saved bitfield: it walks the tree from the blob hash and keeps the ranges that
// outboard and data prove. It cannot fail; at worst the result has no ranges.
Bitfield reconstruct_bitfield_from_outboard(const StorageContext& ctx, const BlobFile& data, const BlobFile& outboard,
                                            const BlobFile& sizes) {
  // An unreadable sizes file counts as size 0, the same as one without a slot.
  const std::uint64_t size = read_last_size(sizes).value_or(0);
  FileReader data_reader(data);
  FileReader outboard_reader(outboard);
  trellane::ValidOutboardRanges walk(size, outboard_reader, data_reader, ctx.hash.as_bytes(), ChunkRangeSet::all());
  ChunkRangeSet found;
  while (auto item = walk.next()) {
    if (!*item) break;  // a read error keeps what was proven before it
    found.add((*item)->start, (*item)->end);
  }
  KESTRUNE_INFO(kLogTarget, "reconstructed range is " + found.debug());
  return Bitfield(std::move(found), size);
}

// On failure `value` may be half written or already moved from, so it must not be used again.
// `write_batch` ensures this by working on its own copy of the state and dropping it.
IoResult<std::optional<EntryState>> BlobStorage::apply_batch(std::span<const ContentItem> batch,
                                                             const Bitfield& received, const StorageContext& ctx) {
  // Absent and empty partial are handled alike from here on: the first batch starts in memory.
  if (std::holds_alternative<Absent>(value)) value = PartialMemState{};
  const std::uint64_t size = received.size();
  if (auto* mem = std::get_if<PartialMemState>(&value)) {
    auto end = batch_end(batch);
    if (!end) return unexpected(end.error());
    // Compares the end of this batch, not the blob size. With a limit of 16384, a batch ending at
    // 16384 of a 100000 byte blob is gathered in memory first, and one ending at 32768 goes to the
    // files.
    if (*end <= ctx.options.inline_limits.inline_data_limit) {
      if (auto ok = mem_write_batch(*mem, size, batch); !ok) return unexpected(ok.error());
      mem->bitfield.update(received);
      // A copy taken before `mem` is moved from; the partial update below still needs its
      // validated size.
      const auto status = mem->bitfield.status();
      if (status.complete) {
        auto done = mem_into_complete(std::move(*mem), ctx);
        if (!done) return unexpected(done.error());
        value = std::move(done->first);
        return std::optional<EntryState>(std::move(done->second));
      }
      // An incomplete blob does not stay in memory after its batch: it moves to files now, so that
      // what was received survives a restart.
      auto files = mem_persist(std::move(*mem), ctx);
      if (!files) return unexpected(files.error());
      value = std::move(*files);
      return std::optional<EntryState>(EntryState::partial(status.validated_size));
    }
    // The batch is too large for memory and not applied yet. Only the earlier content moves to
    // files; the branch below then writes the batch there.
    auto files = mem_persist(std::move(*mem), ctx);
    if (!files) return unexpected(files.error());
    value = std::move(*files);
  }
  if (auto* files = std::get_if<PartialFileState>(&value)) {
    if (auto ok = files->write_batch(size, batch); !ok) return unexpected(ok.error());
    files->bitfield.update(received);
    const auto status = files->bitfield.status();
    if (status.complete) {
      // Prefers the size proven by the bitfield; the size that came with the batch is only the
      // fallback.
      auto done = std::move(*files).into_complete(ctx, status.validated_size.value_or(size));
      if (!done) return unexpected(done.error());
      value = std::move(done->first);
      return std::optional<EntryState>(std::move(done->second));
    }
    return std::optional<EntryState>(EntryState::partial(status.validated_size));
  }
  // Any other state, such as `Complete`, takes no bytes and yields no entry update.
  return std::optional<EntryState>();
}

// Takes the state by value, so after an error the damaged state is destroyed here and only the
// error reaches the caller.
IoResult<BlobStorage::Written> BlobStorage::write_batch(BlobStorage state, std::span<const ContentItem> batch,
                                                        const Bitfield& received, const StorageContext& ctx) {
  auto update = state.apply_batch(batch, received, ctx);
  if (!update) return unexpected(update.error());
  return Written{std::move(state), std::move(*update)};
}

Bitfield BlobStorage::bitfield() const {
  if (const auto* mem = std::get_if<PartialMemState>(&value)) return mem->bitfield;
  if (const auto* files = std::get_if<PartialFileState>(&value)) return files->bitfield;
  if (const auto* complete = std::get_if<CompleteState>(&value)) {
    std::uint64_t n = 0;
    if (const auto* bytes = std::get_if<SharedBytes>(&complete->data)) {
      // A null buffer counts as an empty blob.
      n = *bytes ? (*bytes)->size() : 0;
    } else {
      n = std::get<SizedFile>(complete->data).size;
    }
    // Complete data has no bitfield of its own: the full range set with the known size stands for
    // it.
    return Bitfield(ChunkRangeSet::all(), n);
  }
  // States without content give the default bitfield, so a caller that must tell absent from not
  // loaded has to look at the state itself.
  return Bitfield();
}

}  // namespace corvane_blobs::store::fs::trellane_file
