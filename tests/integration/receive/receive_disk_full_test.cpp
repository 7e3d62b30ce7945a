// `kestrune receive` onto full file systems: real tmpfs mounts in a mount namespace of the test's own
// (private, so a killed test leaves no mount behind), with the sender a real `kestrune send` in a
// network namespace with only `lo`. Needs root.

#include <sched.h>
#include <sys/mount.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "receive_processes.h"

namespace {

using namespace receive_test;

// A tmpfs of `mib` MiB at `dir` (made if missing), unmounted when dropped.
class Tmpfs {
 public:
  Tmpfs(fs::path dir, unsigned mib) : dir_(std::move(dir)) {
    fs::create_directories(dir_);
    const std::string options = "size=" + std::to_string(mib) + "m";
    if (::mount("tmpfs", dir_.c_str(), "tmpfs", 0, options.c_str()) != 0) {
      throw std::runtime_error("mounting a tmpfs at " + dir_.string() + ": " + std::strerror(errno));
    }
  }
  ~Tmpfs() { ::umount2(dir_.c_str(), MNT_DETACH); }
  Tmpfs(const Tmpfs&) = delete;
  Tmpfs& operator=(const Tmpfs&) = delete;
  void resize(unsigned mib) const {
    const std::string options = "size=" + std::to_string(mib) + "m";
    if (::mount("tmpfs", dir_.c_str(), "tmpfs", MS_REMOUNT, options.c_str()) != 0) {
      throw std::runtime_error("remounting " + dir_.string() + ": " + std::strerror(errno));
    }
  }
  const fs::path& path() const { return dir_; }

 private:
  fs::path dir_;
};

// This process in a mount namespace of its own whose mounts reach no other namespace; the receives it
// starts (through `ip netns exec`, which copies it) see its mounts.
void private_mounts() {
  if (::unshare(CLONE_NEWNS) != 0) throw std::runtime_error(std::string("unshare(CLONE_NEWNS): ") + std::strerror(errno));
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    throw std::runtime_error(std::string("making / private: ") + std::strerror(errno));
  }
}

std::string last_line(const std::string& text) {
  std::size_t end = text.find_last_not_of('\n');
  if (end == std::string::npos) return "";
  const std::size_t begin = text.rfind('\n', end);
  return text.substr(begin == std::string::npos ? 0 : begin + 1, end - (begin == std::string::npos ? 0 : begin + 1) + 1);
}

std::vector<std::string> temporary_files(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().filename().string().rfind(".kestrune-", 0) == 0) out.push_back(e.path().filename().string());
  }
  return out;
}

// A 16 MiB file onto an output folder on a 4 MiB tmpfs: the report ends with the file system's "No
// space left on device", the file already at the output keeps its bytes and no temporary file is left;
// once the tmpfs is larger the same receive reads nothing from the sender and writes the file. Then a
// HOME on a tmpfs too small for the store: the fetch fails with the store's "No space left on device"
// among the causes, and once it is larger the receive completes.
TEST(ReceiveDiskFull, AFullDiskSaysSoLeavesTheOutputAndTheSameReceiveCompletesOnceThereIsRoom) {
  private_mounts();
  auto ns = lone();
  Home src;
  const fs::path file = src.path() / "sixteen.bin";
  constexpr std::size_t kSize = 16u << 20;
  write_random(file, kSize, 3);
  auto s = start_send(ns->name(), file, "full-send");
  ASSERT_TRUE(await_ticket(*s)) << s->child->report();

  {
    SCOPED_TRACE("output on a full tmpfs");
    Home home;
    const Tmpfs out(home.path() / "small", 4);
    write_text(out.path() / "got.bin", "the user's own bytes");
    auto r = receive(ns->name(), home, {s->ticket, "-o", "small/got.bin"});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_THAT(last_line(r.err), testing::HasSubstr("No space left on device")) << r.err;
    EXPECT_EQ(read_text(out.path() / "got.bin"), "the user's own bytes");
    EXPECT_THAT(temporary_files(out.path()), testing::IsEmpty());
    EXPECT_EQ(home.sqlite("SELECT status FROM transfers"), "failed\n");

    out.resize(64);
    r = receive(ns->name(), home, {s->ticket, "-o", "small/got.bin"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(same_file(file, out.path() / "got.bin"));
    EXPECT_THAT(temporary_files(out.path()), testing::IsEmpty());
    EXPECT_EQ(home.sqlite("SELECT size, status FROM transfers ORDER BY id"), "0|failed\n0|done\n");
  }
  {
    SCOPED_TRACE("HOME on a full tmpfs");
    const Tmpfs homes(src.path() / "homes", 6);
    Home home(homes.path());
    auto r = receive(ns->name(), home, {s->ticket, "-o", "got.bin"});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_THAT(r.err, testing::HasSubstr("No space left on device")) << r.err;
    EXPECT_FALSE(fs::exists(fs::symlink_status(home.path() / "got.bin")));
    const std::uint64_t held = home.store_allocated();

    homes.resize(64);
    r = receive(ns->name(), home, {s->ticket, "-o", "got.bin"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(same_file(file, home.path() / "got.bin"));
    // The first row could not be finished on the full disk; this one is done.
    EXPECT_EQ(home.sqlite("SELECT status FROM transfers ORDER BY id DESC LIMIT 1"), "done\n");
    EXPECT_GT(held, 0u);
  }
  s->child->interrupt(SIGINT);
  EXPECT_EQ(s->child->wait(20s), 0) << s->child->report();
}

}  // namespace
