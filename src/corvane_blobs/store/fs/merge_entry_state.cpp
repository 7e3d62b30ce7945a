/*
 * Folds a new entry state into the stored one and leaves both arguments unchanged.
 * `merge_entry_state` sorts the pair by partial and complete; only two complete states reach
 * `merge_data`, which picks a location by kind and joins the path lists through `union_paths` when
 * both are external. Sizes that disagree come back as an error value, with the stored size named
 * first.
 */
#include "corvane_blobs/store/fs/merge_entry_state.h"

#include <algorithm>
#include <filesystem>

namespace corvane_blobs::store::fs {

using platform::error::unexpected;

std::vector<std::string> union_paths(const std::vector<std::string>& stored, const std::vector<std::string>& added) {
  std::vector<std::string> all = stored;
  all.insert(all.end(), added.begin(), added.end());
  // Path order is component by component; equal paths (as paths) keep the first one.
  std::stable_sort(all.begin(), all.end(), [](const std::string& a, const std::string& b) {
    // Compares parsed paths, not text: "a/b" comes before "a-b" here, although '-' sorts below '/'
    // as a character.
    return std::filesystem::path(a) < std::filesystem::path(b);
  });
  std::vector<std::string> out;
  for (auto& p : all) {
    // Stored "d/x" with added "d//x" and "c/y" sorts to "c/y", "d/x", "d//x"; the last equals its
    // neighbour as a path and is dropped, so the stored spelling stays.
    if (!out.empty() && std::filesystem::path(out.back()) == std::filesystem::path(p)) continue;
    out.push_back(std::move(p));
  }
  return out;
}

namespace {

platform::error::Result<DataLocation, MergeInconsistency> merge_data(const DataLocation& stored,
                                                                     const DataLocation& update) {
  // The order of these tests is the precedence, and the `std::get<ExternalData>` calls after them
  // need both sides to be external.
  if (std::holds_alternative<OwnedData>(update)) return update;
  if (std::holds_alternative<OwnedData>(stored)) return stored;
  if (std::holds_alternative<InlineData>(update)) return update;
  if (std::holds_alternative<InlineData>(stored)) return stored;
  const auto& a = std::get<ExternalData>(stored);
  const auto& b = std::get<ExternalData>(update);
  if (a.size != b.size) {
    return unexpected(
        MergeInconsistency{"complete size mismatch " + std::to_string(a.size) + " " + std::to_string(b.size)});
  }
  return DataLocation{ExternalData{union_paths(a.paths, b.paths), a.size}};
}

}  // namespace

platform::error::Result<EntryState, MergeInconsistency> merge_entry_state(const EntryState& stored,
                                                                          const EntryState& update) {
  const auto* stored_partial = stored.as_partial();
  const auto* update_partial = update.as_partial();
  if (stored_partial != nullptr && update_partial != nullptr) {
    if (stored_partial->size && update_partial->size && *stored_partial->size != *update_partial->size) {
      return unexpected(MergeInconsistency{"validated size mismatch " + std::to_string(*stored_partial->size) + " " +
                                           std::to_string(*update_partial->size)});
    }
    // A known size beats an unknown one: 10 and none give 10, while none and none stay unknown.
    return EntryState::partial(stored_partial->size ? stored_partial->size : update_partial->size);
  }
  if (stored_partial != nullptr) return update;
  if (update_partial != nullptr) return stored;
  const auto& a = std::get<EntryState::Complete>(stored.value);
  const auto& b = std::get<EntryState::Complete>(update.value);
  auto data = merge_data(a.data_location, b.data_location);
  if (!data) return unexpected(data.error());
  return EntryState::complete(std::move(*data), a.outboard_location);
}

}  // namespace corvane_blobs::store::fs
