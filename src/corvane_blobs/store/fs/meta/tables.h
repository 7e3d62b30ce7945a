#pragma once
// The four tables of the blob store's metadata database "blobs.db" as the engine must record them.
// They are part of the file format: a database created with them reopens only with exactly these
// names, stored type names and fixed widths (all tables normal, alignments 1).
//
// A stored type name is a classification (internal: a type the engine defines, such as "&[u8]";
// user-defined: every other name) and the name's text.

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace corvane_blobs::store::fs::meta {

struct ExpectedTypeName {
  std::string_view name;
  bool internal = false;
};

struct ExpectedTable {
  std::string_view name;
  ExpectedTypeName key_type;
  std::optional<std::uint32_t> key_width;  // none: variable
  ExpectedTypeName value_type;
  std::optional<std::uint32_t> value_width;
};

inline constexpr ExpectedTypeName kHashType{"corvane_blobs::Hash", false};
inline constexpr ExpectedTypeName kBytesType{"&[u8]", true};

// Opened in this order; the first write transaction of a database creates any that is missing.
inline constexpr ExpectedTable kBlobsTable{"blobs-0", kHashType, 32, {"EntryState", false}, std::nullopt};
inline constexpr ExpectedTable kTagsTable{"tags-0", {"Tag", false}, std::nullopt, {"corvane_blobs::HashAndFormat", false}, 33};
inline constexpr ExpectedTable kInlineDataTable{"inline-data-0", kHashType, 32, kBytesType, std::nullopt};
inline constexpr ExpectedTable kInlineOutboardTable{"inline-outboard-0", kHashType, 32, kBytesType, std::nullopt};
inline constexpr std::array<ExpectedTable, 4> kMetaTables{kBlobsTable, kTagsTable, kInlineDataTable, kInlineOutboardTable};

}  // namespace corvane_blobs::store::fs::meta
