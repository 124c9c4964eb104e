// The facilities the client's tunnel control reads the system through: UUIDs, data protection,
// the registry, the visible windows and the running processes. Under Wine they meet the real Win32 calls (Wine's registry
// and DPAPI, a window of the test's own); on POSIX the stand-ins and their fixtures.
#ifdef _WIN32
#include <windows.h>
#else
#include <sys/stat.h>
#endif

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <set>

#include "kivo/platform/data_protection.hpp"
#include "kivo/platform/env.hpp"
#include "kivo/platform/files.hpp"
#include "kivo/platform/paths.hpp"
#include "kivo/platform/process.hpp"
#include "kivo/platform/registry.hpp"
#include "kivo/platform/running_processes.hpp"
#include "kivo/platform/testing/temp_dir.hpp"
#include "kivo/platform/testing/test_window.hpp"
#include "kivo/platform/uuid.hpp"
#include "kivo/platform/visible_windows.hpp"

namespace kivo::platform {
namespace {

using testing::TempDir;

// All-ones and all-zero input show exactly which bits the formatter forces. From ones, the version
// digit must drop to 4 and the variant's top two bits to 10, so the third group turns from ffff
// into 4fff and the fourth into bfff. From zeros the same bits must be raised, giving 4000 and
// 8000. One input alone would miss a formatter that only sets or only clears bits.
TEST(Uuid, VersionFourTextFromTheSystemSource) {
  std::array<std::uint8_t, 16> ones{};
  ones.fill(0xFF);
  EXPECT_EQ(uuid_v4_text(ones), "ffffffff-ffff-4fff-bfff-ffffffffffff");
  EXPECT_EQ(uuid_v4_text({}), "00000000-0000-4000-8000-000000000000");

  // [89ab] are the four hex digits whose top two bits are 10. regex_match needs the whole string
  // to fit, so braces or trailing characters fail as well.
  const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    const std::string id = system_uuids().new_uuid_v4();
    EXPECT_TRUE(std::regex_match(id, form)) << id;
    seen.insert(id);
  }
  // The set drops duplicates, so 64 entries mean that no id was repeated.
  EXPECT_EQ(seen.size(), 64u);
}

TEST(DataProtection, RoundTripsAndRefusesDamagedData) {
  TempDir temp;
  auto& protector = user_data_protector();
  // The tail is a UTF-8 character outside ASCII, which must come back byte for byte.
  const std::string secret = "session-token \xE6\x96\x87";
  auto sealed = protector.protect(secret, temp.path());
  ASSERT_TRUE(sealed) << sealed.error();
  EXPECT_EQ(sealed->find("session-token"), std::string::npos);
  auto again = protector.protect(secret, temp.path());
  ASSERT_TRUE(again);
  EXPECT_NE(*again, *sealed);  // a fresh nonce (or salt) every time
  // Comparing with the plain string holds only when a value is present, so success and content are
  // checked at once.
  EXPECT_EQ(protector.unprotect(*sealed, temp.path()), secret);
  EXPECT_EQ(protector.unprotect(*again, temp.path()), secret);
  // Empty text is valid input: it must come back as an empty string, which differs from a failure.
  auto empty = protector.protect("", temp.path());
  ASSERT_TRUE(empty);
  EXPECT_EQ(protector.unprotect(*empty, temp.path()), "");

  // One flipped bit in the middle must make unprotect fail instead of returning altered text. The
  // change is made on a copy.
  std::string damaged = *sealed;
  damaged[damaged.size() / 2] ^= 0x01;
  EXPECT_FALSE(protector.unprotect(damaged, temp.path()));
  EXPECT_FALSE(protector.unprotect("short", temp.path()));
}

#ifndef _WIN32
// The first protect call for a folder creates the key file there, so it has to run before the file
// is examined.
TEST(DataProtection, TheKeyFileIsTheUsersOwnAndOtherKeysDoNotOpen) {
  TempDir temp;
  auto& protector = user_data_protector();
  auto sealed = protector.protect("token", temp.path());
  ASSERT_TRUE(sealed);
  struct stat st {};
  ASSERT_EQ(::stat((temp / "data-protection.key").c_str(), &st), 0);
  // st_mode also carries the file type, so only the nine permission bits are compared.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 32);

  // Another folder (another account's key) does not open it, and no key file at all neither.
  TempDir other;
  // The order matters: at this point the folder holds no key, and the failed unprotect must not
  // create one as a side effect.
  EXPECT_FALSE(protector.unprotect(*sealed, other.path()));
  EXPECT_FALSE(path_exists(other / "data-protection.key"));
  // This protect call gives the folder a key of its own, so the next unprotect fails because the
  // key is different, no longer because it is absent.
  ASSERT_TRUE(protector.protect("x", other.path()));
  EXPECT_FALSE(protector.unprotect(*sealed, other.path()));
  // A key file whose mode was loosened is tightened again.
  ::chmod((temp / "data-protection.key").c_str(), 0644);
  // Reading is enough to restore the mode; no new protect call is needed.
  EXPECT_EQ(protector.unprotect(*sealed, temp.path()), "token");
  ASSERT_EQ(::stat((temp / "data-protection.key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

class PosixStandIn : public ::testing::Test {
 protected:
  void use(const char* variable, const std::string& json) {
    ASSERT_TRUE(write_file_atomic(temp / "fixture.json", json));
    set_env(variable, path_to_utf8(temp / "fixture.json"));
    variable_ = variable;
  }
  // The environment outlives the test, so the variable is removed before later tests can read a
  // fixture that was not theirs. This body runs before the temp member is destroyed.
  ~PosixStandIn() override {
    if (variable_) unset_env(variable_);
  }
  TempDir temp;
  const char* variable_ = nullptr;
};

TEST_F(PosixStandIn, RegistryStandInReadsKeysValuesAndSubkeys) {
  EXPECT_EQ(system_registry().open(RegistryRoot::LocalMachine, "SOFTWARE"), nullptr);
  // The raw string leaves the doubled backslashes to JSON, which reads each pair as one. A plain
  // string stands for REG_SZ and a number for a DWORD, while an object names its type and may
  // state a size. The empty name is the key's default value.
  use("KIVO_REGISTRY_FIXTURE", R"({
    "HKLM\\SOFTWARE\\Apps\\One": {"": "C:\\One\\one.exe", "Count": 7,
                                  "Path": {"type": "REG_EXPAND_SZ", "data": "%ProgramFiles%"},
                                  "Wide": {"type": "REG_DWORD", "data": 1, "size": 8}},
    "HKLM\\SOFTWARE\\Apps\\Two\\Deeper": {},
    "HKCU\\Software\\Other": {"Name": ""}
  })");
  // The path is in lower case while the fixture has SOFTWARE\Apps, so lookup must ignore case.
  auto apps = system_registry().open(RegistryRoot::LocalMachine, R"(software\apps)");
  ASSERT_NE(apps, nullptr);
  EXPECT_EQ(apps->subkey_at(0).name, "One");
  // The fixture never lists Two itself, only Two\Deeper; a parent key exists because something
  // lies below it.
  EXPECT_EQ(apps->subkey_at(1).name, "Two");
  EXPECT_EQ(apps->subkey_at(2).kind, RegistrySubkey::Kind::NoMoreItems);
  auto one = apps->open_subkey("ONE");
  ASSERT_NE(one, nullptr);
  EXPECT_EQ(one->value("")->text, R"(C:\One\one.exe)");
  EXPECT_EQ(one->value("")->type, RegistryType::String);
  EXPECT_EQ(one->value("count")->dword, 7u);
  EXPECT_EQ(one->value("Path")->type, RegistryType::ExpandString);
  // The stated size of 8 wins over the four bytes a DWORD really takes, so a fixture can describe
  // a value with an unexpected size.
  EXPECT_EQ(one->value("Wide")->size, 8u);
  EXPECT_FALSE(one->value("Missing"));
  EXPECT_NE(apps->open_subkey("Two"), nullptr);
  EXPECT_EQ(apps->open_subkey("Three"), nullptr);
  // An empty string still has its UTF-16 terminator, which counts as two bytes.
  EXPECT_EQ(
      system_registry().open(RegistryRoot::CurrentUser, "Software\\Other")->value("Name")->size,
      2u);
}

TEST_F(PosixStandIn, RegistryStandInReadsOneValueInOneCall) {
  EXPECT_EQ(system_registry().get_value(RegistryRoot::CurrentUser, "Software\\Net", "Proxy"),
            std::nullopt);
  use("KIVO_REGISTRY_FIXTURE", R"({
    "HKCU\\Software\\Net": {"Proxy": "socks=127.0.0.1:10808", "On": 1,
                             "Raw": {"type": "REG_BINARY", "data": "ab"}}
  })");
  // Both the key path and the value name are matched without regard to case. The result has two
  // layers, and both must hold something before the value may be read.
  auto proxy = system_registry().get_value(RegistryRoot::CurrentUser, "software\\net", "PROXY");
  ASSERT_TRUE(proxy && *proxy);
  EXPECT_EQ((*proxy)->text, "socks=127.0.0.1:10808");
  EXPECT_EQ(system_registry().get_value(RegistryRoot::CurrentUser, "Software\\Net", "On")
                .value()
                ->dword,
            1u);
  EXPECT_EQ(system_registry().get_value(RegistryRoot::CurrentUser, "Software\\Net", "Raw")
                .value()
                ->bytes,
            "ab");
  EXPECT_EQ(system_registry().get_value(RegistryRoot::CurrentUser, "Software\\Net", "Gone"),
            std::nullopt);
  // The same path under the other root finds nothing: the root is part of the key's identity.
  EXPECT_EQ(system_registry().get_value(RegistryRoot::LocalMachine, "Software\\Net", "Proxy"),
            std::nullopt);
}

TEST_F(PosixStandIn, ProcessStandInListsTheFixtureElseTheMachinesOwnProcesses) {
  // Unset: this machine's processes, this test among them, with its program's path.
  auto own = system_process_list().running_processes();
  ASSERT_TRUE(own);
  const std::string self = path_to_utf8(*current_executable_path());
  // std::find compares whole entries, so pid, name and path must all match. The name is spelled
  // out here, so the test program has to be called platform_tests.
  EXPECT_NE(std::find(own->begin(), own->end(),
                      ProcessImage{current_process_id(), "platform_tests", self}),
            own->end());
  for (const auto& p : *own) EXPECT_FALSE(p.path.empty()) << p.pid;

  // Pid 10 has no name and takes the last part of its image path, a.exe; pid 11 keeps its own
  // name, B.EXE. Pid 12 has no image and is left out, and the bare 7 is skipped because it is not
  // an object.
  use("KIVO_PROCESS_FIXTURE", R"({"processes": [
    {"pid": 10, "image": "C:\\A\\a.exe"}, {"pid": 11, "name": "B.EXE", "image": "C:\\B\\b.exe"},
    {"pid": 12, "name": "system"}, 7]})");
  EXPECT_EQ(system_process_list().running_processes().value(),
            (std::vector<ProcessImage>{{10, "a.exe", R"(C:\A\a.exe)"},
                                       {11, "B.EXE", R"(C:\B\b.exe)"}}));
  // A failed listing must be told apart from an empty one.
  use("KIVO_PROCESS_FIXTURE", R"({"fail": true})");
  EXPECT_FALSE(system_process_list().running_processes());
}

TEST_F(PosixStandIn, WindowStandInListsVisibleWindowsAndTheirPrograms) {
  // Without a fixture this list is empty but successful, unlike the process list, which falls back
  // to the machine's own.
  EXPECT_EQ(system_window_list().visible_window_process_ids().value(),
            std::vector<std::uint32_t>{});
  // A window counts as visible unless the fixture says otherwise, so only pid 11 drops out. Ids
  // are given per window, not per process: pid 10 appears twice. Pid 12 is listed although its
  // program is unknown.
  use("KIVO_WINDOWS_FIXTURE", R"({"windows": [
    {"pid": 10, "image": "C:\\A\\a.exe"}, {"pid": 11, "visible": false, "image": "C:\\B\\b.exe"},
    {"pid": 10, "image": "C:\\A\\a.exe"}, {"pid": 12}]})");
  EXPECT_EQ(system_window_list().visible_window_process_ids().value(),
            (std::vector<std::uint32_t>{10, 10, 12}));
  EXPECT_EQ(system_window_list().process_image_path(10), R"(C:\A\a.exe)");
  EXPECT_EQ(system_window_list().process_image_path(12), std::nullopt);
  use("KIVO_WINDOWS_FIXTURE", R"({"fail": true})");
  EXPECT_FALSE(system_window_list().visible_window_process_ids());
}

#else  // Win32

// A key of the test's own under HKCU, removed afterwards.
class RegistryTest : public ::testing::Test {
 protected:
  // The process id in the path gives each run its own key. Creating Apps\One also makes the
  // missing parents, and its handle stays open so that set() can write values through it.
  RegistryTest() {
    path_ = L"Software\\KivoTests\\Registry" + std::to_wstring(GetCurrentProcessId());
    RegCreateKeyExW(HKEY_CURRENT_USER, (path_ + L"\\Apps\\One").c_str(), 0, nullptr, 0,
                    KEY_ALL_ACCESS, nullptr, &one_, nullptr);
    HKEY two = nullptr;
    RegCreateKeyExW(HKEY_CURRENT_USER, (path_ + L"\\Apps\\Two").c_str(), 0, nullptr, 0,
                    KEY_ALL_ACCESS, nullptr, &two, nullptr);
    RegCloseKey(two);
  }
  ~RegistryTest() override {
    RegCloseKey(one_);
    RegDeleteTreeW(HKEY_CURRENT_USER, L"Software\\KivoTests");
  }
  // The size is in bytes and is passed on unchanged, terminator or not, which lets tests store
  // strings that lack one.
  void set(const wchar_t* name, DWORD type, const void* data, DWORD size) {
    RegSetValueExW(one_, name, 0, type, static_cast<const BYTE*>(data), size);
  }
  // wchar_t is 16 bits wide on Windows, so copying unit by unit into a u16string loses nothing.
  std::string path() const { return utf16_to_utf8(std::u16string(path_.begin(), path_.end())); }
  std::wstring path_;
  HKEY one_ = nullptr;
};

TEST_F(RegistryTest, ReadsTheRealRegistry) {
  // sizeof counts bytes and includes the terminator: 14 characters and the NUL make 30 bytes, the
  // size expected below.
  const wchar_t program[] = L"C:\\One\\one.exe";
  set(L"", REG_SZ, program, sizeof program);
  const wchar_t expand[] = L"%ProgramFiles%\\x";
  set(L"Expand", REG_EXPAND_SZ, expand, sizeof expand);
  // A high surrogate without its partner is not valid UTF-16. The reader must put U+FFFD in its
  // place, the bytes EF BF BD, and keep both neighbours.
  const wchar_t unpaired[] = {L'a', 0xD800, L'b', 0};
  set(L"Unpaired", REG_SZ, unpaired, sizeof unpaired);
  // The registry does not force a terminator on strings, so the reader must not cut off the last
  // character as if it were one.
  const wchar_t no_nul[] = {L'x', L'y'};
  set(L"NoNul", REG_SZ, no_nul, sizeof no_nul);
  const DWORD seven = 7;
  set(L"Seven", REG_DWORD, &seven, sizeof seven);
  set(L"Empty", REG_SZ, nullptr, 0);

  auto apps = system_registry().open(RegistryRoot::CurrentUser, path() + "\\Apps");
  ASSERT_NE(apps, nullptr);
  // A set keeps the check independent of the order in which subkeys are listed. The loop stops at
  // the first result that is not a name, so the check after it confirms a true end of the list.
  std::set<std::string> names;
  for (std::uint32_t i = 0; apps->subkey_at(i).kind == RegistrySubkey::Kind::Name; ++i) {
    names.insert(apps->subkey_at(i).name);
  }
  EXPECT_EQ(names, (std::set<std::string>{"One", "Two"}));
  EXPECT_EQ(apps->subkey_at(2).kind, RegistrySubkey::Kind::NoMoreItems);
  auto one = apps->open_subkey("One");
  ASSERT_NE(one, nullptr);
  EXPECT_EQ(one->value("")->text, R"(C:\One\one.exe)");
  EXPECT_EQ(one->value("")->size, sizeof program);
  EXPECT_EQ(one->value("Expand")->type, RegistryType::ExpandString);
  EXPECT_EQ(one->value("Expand")->text, R"(%ProgramFiles%\x)");
  // The literal is split because the b would otherwise be read as another digit of the \xBD
  // escape.
  EXPECT_EQ(one->value("Unpaired")->text,
            "a\xEF\xBF\xBD"
            "b");
  EXPECT_EQ(one->value("NoNul")->text, "xy");
  EXPECT_EQ(one->value("Seven")->type, RegistryType::Dword);
  EXPECT_EQ(one->value("Seven")->dword, 7u);
  // Stored with no bytes at all, so the size is 0 and not the 2 of a lone terminator.
  EXPECT_EQ(one->value("Empty")->size, 0u);
  EXPECT_FALSE(one->value("Missing"));
  EXPECT_EQ(apps->open_subkey("Three"), nullptr);

  // Wine's prefix has the version key the client reads.
  auto version = system_registry().open(RegistryRoot::LocalMachine,
                                        R"(SOFTWARE\Microsoft\Windows NT\CurrentVersion)");
  ASSERT_NE(version, nullptr);
  EXPECT_EQ(version->value("CurrentBuildNumber")->type, RegistryType::String);
}

TEST_F(RegistryTest, ReadsOneValueInOneCall) {
  const wchar_t expand[] = L"%ProgramFiles%\\x";
  set(L"Expand", REG_EXPAND_SZ, expand, sizeof expand);
  const wchar_t no_nul[] = {L'x', L'y'};
  set(L"NoNul", REG_SZ, no_nul, sizeof no_nul);
  const DWORD seven = 7;
  set(L"Seven", REG_DWORD, &seven, sizeof seven);
  // The zero in the middle shows that the data is read by length. The expected string needs its
  // explicit 3 for the same reason.
  const unsigned char raw[] = {0x01, 0x00, 0xAB};
  set(L"Raw", REG_BINARY, raw, sizeof raw);
  set(L"Empty", REG_SZ, nullptr, 0);
  const std::string key = path() + "\\Apps\\One";
  // Each call reads the registry afresh.
  auto get = [&](std::string_view name) {
    return system_registry().get_value(RegistryRoot::CurrentUser, key, name);
  };
  ASSERT_TRUE(get("Expand") && *get("Expand"));
  EXPECT_EQ((*get("Expand"))->type, RegistryType::ExpandString);
  EXPECT_EQ((*get("Expand"))->text, R"(%ProgramFiles%\x)");  // never expanded
  EXPECT_EQ((*get("nonul"))->text, "xy");
  EXPECT_EQ((*get("Seven"))->type, RegistryType::Dword);
  EXPECT_EQ((*get("Seven"))->dword, 7u);
  EXPECT_EQ((*get("Raw"))->type, RegistryType::Other);
  EXPECT_EQ((*get("Raw"))->bytes, std::string("\x01\x00\xAB", 3));
  EXPECT_EQ((*get("Empty"))->text, "");
  EXPECT_EQ(get("Missing"), std::nullopt);
  // A missing key gives the same answer as a missing value.
  EXPECT_EQ(system_registry().get_value(RegistryRoot::CurrentUser, path() + "\\Nowhere", "x"),
            std::nullopt);
}

TEST(RunningProcesses, TheSnapshotHoldsThisProcessWithItsProgram) {
  auto processes = system_process_list().running_processes();
  ASSERT_TRUE(processes);
  const std::uint32_t self = GetCurrentProcessId();
  // Searched by pid alone, so that a wrong name or path is reported by its own check.
  auto mine = std::find_if(processes->begin(), processes->end(),
                           [&](const ProcessImage& p) { return p.pid == self; });
  ASSERT_NE(mine, processes->end());
  EXPECT_TRUE(ascii_iequals(mine->name, "platform_tests.exe")) << mine->name;
  EXPECT_TRUE(windows_path_equal(mine->path, path_to_utf8(*current_executable_path())))
      << mine->path;
  // Pid 0, the system's idle entry, and processes whose path is unknown must be left out of the
  // list.
  for (const auto& p : *processes) {
    EXPECT_NE(p.pid, 0u);
    EXPECT_FALSE(p.path.empty()) << p.name;
  }
}

TEST(VisibleWindows, FindsAWindowOfItsOwnWithItsProgram) {
  testing::TestWindow window;
  ASSERT_TRUE(window.created()) << GetLastError();
  const std::uint32_t self = GetCurrentProcessId();
  // ASSERT macros only work in functions returning void, so the lambda uses EXPECT and counts a
  // failed listing as 0.
  auto count_self = [&] {
    auto ids = system_window_list().visible_window_process_ids();
    EXPECT_TRUE(ids);
    return ids ? std::count(ids->begin(), ids->end(), self) : 0;
  };
  // This zero is the baseline: the 1 after show() can then only come from this window, and a
  // window that exists but is hidden is not listed.
  EXPECT_EQ(count_self(), 0);  // not shown yet
  window.show();
  EXPECT_EQ(count_self(), 1);
  auto image = system_window_list().process_image_path(self);
  ASSERT_TRUE(image);
  EXPECT_TRUE(windows_path_equal(*image, path_to_utf8(*current_executable_path()))) << *image;
  EXPECT_FALSE(system_window_list().process_image_path(0xFFFFFFF0u));
}

#endif

}  // namespace
}  // namespace kivo::platform
