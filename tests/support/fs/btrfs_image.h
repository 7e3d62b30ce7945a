#pragma once
// A small btrfs file system for tests of copy-on-write clones: an image file made with `truncate` and
// `mkfs.btrfs`, loop-mounted at `mount_point()` while the object lives. Needs root and btrfs-progs; when
// either is missing `create` fails with a message that says what is missing, so a test that needs the
// image fails visibly instead of passing without it.

#include <filesystem>
#include <memory>
#include <string>

#include "platform/error/error.h"

namespace test_support {

class BtrfsImage {
 public:
  // Makes and mounts an image of 128 MiB (the smallest btrfs takes with its defaults) under `dir`.
  static platform::error::Result<std::unique_ptr<BtrfsImage>, std::string> create(const std::filesystem::path& dir);
  ~BtrfsImage();  // unmounts and removes the image
  BtrfsImage(const BtrfsImage&) = delete;
  BtrfsImage& operator=(const BtrfsImage&) = delete;

  const std::filesystem::path& mount_point() const noexcept { return mount_; }

 private:
  BtrfsImage(std::filesystem::path image, std::filesystem::path mount) : image_(std::move(image)), mount_(std::move(mount)) {}
  std::filesystem::path image_;
  std::filesystem::path mount_;
};

}  // namespace test_support
