/*
 * Builds a btrfs file system in a loop-mounted image file by running shell commands and checking
 * their exit status. The object is constructed only after the mount has succeeded, so its
 * destructor has a mount to undo; failures after the image is made remove the image before
 * returning.
 */
#include "support/fs/btrfs_image.h"

#include <unistd.h>

#include <cstdlib>

namespace test_support {

namespace {

int run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()); }

std::string quoted(const std::filesystem::path& p) { return "'" + p.string() + "'"; }

}  // namespace

platform::error::Result<std::unique_ptr<BtrfsImage>, std::string> BtrfsImage::create(const std::filesystem::path& dir) {
  if (::geteuid() != 0) return tl::unexpected(std::string("the btrfs image needs root (mount -o loop)"));
  if (run("command -v mkfs.btrfs") != 0) return tl::unexpected(std::string("mkfs.btrfs is missing (btrfs-progs)"));
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  const auto image = dir / "btrfs.img";
  const auto mount = dir / "btrfs";
  std::filesystem::create_directories(mount, ec);
  // The file is sparse, so it takes up disk space only as blocks are written.
  if (run("truncate -s 128M " + quoted(image)) != 0) return tl::unexpected(std::string("truncate failed"));
  if (run("mkfs.btrfs -q -f " + quoted(image)) != 0) {
    std::filesystem::remove(image, ec);
    return tl::unexpected(std::string("mkfs.btrfs failed"));
  }
  if (run("mount -o loop " + quoted(image) + " " + quoted(mount)) != 0) {
    std::filesystem::remove(image, ec);
    return tl::unexpected(std::string("mount -o loop of the btrfs image failed"));
  }
  return std::unique_ptr<BtrfsImage>(new BtrfsImage(image, mount));
}

BtrfsImage::~BtrfsImage() {
  // Unmounting comes first, because a folder cannot be removed while something is mounted on it.
  run("umount " + quoted(mount_));
  std::error_code ec;
  std::filesystem::remove(image_, ec);
  std::filesystem::remove(mount_, ec);
}

}  // namespace test_support
