#include "platform/file_lock.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

namespace platform {
namespace {

class FileLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("palvo-lock-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string file(const char* name) const { return (dir_ / name).string(); }

  std::filesystem::path dir_;
};

TEST_F(FileLockTest, SecondLockFailsUntilTheFirstIsReleased) {
  auto first = FileLock::acquire(file("f"));
  ASSERT_TRUE(first.has_value()) << first.error().message();

  auto second = FileLock::acquire(file("f"));
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error(), std::errc::resource_unavailable_try_again);

  // Moving keeps the lock held.
  FileLock moved = std::move(*first);
  EXPECT_FALSE(FileLock::acquire(file("f")).has_value());

  { FileLock gone = std::move(moved); }
  EXPECT_TRUE(FileLock::acquire(file("f")).has_value());
}

TEST_F(FileLockTest, CreatesTheFileWithDefaultPermissions) {
  mode_t old = ::umask(022);
  auto lock = FileLock::acquire(file("new"));
  ::umask(old);
  ASSERT_TRUE(lock.has_value());
  struct stat st {};
  ASSERT_EQ(::stat(file("new").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST_F(FileLockTest, TellsWhetherThePathStillNamesTheLockedFile) {
  struct Case {
    const char* name;
    void (*change)(const std::string& path);
    bool is_at;
  };
  const Case cases[] = {
      {"untouched", [](const std::string&) {}, true},
      {"deleted", [](const std::string& p) { std::filesystem::remove(p); }, false},
      {"replaced",
       [](const std::string& p) {
         std::filesystem::remove(p);
         std::ofstream(p) << "new";
       },
       false},
      {"a directory on the way gone",
       [](const std::string& p) { std::filesystem::remove_all(std::filesystem::path(p).parent_path()); },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::create_directories(dir_ / "sub");
    const std::string path = (dir_ / "sub" / "f").string();
    auto lock = FileLock::acquire(path);
    ASSERT_TRUE(lock.has_value());
    c.change(path);
    EXPECT_EQ(lock->is_at(path), c.is_at);
  }
}

TEST_F(FileLockTest, ReportsTheSystemError) {
  auto lock = FileLock::acquire(file("no-such-dir/f"));
  ASSERT_FALSE(lock.has_value());
  EXPECT_EQ(lock.error(), std::errc::no_such_file_or_directory);
}

}  // namespace
}  // namespace platform
