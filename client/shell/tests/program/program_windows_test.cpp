// The Windows program file (under Wine): its version block, icon group, manifest and subsystem,
// and its start-up, which loads the client state (making state.json on a first start), passes every
// step before the window and ends there with exit code 101 because this build has no window host.
// A state file that cannot be parsed ends it at the first step, with the file left as it was. The
// test runs in a Wine prefix of its own, so the roaming folder it changes is nobody else's.
#include <gtest/gtest.h>

#include <windows.h>
#include <shlobj.h>

#include <cstring>
#include <string>
#include <vector>

#include "kivo/platform/files.hpp"
#include "kivo/platform/paths.hpp"
#include "kivo/platform/process.hpp"

namespace kivo::shell {
namespace {

// The build names the program by its host path; under Wine the host's root is drive Z:.
std::filesystem::path program() {
  std::string path = KIVO_CLIENT_PROGRAM;
  if (!path.empty() && path.front() == '/') {
    for (char& c : path) {
      if (c == '/') c = '\\';
    }
    path = "Z:" + path;
  }
  return platform::path_from_utf8(path);
}

std::wstring version_string(const std::vector<char>& block, const wchar_t* name) {
  void* value = nullptr;
  UINT size = 0;
  const std::wstring key = std::wstring(L"\\StringFileInfo\\000004b0\\") + name;
  if (!VerQueryValueW(block.data(), key.c_str(), &value, &size) || size == 0) return L"(none)";
  return std::wstring(static_cast<const wchar_t*>(value));
}

TEST(WindowsProgram, VersionBlock) {
  const std::wstring file = program().wstring();
  DWORD handle = 0;
  const DWORD size = GetFileVersionInfoSizeW(file.c_str(), &handle);
  ASSERT_GT(size, 0u);
  std::vector<char> block(size);
  ASSERT_TRUE(GetFileVersionInfoW(file.c_str(), 0, size, block.data()));

  EXPECT_EQ(version_string(block, L"CompanyName"), L"vantiro");
  EXPECT_EQ(version_string(block, L"FileDescription"), L"Kivo VPN");
  EXPECT_EQ(version_string(block, L"FileVersion"), L"0.1.2");
  EXPECT_EQ(version_string(block, L"ProductName"), L"Kivo VPN");
  EXPECT_EQ(version_string(block, L"ProductVersion"), L"0.1.2");

  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT fixed_size = 0;
  ASSERT_TRUE(VerQueryValueW(block.data(), L"\\", reinterpret_cast<void**>(&fixed), &fixed_size));
  EXPECT_EQ(fixed->dwFileVersionMS, MAKELONG(1, 0));  // 0.1
  EXPECT_EQ(fixed->dwFileVersionLS, MAKELONG(0, 2));  // 2.0
  EXPECT_EQ(fixed->dwProductVersionMS, MAKELONG(1, 0));
  EXPECT_EQ(fixed->dwProductVersionLS, MAKELONG(0, 2));
  EXPECT_EQ(fixed->dwFileType, static_cast<DWORD>(VFT_APP));

  // Language-neutral, Unicode.
  WORD* translation = nullptr;
  UINT translation_size = 0;
  ASSERT_TRUE(VerQueryValueW(block.data(), L"\\VarFileInfo\\Translation",
                             reinterpret_cast<void**>(&translation), &translation_size));
  ASSERT_EQ(translation_size, 4u);
  EXPECT_EQ(translation[0], 0x0000);
  EXPECT_EQ(translation[1], 1200);
}

#pragma pack(push, 2)
struct GroupIconEntry {
  BYTE width, height, colors, reserved;
  WORD planes, bit_count;
  DWORD bytes;
  WORD id;
};
struct GroupIconHeader {
  WORD reserved, type, count;
};
#pragma pack(pop)

TEST(WindowsProgram, IconGroupManifestAndSubsystem) {
  HMODULE module = LoadLibraryExW(program().wstring().c_str(), nullptr,
                                  LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
  ASSERT_NE(module, nullptr);

  HRSRC group =
      FindResourceW(module, MAKEINTRESOURCEW(32512), MAKEINTRESOURCEW(14));  // RT_GROUP_ICON
  ASSERT_NE(group, nullptr);
  const auto* header =
      static_cast<const GroupIconHeader*>(LockResource(LoadResource(module, group)));
  ASSERT_NE(header, nullptr);
  ASSERT_EQ(header->count, 7);
  const auto* entries = reinterpret_cast<const GroupIconEntry*>(header + 1);
  std::vector<int> sizes;
  for (int i = 0; i < header->count; ++i) {
    sizes.push_back(entries[i].width == 0 ? 256 : entries[i].width);
    EXPECT_EQ(entries[i].width, entries[i].height);
    EXPECT_EQ(entries[i].bit_count, 32);
    HRSRC image =
        FindResourceW(module, MAKEINTRESOURCEW(entries[i].id), MAKEINTRESOURCEW(3));  // RT_ICON
    ASSERT_NE(image, nullptr);
    EXPECT_EQ(SizeofResource(module, image), entries[i].bytes);
  }
  EXPECT_EQ(sizes, (std::vector<int>{16, 24, 32, 48, 64, 128, 256}));

  HRSRC manifest = FindResourceW(module, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24));  // RT_MANIFEST
  ASSERT_NE(manifest, nullptr);
  const std::string text(static_cast<const char*>(LockResource(LoadResource(module, manifest))),
                         SizeofResource(module, manifest));
  EXPECT_NE(text.find(R"(name="Microsoft.Windows.Common-Controls")"), std::string::npos);
  EXPECT_NE(text.find(R"(version="6.0.0.0")"), std::string::npos);
  EXPECT_NE(text.find(R"(processorArchitecture="*")"), std::string::npos);
  FreeLibrary(module);

  // A windowed program: the GUI subsystem in the optional header.
  const auto bytes = platform::read_file(program());
  ASSERT_TRUE(bytes);
  IMAGE_DOS_HEADER dos;
  std::memcpy(&dos, bytes->data(), sizeof dos);
  IMAGE_NT_HEADERS64 nt;
  std::memcpy(&nt, bytes->data() + dos.e_lfanew, sizeof nt);
  EXPECT_EQ(nt.Signature, static_cast<DWORD>(IMAGE_NT_SIGNATURE));
  EXPECT_EQ(nt.OptionalHeader.Subsystem, IMAGE_SUBSYSTEM_WINDOWS_GUI);
}

std::filesystem::path state_file() {
  PWSTR roaming = nullptr;
  EXPECT_EQ(SHGetKnownFolderPath(FOLDERID_RoamingAppData, 0, nullptr, &roaming), S_OK);
  std::filesystem::path path = std::filesystem::path(roaming) / L"KivoVPN" / L"state.json";
  CoTaskMemFree(roaming);
  return path;
}

TEST(WindowsProgram, StartsUpToTheWindowAndEndsWith101WithoutAWindowHost) {
  std::error_code ec;
  std::filesystem::remove(state_file(), ec);
  auto run = platform::system_process_runner().run(program(), {});
  ASSERT_TRUE(run) << run.error();
  EXPECT_EQ(run->status.code, 101u);
  EXPECT_EQ(run->err,
            "failed to run Kivo VPN client: this build has no window host (the WebView2 runtime "
            "and SDK are not part of it)\n");
  EXPECT_TRUE(run->out.empty());
  // The first step loaded the state: a first start saved a new one with a device id.
  const auto state = platform::read_file(state_file());
  ASSERT_TRUE(state) << state_file();
  EXPECT_NE(state->find("\"deviceId\""), std::string::npos) << *state;
}

TEST(WindowsProgram, AStateFileThatCannotBeParsedEndsItAtTheFirstStep) {
  const std::string broken = "{\"deviceId\": \"d-1\", \"token\": ";
  std::filesystem::create_directories(state_file().parent_path());
  ASSERT_TRUE(platform::write_file_atomic(state_file(), broken));
  auto run = platform::system_process_runner().run(program(), {});
  ASSERT_TRUE(run) << run.error();
  EXPECT_EQ(run->status.code, 101u);
  EXPECT_TRUE(run->err.starts_with("failed to load app state")) << run->err;
  EXPECT_NE(run->err.find("STATE_PARSE_FAILED"), std::string::npos) << run->err;
  EXPECT_EQ(run->err.find("window host"), std::string::npos) << run->err;
  EXPECT_EQ(platform::read_file(state_file()).value_or(""), broken);
  std::filesystem::remove(state_file());
}

}  // namespace
}  // namespace kivo::shell
