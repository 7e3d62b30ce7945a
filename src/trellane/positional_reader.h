#pragma once
// Positional reads without a shared cursor: what outboard and data validation read from.

#include <cstdint>
#include <span>
#include <string>

#include "platform/error/error.h"
#include "platform/error/io_error.h"

namespace trellane {

class PositionalReader {
 public:
  virtual ~PositionalReader() = default;
  // Reads up to buf.size() bytes at `offset`; returns how many (0 at or past the end). May fail with
  // any I/O error, Interrupted included.
  virtual platform::error::Result<std::size_t, platform::error::IoError> read_at(std::uint64_t offset,
                                                                               std::span<std::uint8_t> buf) = 0;
};

// Fills buf exactly: retries interrupted reads; a read of 0 bytes before buf is full fails with
// UnexpectedEof "failed to fill whole buffer"; other errors pass through.
platform::error::Result<void, platform::error::IoError> read_exact_at(PositionalReader& r, std::uint64_t offset,
                                                                    std::span<std::uint8_t> buf);

// Bytes in memory, borrowed.
class MemoryReader final : public PositionalReader {
 public:
  explicit MemoryReader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  platform::error::Result<std::size_t, platform::error::IoError> read_at(std::uint64_t offset,
                                                                       std::span<std::uint8_t> buf) override;

 private:
  std::span<const std::uint8_t> bytes_;
};

// A file read with pread; owns the descriptor.
class FileReader final : public PositionalReader {
 public:
  static platform::error::Result<FileReader, platform::error::IoError> open(const std::string& path);
  FileReader(FileReader&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  FileReader& operator=(FileReader&&) = delete;
  ~FileReader() override;
  platform::error::Result<std::size_t, platform::error::IoError> read_at(std::uint64_t offset,
                                                                       std::span<std::uint8_t> buf) override;

 private:
  explicit FileReader(int fd) : fd_(fd) {}
  int fd_;
};

}  // namespace trellane
