#pragma once
// How an `Update` folds a new entry state into the stored one of the same hash.
//
// Partial + partial keeps the known size (two different known sizes are inconsistent); partial +
// complete takes the complete state; complete + partial keeps the stored one; complete + complete keeps
// the stored outboard and picks the data location: a new `Owned` wins, a stored `Owned` stays, a new
// `Inline` replaces outside data, a stored `Inline` stays over outside data, and two outside locations
// of one size join their path lists (stored first, sorted by path, equal paths once).

#include <string>
#include <vector>

#include "corvane_blobs/store/fs/entry_state.h"
#include "platform/error/error.h"

namespace corvane_blobs::store::fs {

// The text of the inconsistency, without a prefix: "validated size mismatch {stored} {new}" or
// "complete size mismatch {stored} {new}".
struct MergeInconsistency {
  std::string msg;
};

// Two path lists as one: `stored` then `added`, stably sorted in path order (component by component),
// every path equal (as a path) to the one before it dropped, so the first of equal paths stays.
std::vector<std::string> union_paths(const std::vector<std::string>& stored, const std::vector<std::string>& added);

platform::error::Result<EntryState, MergeInconsistency> merge_entry_state(const EntryState& stored,
                                                                          const EntryState& update);

}  // namespace corvane_blobs::store::fs
