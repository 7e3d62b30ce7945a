/*
 * Answers questions about a finished import entry: how large its source is and how it reads in a
 * log. Each answer is picked by the variant alternative held, and ImportEntry's text is assembled
 * from those of its parts.
 */
#include "corvane_blobs/store/fs/import/import_entry.h"

#include <cstring>

#include "corvane_blobs/api/blobs/emoji_fingerprint.h"
#include "platform/text/debug_text.h"

namespace corvane_blobs::store::fs::import {

// File sources return the size recorded at import; the file is not asked again.
std::uint64_t ImportSource::size() const noexcept {
  if (const auto* t = std::get_if<TempFile>(&value)) return t->size;
  if (const auto* e = std::get_if<External>(&value)) return e->size;
  return std::get<Memory>(value).data.size();
}

std::string ImportSource::debug() const {
  if (const auto* t = std::get_if<TempFile>(&value)) return "TempFile(" + platform::text::debug_str(t->path.string()) + ")";
  if (const auto* e = std::get_if<External>(&value)) return "External(" + e->path.string() + ")";
  return "Memory(" + std::to_string(std::get<Memory>(value).data.size()) + ")";
}

std::string ImportOutboard::debug() const {
  if (std::holds_alternative<File>(value)) return "File";
  const auto& bytes = std::get<Mem>(value).data;
  // The address is fingerprinted, not the content, so the text helps tell whether two entries
  // share one buffer.
  const auto address = reinterpret_cast<std::uintptr_t>(bytes.span().data());
  // Zero-filled so that a pointer narrower than eight bytes leaves no indeterminate bytes.
  std::uint8_t raw[8] = {};
  static_assert(sizeof address <= sizeof raw);
  std::memcpy(raw, &address, sizeof address);
  return "Mem(size=" + std::to_string(bytes.size()) + ",addr=" + api::blobs::emoji_fingerprint(raw) + ")";
}

std::string ImportEntry::debug() const {
  return platform::text::DebugStruct("ImportEntry")
      .field("hash", hash.debug())
      .field("format", format::content_format_name(format))
      .field("scope", scope.debug())
      .field("source", source.debug())
      .field("outboard", outboard.debug())
      .finish();
}

}  // namespace corvane_blobs::store::fs::import
