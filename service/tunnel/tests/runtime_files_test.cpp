#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "kivo/platform/env.hpp"
#include "kivo/platform/known_folders.hpp"
#include "kivo/platform/testing/another_user.hpp"
#include "testing/engine_test_support.hpp"
#include "testing/runtime_records.hpp"
#include "tunnel/tunnel.hpp"

namespace kivo::service {
namespace {
using testing::stored_reconnect_path;
using testing::stored_status;

using testing::read_text;
using testing::TempDir;
using testing::write_text;

// Sets an environment variable for one test and puts the old value back.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    old_ = platform::get_env_utf8(name_);
    value ? platform::set_env(name_, *value) : platform::unset_env(name_);
  }
  ~ScopedEnv() { old_ ? platform::set_env(name_, *old_) : platform::unset_env(name_); }

 private:
  std::string name_;
  std::optional<std::string> old_;
};

TEST(RuntimeDir, ProgramDataThenLocalAppData) {
  TempDir temp;
  {
    ScopedEnv program_data("ProgramData", platform::path_to_utf8(temp.path()));
    EXPECT_EQ(runtime_dir(), temp.path() / "KivoVPN" / "runtime");
  }
  ScopedEnv program_data("ProgramData", std::nullopt);
  auto local = platform::known_folder(platform::KnownFolder::LocalAppData);
  ASSERT_TRUE(local.has_value());
  EXPECT_EQ(runtime_dir(), *local / "KivoVPN" / "runtime");
  EXPECT_FALSE(std::filesystem::exists(temp.path() / "KivoVPN"));  // never created here
}

TEST(StatusFile, WritesPrettyCreatingTheFolderAndReadsBack) {
  TempDir temp;
  auto runtime = temp.path() / "KivoVPN" / "runtime";
  EXPECT_FALSE(stored_status(runtime).has_value());

  TunnelStatus status{TunnelState::Error, "could not start"};
  ASSERT_TRUE(write_status_file(runtime, status).has_value());
  EXPECT_EQ(read_text(runtime / "product-tunnel-status.json"),
            "{\n  \"status\": \"error\",\n  \"message\": \"could not start\"\n}");
  EXPECT_EQ(stored_status(runtime), status);
}

TEST(StatusFile, UnreadableContentReadsAsAbsent) {
  TempDir temp;
  const auto runtime = temp / "runtime";
  for (const char* content : {R"({"status":"connecting","message":"x"})", "{\"status\":",
                              "\xFF\xFE", R"({"status":"connected","message":7})"}) {
    write_text(runtime / "product-tunnel-status.json", content);
    EXPECT_FALSE(stored_status(runtime).has_value()) << content;
  }
  write_text(runtime / "product-tunnel-status.json", R"({"status":"connected"})");
  EXPECT_EQ(stored_status(runtime), (TunnelStatus{TunnelState::Connected, std::nullopt}));
}

TEST(StatusFile, FolderThatCannotBeCreated) {
  TempDir temp;
  // A file stands where the system's base folder should be.
  write_text(temp.path() / "blocker", "a file where the folder should be");
  auto written =
      write_status_file(temp.path() / "blocker" / "KivoVPN" / "runtime", {TunnelState::Idle, "x"});
  ASSERT_FALSE(written.has_value());
  EXPECT_THAT(written.error(), ::testing::StartsWith("could not create status directory: "));
}

// The attack: a user makes the service's folders before the service does (ProgramData lets any
// user create folders), to plant product-route-exceptions.json or to point the folder elsewhere.
// What the service finds in their place is moved aside unless it is a real folder of a trusted
// owner, and the folders it keeps get the protected access list again.
TEST(RuntimeDir, AttackPreMadeRuntimeFoldersAreMovedAsideOrSecured) {
  TempDir temp;
  const auto base = temp.path() / "ProgramData";
  const auto kivo = base / "KivoVPN";
  const auto runtime = kivo / "runtime";
  auto moved_aside = [&](const std::filesystem::path& folder) {
    int n = 0;
    for (const auto& entry : std::filesystem::directory_iterator(folder.parent_path())) {
      n += entry.path().filename().string().starts_with(folder.filename().string() + ".untrusted-");
    }
    return n;
  };

  // A file where the runtime folder should be.
  write_text(runtime, "[\"203.0.113.66\"]");
  auto made = create_runtime_dir(runtime);
  ASSERT_TRUE(made) << "a file in the folder's place: " << made.error();
  made = std::unexpected(std::string("released"));
  EXPECT_TRUE(std::filesystem::is_directory(runtime));
  EXPECT_EQ(moved_aside(runtime), 1);

#ifndef _WIN32
  // A link to a folder of the user's, with the planted file in it.
  const auto planted = temp.path() / "attacker";
  write_text(planted / "product-route-exceptions.json", "[\"203.0.113.66\"]");
  std::filesystem::remove_all(kivo);
  std::filesystem::create_directories(base);
  std::filesystem::create_directory_symlink(planted, kivo);
  ASSERT_TRUE(create_runtime_dir(runtime));
  EXPECT_FALSE(std::filesystem::is_symlink(kivo));
  EXPECT_FALSE(std::filesystem::exists(runtime / "product-route-exceptions.json"));
  EXPECT_TRUE(std::filesystem::exists(planted / "product-route-exceptions.json"));  // untouched
  EXPECT_EQ(moved_aside(kivo), 1);

  // A folder the service keeps is made readable, never writable, by others.
  std::filesystem::permissions(runtime, std::filesystem::perms::all);
  ASSERT_TRUE(create_runtime_dir(runtime));
  EXPECT_EQ(std::filesystem::status(runtime).permissions() & std::filesystem::perms::all,
            static_cast<std::filesystem::perms>(0755));
#endif

  // A folder of another account (only root can make one here; under Wine, the host's root).
  write_text(runtime / "product-route-exceptions.json", "[\"203.0.113.66\"]");
  const int aside = moved_aside(kivo);
  if (platform::testing::give_to_another_user(kivo)) {
    ASSERT_TRUE(create_runtime_dir(runtime));
    EXPECT_FALSE(std::filesystem::exists(runtime / "product-route-exceptions.json"));
    EXPECT_EQ(moved_aside(kivo), aside + 1);
  }
}

TEST(ReconnectPath, PersistAndRead) {
  TempDir temp;
  auto request = temp.path() / "product-tunnel-request.json";
  write_text(request, "{}");
  const auto runtime = temp / "runtime";
  ASSERT_TRUE(create_runtime_dir(runtime));

  ASSERT_TRUE(persist_reconnect_request_path(open_runtime_dir(runtime), request).has_value());
  EXPECT_EQ(read_text(runtime / "product-tunnel-reconnect-request-path.txt"),
            platform::path_to_utf8(request));
  EXPECT_EQ(stored_reconnect_path(runtime), request);

  auto file = runtime / "product-tunnel-reconnect-request-path.txt";
  write_text(file, "  " + platform::path_to_utf8(request) + "\r\n");
  EXPECT_EQ(stored_reconnect_path(runtime), request);

  write_text(file, platform::path_to_utf8(temp.path()));  // a folder names nothing
  EXPECT_FALSE(stored_reconnect_path(runtime).has_value());
  write_text(file, platform::path_to_utf8(temp.path() / "gone.json"));
  EXPECT_FALSE(stored_reconnect_path(runtime).has_value());
  std::filesystem::remove(file);
  EXPECT_FALSE(stored_reconnect_path(runtime).has_value());

  auto failed = persist_reconnect_request_path(open_runtime_dir(runtime / "missing"), request);
  ASSERT_FALSE(failed.has_value());
  EXPECT_THAT(failed.error(), ::testing::StartsWith("could not persist reconnect request path: "));
}

}  // namespace
}  // namespace kivo::service
