#pragma once
// `SizeBound`: a cap a fetch puts on what a provider may make it store. Each blob's size header is
// offered to the bound as soon as it is read, before any of that blob's data is read or stored; a
// header the bound refuses ends the get with AtBlobHeaderNext ("blob larger than the fetch allows").
//
// A bound belongs to one fetch at a time; the get calls it from its own task only.

#include <cstdint>
#include <memory>

namespace corvane_blobs::get {

class SizeBound {
 public:
  virtual ~SizeBound() = default;
  // `child`: 0 for the request's root, c >= 1 for the c-th hash of the root's sequence. True when a
  // blob of `size` bytes fits what is left; an admitted size counts against the bound.
  virtual bool admit(std::uint64_t child, std::uint64_t size) = 0;
};

}  // namespace corvane_blobs::get
