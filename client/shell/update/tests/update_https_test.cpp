// The updater against a real HTTPS server (run by run-update-tests.sh): a test CA, installers
// signed at test time with minisign, and the installer really started where the system can.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <mutex>
#include <thread>

#include "kivo/platform/base64.hpp"
#include "kivo/platform/env.hpp"
#include "kivo/platform/files.hpp"
#include "kivo/platform/paths.hpp"
#include "kivo/platform/testing/temp_dir.hpp"
#include "kivo/shell/app_context.hpp"
#include "kivo/shell/plugins.hpp"
#include "kivo/shell/system.hpp"
#include "kivo/shell/update/updater.hpp"

namespace kivo::shell {
namespace {

using platform::testing::TempDir;

// With the variable unset the path is empty, which SetUp turns into a failed test before a file is
// looked for.
std::filesystem::path fixtures() {
  return platform::path_from_utf8(platform::get_env_utf8("KIVO_UPDATE_FIXTURES").value_or(""));
}

// A file that cannot be read is recorded as a failure and gives an empty string, so the caller
// runs on with empty bytes.
std::string fixture(const std::string& name) {
  auto bytes = platform::read_file(fixtures() / name);
  EXPECT_TRUE(bytes) << name;
  return bytes.value_or("");
}

std::string base_url() {
  return "https://localhost:" + platform::get_env_utf8("KIVO_UPDATE_PORT").value_or("0");
}

// Writes the complete answer that the server gives for `path`.
void serve(const std::string& path, int status, const std::string& body,
           const std::string& type = "application/json") {
  // The leading slash has to go: joining an absolute path with / would replace the fixture folder
  // instead of extending it. "/dl/a.exe" thus lands in www/dl/a.exe. The path must hold at least
  // that slash, since substr(1) throws on an empty string.
  const auto file = fixtures() / "www" / platform::path_from_utf8(path.substr(1));
  // A failed ASSERT leaves only this helper; the calling test carries on with the failure
  // recorded.
  ASSERT_TRUE(platform::create_directories(file.parent_path()));
  std::string reason = status == 200 ? "OK" : status == 204 ? "No Content" : "Error";
  std::string answer = "HTTP/1.0 " + std::to_string(status) + " " + reason + "\r\n";
  // A 204 answer has no content, so it gets no type or length. The body is still appended below,
  // which is why callers pass an empty one with 204.
  if (status != 204) {
    answer +=
        "Content-Type: " + type + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  }
  answer += "Connection: close\r\n\r\n" + body;
  ASSERT_TRUE(platform::write_file_atomic(file, answer));
}

// Writes the answer for `path` exactly as given, head and body.
void serve_raw(const std::string& path, const std::string& answer) {
  // No length is worked out here, so a test can leave Content-Length out or announce one that the
  // body does not have.
  const auto file = fixtures() / "www" / platform::path_from_utf8(path.substr(1));
  ASSERT_TRUE(platform::create_directories(file.parent_path()));
  ASSERT_TRUE(platform::write_file_atomic(file, answer));
}

// The argument names a test case. Each case has its own folder on the server, so answers written
// for one are not picked up by another.
std::string first_endpoint(const std::string& c) {
  return "/" + c + "/releases/windows/latest.json";
}
std::string second_endpoint(const std::string& c) {
  return "/" + c + "/file/kivo-downloads/clients/windows/latest.json";
}

// A manifest for the file `name`, signed with its .sig file.
std::string manifest_for(const std::string& version, const std::string& name) {
  // The signature field is the base64 of the whole .sig file, so a fixture named here needs a .sig
  // beside it. The texts are pasted in unescaped and must not contain quotes or backslashes.
  return R"({"version":")" + version +
         R"(","pub_date":"2025-06-01T12:00:00Z","platforms":{)"
         R"("windows-x86_64-nsis":{"url":")" +
         base_url() + "/dl/" + name + R"(","signature":")" +
         platform::base64_encode(fixture(name + ".sig")) + R"("}}})";
}

// Removes a folder whose installer may still be running for a moment after it wrote its record
// (Windows keeps a running program's file).
void remove_when_released(const std::filesystem::path& folder) {
  // Up to 100 tries with 100 ms between them, about ten seconds. The error_code overload is used
  // because a file still in use is expected here and must not throw; a folder that is already gone
  // counts as removed.
  for (int i = 0; i < 100; ++i) {
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
    if (!ec) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ADD_FAILURE() << "could not remove " << folder;
}

// The updater's callbacks write here under the mutex. The tests read the vectors without it, so
// they may do so only once the updater call has returned.
struct Recorder {
  std::mutex mutex;
  std::vector<LaunchCommand> launched;
  std::vector<int> exits;
};

// Gives each test a temporary root, a fetcher that accepts the test CA, and an updater whose
// launch and exit are recorded. An Updater made here holds a raw pointer to the fetcher and
// callbacks that capture the fixture, so it must not outlive the test body.
class UpdateOverHttps : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(fixtures().empty()) << "run through run-update-tests.sh";
    fetcher_ = make_https_fetcher(fixture("ca.pem"), "kivo-vpn-updater/0.1.2");
  }

  // Builds an updater that believes it is version 0.1.2 and asks the two endpoints of the case in
  // order. Passing a fetcher replaces the fixture's own, which the certificate test uses to change
  // the roots; it stays owned by the caller.
  Updater updater(const std::string& c, HttpFetcher* http = nullptr) {
    UpdateEnvironment env;
    env.http = http ? http : fetcher_.get();
    env.launch = [this](const LaunchCommand& command) -> std::expected<void, std::string> {
      {
        // The command is recorded before the start is tried, so a failed start is counted too. The
        // inner block frees the mutex first, so it is not held while a process is being started.
        std::lock_guard lock(record_.mutex);
        record_.launched.push_back(command);
      }
      return launch(command);
    };
    // The exit is only noted, not carried out; otherwise install() would end the test program.
    env.exit_process = [this](int code) {
      std::lock_guard lock(record_.mutex);
      record_.exits.push_back(code);
    };
    env.temp_root = temp_.path();
    env.system_root = platform::path_to_utf8(temp_ / "sysroot");
    return Updater({{base_url() + first_endpoint(c), base_url() + second_endpoint(c)},
                    platform::base64_encode(fixture("test.pub")),
                    "passive"},
                   *parse_semver("0.1.2"), "nsis", std::move(env));
  }

  // Windows starts the installer for real; the POSIX stand-in can run msiexec's stand-in script and
  // must fail on an executable it cannot run, but cannot run a Windows installer.
  std::expected<void, std::string> launch(const LaunchCommand& command) {
#ifdef _WIN32
    return launch_with_system(command);
#else
    // An .exe normally reports success on POSIX without being started, so install() goes on to its
    // exit step. A test that wants the real error sets expect_start_failure_ to get past this.
    const bool runnable = command.program.filename() == "msiexec.exe" || expect_start_failure_;
    if (runnable) return launch_with_system(command);
    return {};
#endif
  }

  // The arguments the stand-in installer was started with, once it wrote them.
  std::optional<std::string> installer_record() {
    // Waits up to about 30 seconds (300 times 100 ms). The newline at the end marks a finished
    // record; a file read halfway through its writing lacks it and is read again.
    for (int i = 0; i < 300; ++i) {
      if (auto text = platform::read_file(log_); text && text->ends_with("\n")) return *text;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return std::nullopt;
  }

  // Looks one level down, into the folders made for installers. The log lies directly in the root
  // and is passed over as no folder, and sysroot is skipped because the test itself put it there.
  std::vector<std::filesystem::path> written() {
    std::vector<std::filesystem::path> out;
    for (const auto& folder : std::filesystem::directory_iterator(temp_.path())) {
      if (!folder.is_directory() || folder.path().filename() == "sysroot") continue;
      for (const auto& f : std::filesystem::directory_iterator(folder.path()))
        out.push_back(f.path());
    }
    return out;
  }

  void SetUpSystemRoot(const std::filesystem::path& msiexec) {
    ASSERT_TRUE(platform::create_directories(temp_ / "sysroot" / "System32"));
    std::filesystem::copy_file(msiexec, temp_ / "sysroot" / "System32" / "msiexec.exe");
    std::filesystem::permissions(temp_ / "sysroot" / "System32" / "msiexec.exe",
                                 std::filesystem::perms::owner_all);
  }

  TempDir temp_;
  // Built from temp_, so it must stay declared after it: members are initialised in order of
  // declaration.
  std::filesystem::path log_ = temp_ / "installer-log.txt";
  std::unique_ptr<HttpFetcher> fetcher_;
  Recorder record_;
  bool expect_start_failure_ = false;

  void TearDown() override {
    // The environment belongs to the whole test program. Left set, the variable would point later
    // tests at a log in this test's folder.
    platform::unset_env("KIVO_INSTALLER_LOG");
  }
  void record_installer_runs() {
    platform::set_env("KIVO_INSTALLER_LOG", platform::path_to_utf8(log_));
  }
};

// The rules in short: a server error or an unreachable server passes the question on, while a 204
// or a 200 ends the check, whatever its body holds. The second endpoints of "nothing" and
// "garbled" offer 0.2.0 to show that they are not used.
TEST_F(UpdateOverHttps, CheckFollowsTheEndpointRules) {
  serve(first_endpoint("newer"), 200, manifest_for("0.1.3", "nsis.exe"));
  serve(first_endpoint("fallback"), 500, "down");
  serve(second_endpoint("fallback"), 200, manifest_for("0.2.0", "nsis.exe"));
  serve(first_endpoint("nothing"), 204, "");
  serve(second_endpoint("nothing"), 200, manifest_for("0.2.0", "nsis.exe"));
  serve(first_endpoint("garbled"), 200, "<html>not json</html>", "text/html");
  serve(second_endpoint("garbled"), 200, manifest_for("0.2.0", "nsis.exe"));
  serve(first_endpoint("same"), 200, manifest_for("0.1.2", "nsis.exe"));

  // check() answers on two levels: the outer one tells whether the check worked, the inner one
  // whether there is an update. Hence the double look at newer and *newer.
  auto newer = updater("newer").check();
  ASSERT_TRUE(newer) << newer.error();
  ASSERT_TRUE(*newer);
  EXPECT_EQ((*newer)->manifest.version.text(), "0.1.3");
  EXPECT_EQ((*newer)->manifest.pub_date, "2025-06-01T12:00:00Z");

  auto fallback = updater("fallback").check();
  ASSERT_TRUE(fallback && *fallback);
  EXPECT_EQ((*fallback)->manifest.version.text(), "0.2.0");

  auto nothing = updater("nothing").check();
  ASSERT_TRUE(nothing) << nothing.error();
  EXPECT_FALSE(*nothing);

  auto garbled = updater("garbled").check();
  ASSERT_FALSE(garbled);
  EXPECT_TRUE(garbled.error().find("is not JSON") != std::string::npos) << garbled.error();

  auto same = updater("same").check();
  ASSERT_TRUE(same) << same.error();
  EXPECT_FALSE(*same);

  // A first endpoint that cannot be reached: the second decides.
  UpdateEnvironment env;
  // Only the fetcher is set, because this updater just checks; it never downloads or installs.
  env.http = fetcher_.get();
  Updater unreachable({{"https://localhost:1/releases/windows/latest.json",
                        base_url() + second_endpoint("fallback")},
                       platform::base64_encode(fixture("test.pub")),
                       "passive"},
                      *parse_semver("0.1.2"), "nsis", env);
  auto decided = unreachable.check();
  // error() may be read only when there is no value, so the message first tells "no update" from a
  // failed check.
  ASSERT_TRUE(decided && *decided) << (decided ? "no update" : decided.error());
}

TEST_F(UpdateOverHttps, ServerCertificatesAreCheckedAgainstTheGivenRoots) {
  serve(first_endpoint("roots"), 200, manifest_for("0.1.3", "nsis.exe"));
  // The manifest served is a good one, so the refusal can come only from the certificate, which
  // this other CA did not sign.
  auto other_roots = make_https_fetcher(fixture("other-ca.pem"), "kivo-vpn-updater/0.1.2");
  auto refused = updater("roots", other_roots.get()).check();
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("error sending request for url (" + base_url()))
      << refused.error();
  auto no_roots = make_https_fetcher("", "kivo-vpn-updater/0.1.2");
  EXPECT_FALSE(updater("roots", no_roots.get()).check());
}

TEST_F(UpdateOverHttps, RedirectsNeverLeaveHttps) {
  const std::string plain =
      "http://localhost:" + platform::get_env_utf8("KIVO_UPDATE_PORT").value_or("0");
  // The target stands on the same host and port and differs in its scheme, so the refusal rests on
  // http alone. Nothing has to be served there, as it must not be requested.
  serve_raw(first_endpoint("downgrade"), "HTTP/1.0 302 Found\r\nLocation: " + plain +
                                             first_endpoint("newer") +
                                             "\r\nContent-Length: 0\r\n\r\n");
  // The second endpoint fails as well, so the check ends in an error that can be examined. The
  // error expected is the first endpoint's, so a refused redirect counts as a failed request.
  serve(second_endpoint("downgrade"), 500, "down");
  auto refused = updater("downgrade").check();
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("error sending request for url (" + base_url() +
                                          first_endpoint("downgrade") + ")"))
      << refused.error();

  // Onto https it is followed.
  serve(first_endpoint("moved-target"), 200, manifest_for("0.1.3", "nsis.exe"));
  serve_raw(first_endpoint("moved"), "HTTP/1.0 301 Moved\r\nLocation: " + base_url() +
                                         first_endpoint("moved-target") +
                                         "\r\nContent-Length: 0\r\n\r\n");
  auto followed = updater("moved").check();
  ASSERT_TRUE(followed && *followed) << (followed ? "no update" : followed.error());
}

TEST_F(UpdateOverHttps, ABodyPastItsCapIsAnAnswerThatNeverCame) {
  // A manifest past its cap, announced or not: the next endpoint decides, as when the first
  // cannot be reached.
  std::string padded = manifest_for("0.1.3", "nsis.exe");
  // Spaces after a JSON value are allowed, so the text stays a valid manifest for 0.1.3 and only
  // its length, one byte past the limit, can turn it away. Finding 0.2.0 below proves that the
  // second endpoint decided.
  padded.resize(kManifestBodyLimit + 1, ' ');
  serve(first_endpoint("big"), 200, padded);
  serve(second_endpoint("big"), 200, manifest_for("0.2.0", "nsis.exe"));
  serve_raw(first_endpoint("big-unannounced"),
            "HTTP/1.0 200 OK\r\nContent-Type: application/json\r\n\r\n" + padded);
  serve(second_endpoint("big-unannounced"), 200, manifest_for("0.2.0", "nsis.exe"));
  for (const std::string c : {"big", "big-unannounced"}) {
    SCOPED_TRACE(c);
    auto found = updater(c).check();
    ASSERT_TRUE(found && *found) << (found ? "no update" : found.error());
    EXPECT_EQ((*found)->manifest.version.text(), "0.2.0");
  }
  // The manifest as it is, at its cap, is taken.
  padded.resize(kManifestBodyLimit);
  // Cut back by one space to exactly the limit, which is still accepted: the cap is inclusive.
  serve(first_endpoint("at-cap"), 200, padded);
  auto at_cap = updater("at-cap").check();
  ASSERT_TRUE(at_cap && *at_cap) << (at_cap ? "no update" : at_cap.error());
  EXPECT_EQ((*at_cap)->manifest.version.text(), "0.1.3");

  // An installer announced past 512 MiB is refused before its body.
  serve_raw("/dl/huge.exe", "HTTP/1.0 200 OK\r\nContent-Length: 600000000\r\n\r\nMZ");
  serve(first_endpoint("huge"), 200,
        R"({"version":"0.1.3","url":")" + base_url() + R"(/dl/huge.exe","signature":"c2ln"})");
  Updater u = updater("huge");
  auto found = u.check();
  ASSERT_TRUE(found && *found) << (found ? "no update" : found.error());
  // The header announces 600000000 bytes, more than 536870912 (512 x 1024 x 1024), while the body
  // sent is just two. The refusal must therefore come from the announced length; the signature is
  // not reached.
  auto download = u.download((*found)->entry);
  ASSERT_FALSE(download);
  EXPECT_TRUE(download.error().ends_with("the body is longer than 536870912 bytes"))
      << download.error();

  // A body longer than the cap of its request, announced or found so on the way; and one at it.
  const std::string bytes(3000, 'b');
  serve("/dl/announced.bin", 200, bytes, "application/octet-stream");
  serve_raw("/dl/unannounced.bin", "HTTP/1.0 200 OK\r\n\r\n" + bytes);
  for (const std::string name : {"announced.bin", "unannounced.bin"}) {
    SCOPED_TRACE(name);
    const std::string url = base_url() + "/dl/" + name;
    // The last field is the cap for this request. For a body of 3000 bytes, 2999 fails and 3000
    // passes, and the error reads the same whether the length was announced or found while
    // reading.
    auto past = fetcher_->get({url, {}, 2999});
    ASSERT_FALSE(past);
    EXPECT_EQ(past.error(),
              "error sending request for url (" + url + "): the body is longer than 2999 bytes");
    auto at = fetcher_->get({url, {}, 3000});
    ASSERT_TRUE(at) << at.error();
    EXPECT_EQ(at->body, bytes);
  }
  EXPECT_TRUE(record_.launched.empty());
}

// The empty LAUNCHAPPARGS property as msiexec's stand-in reads it: Windows removes the quotes of
// the command line, the POSIX spawn hands the word over as it stands.
#ifdef _WIN32
const std::string kEmptyLaunchArgs = R"("LAUNCHAPPARGS=")";
#else
const std::string kEmptyLaunchArgs = R"("LAUNCHAPPARGS=\"\"")";
#endif

// The name picks the endpoint folder, file is the fixture that is served and signed, and msi
// chooses between the two sets of expectations.
struct InstallCase {
  const char* name;
  const char* file;
  bool msi;
};

// Runs the whole chain for each kind: check, download with progress, install, then a look at the
// file written, the command, the exit code and the installer's own record. The cases share one
// temporary root, so each must clear away its folder before the next counts files.
TEST_F(UpdateOverHttps, DownloadsVerifiesWritesAndStartsEachKindOfInstaller) {
  SetUpSystemRoot(std::filesystem::path(KIVO_STANDIN_MSIEXEC));
  record_installer_runs();
  const std::string nsis = fixture("nsis.exe");
  for (const InstallCase& c :
       {InstallCase{"exe", "nsis.exe", false}, InstallCase{"zip", "bundle.zip", false},
        InstallCase{"msi", "setup.msi", true}}) {
    SCOPED_TRACE(c.name);
    // An old record would satisfy installer_record() at once and be taken for this case's.
    platform::remove_file(log_);
    record_.launched.clear();
    record_.exits.clear();
    const std::string bytes = fixture(c.file);
    serve(std::string("/dl/") + c.file, 200, bytes, "application/octet-stream");
    serve(first_endpoint(c.name), 200, manifest_for("0.1.3", c.file));
    Updater u = updater(c.name);
    auto found = u.check();
    ASSERT_TRUE(found && *found) << (found ? "no update" : found.error());

    std::size_t announced = 0, received = 0;
    BodyProgress progress;
    // Without an announced length this stays 0 and fails the comparison below. Both numbers count
    // the bytes served, so for the zip they give the archive's size and not that of the installer
    // inside.
    progress.started = [&](std::optional<std::uint64_t> length) { announced = length.value_or(0); };
    progress.chunk = [&](std::size_t n) { received += n; };
    auto verified = u.download((*found)->entry, &progress);
    ASSERT_TRUE(verified) << verified.error();
    EXPECT_EQ(announced, bytes.size());
    EXPECT_EQ(received, bytes.size());

    // install() takes over the verified download by move, and only download() hands one out, so
    // the signature check comes before anything is written.
    auto installed = u.install(std::move(*verified));
    ASSERT_TRUE(installed) << installed.error();
    EXPECT_EQ(record_.exits, std::vector<int>{0});
    const auto files = written();
    ASSERT_EQ(files.size(), 1u);
    ASSERT_EQ(record_.launched.size(), 1u);
    const LaunchCommand& command = record_.launched[0];
    std::vector<std::string> args;
    for (const auto& a : command.args) args.push_back(a.text);
    if (c.msi) {
      EXPECT_EQ(platform::read_file(files[0]).value(), bytes);
      EXPECT_EQ(command.program, temp_ / "sysroot" / "System32" / "msiexec.exe");
      EXPECT_EQ(args, (std::vector<std::string>{"/i", platform::path_to_utf8(files[0]), "/passive",
                                                "/promptrestart", "AUTOLAUNCHAPP=True",
                                                "LAUNCHAPPARGS=\"\""}));
    } else {
      // From the zip, the installer it holds.
      EXPECT_EQ(platform::read_file(files[0]).value(), nsis);
      // An .exe is started directly from where it was written; an .msi is handed as a file to
      // msiexec from the system root.
      EXPECT_EQ(command.program, files[0]);
      EXPECT_EQ(args, (std::vector<std::string>{"/P", "/R", "/UPDATE", "/ARGS"}));
    }
#ifndef _WIN32
    if (!c.msi) {
      remove_when_released(files[0].parent_path());
      continue;  // the POSIX stand-in cannot run a Windows installer
    }
#endif
    auto record = installer_record();
    ASSERT_TRUE(record) << "the installer did not run";
    // The path goes through the JSON writer because a Windows path has backslashes, which the log
    // holds escaped. The newline is the end mark that installer_record() waits for.
    const std::string expected =
        c.msi ? "[\"msiexec.exe\",\"/i\"," +
                    json::dump_compact(json::Value(platform::path_to_utf8(files[0]))) +
                    ",\"/passive\",\"/promptrestart\",\"AUTOLAUNCHAPP=True\"," + kEmptyLaunchArgs +
                    "]\n"
              : "[\"kivo-vpn-windows-client-setup.exe\",\"/P\",\"/R\",\"/UPDATE\",\"/ARGS\"]\n";
    EXPECT_EQ(*record, expected);
    remove_when_released(files[0].parent_path());
  }
}

TEST_F(UpdateOverHttps, AnUnverifiedDownloadIsNeverWrittenNorStarted) {
  const std::string nsis = fixture("nsis.exe");
  // Signed with another key; and the right signature over other bytes.
  serve("/dl/other.exe", 200, fixture("other.exe"), "application/octet-stream");
  serve(first_endpoint("other-key"), 200, manifest_for("0.1.3", "other.exe"));
  // One bit of the last byte is flipped, so the length and everything before it stay right and
  // only the signature can tell.
  std::string tampered = nsis;
  tampered.back() ^= 0x01;
  serve("/dl/tampered.exe", 200, tampered, "application/octet-stream");
  serve(first_endpoint("tampered"), 200,
        R"({"version":"0.1.3","platforms":{"windows-x86_64":{"url":")" + base_url() +
            R"(/dl/tampered.exe","signature":")" +
            platform::base64_encode(fixture("nsis.exe.sig")) + R"("}}})");
  // The right file signature under a trusted comment that was changed afterwards.
  std::string sig = fixture("nsis.exe.sig");
  const auto at = sig.find("trusted comment: kivo test");
  ASSERT_NE(at, std::string::npos);
  // In minisign a second signature covers the trusted comment. The file's own signature still
  // matches here, so this case fails only if that second one is checked as well.
  sig.replace(at, std::string("trusted comment: kivo test").size(), "trusted comment: kivo TEST");
  serve("/dl/comment.exe", 200, nsis, "application/octet-stream");
  serve(first_endpoint("comment"), 200,
        R"({"version":"0.1.3","url":")" + base_url() + R"(/dl/comment.exe","signature":")" +
            platform::base64_encode(sig) + R"("})");
  // The server answers 404 for this file, so the placeholder signature is never judged.
  serve(first_endpoint("missing"), 200,
        R"({"version":"0.1.3","url":")" + base_url() + R"(/dl/none.exe","signature":"c2ln"})");
  serve("/dl/none.exe", 404, "no such file", "text/plain");

  struct Case {
    const char* name;
    const char* error;
  };
  for (const Case& c :
       {Case{"other-key",
             "the update's signature does not verify: the signature was made with another key"},
        Case{"tampered", "the update's signature does not verify: the signature does not match"},
        Case{"comment",
             "the update's signature does not verify: the trusted comment's signature does not "
             "match"},
        Case{"missing", "the download of"}}) {
    SCOPED_TRACE(c.name);
    Updater u = updater(c.name);
    auto found = u.check();
    ASSERT_TRUE(found && *found) << (found ? "no update" : found.error());
    auto verified = u.download((*found)->entry);
    ASSERT_FALSE(verified);
    // Compared by its start, because the last case gives only the opening words of its message.
    EXPECT_TRUE(verified.error().starts_with(c.error)) << verified.error();
  }
  // The whole root must be empty, which works because this test does not set up the sysroot
  // folder.
  EXPECT_TRUE(std::filesystem::is_empty(temp_.path()));
  EXPECT_TRUE(record_.launched.empty());
  EXPECT_TRUE(record_.exits.empty());
}

TEST_F(UpdateOverHttps, AnInstallerThatDoesNotStartLeavesTheProgramRunning) {
  // Without this, POSIX would report a start that never happened and the test would see a success.
  expect_start_failure_ = true;
  serve("/dl/broken.exe", 200, fixture("broken.exe"), "application/octet-stream");
  serve(first_endpoint("broken"), 200, manifest_for("0.1.3", "broken.exe"));
  Updater u = updater("broken");
  auto found = u.check();
  ASSERT_TRUE(found && *found) << (found ? "no update" : found.error());
  auto verified = u.download((*found)->entry);
  // The file is properly signed and passes the download, so the failure below belongs to the start
  // alone.
  ASSERT_TRUE(verified) << verified.error();
  auto installed = u.install(std::move(*verified));
  ASSERT_FALSE(installed);
  EXPECT_TRUE(installed.error().starts_with("the installer could not be started: "))
      << installed.error();
  // One attempt is recorded and no exit: the program may end only after the installer has started.
  EXPECT_EQ(record_.launched.size(), 1u);
  EXPECT_TRUE(record_.exits.empty());
}

// The process control of the updater plug-in's tests: what it is asked to do, in order.
struct HandOver final : ProcessControl {
  std::vector<std::string> steps;
  void exit(int code) override { steps.push_back("end " + std::to_string(code)); }
  std::expected<void, std::string> restart() override { return {}; }
  // Notes a step on each side of start(), so the list shows what happened around the launch, and
  // passes a failure on unchanged for the plug-in to report.
  std::expected<void, std::string> start_successor(
      const std::function<std::expected<void, std::string>()>& start) override {
    steps.push_back("close the web view");
    auto started = start();
    if (!started) steps.push_back("make the web view again");
    return started;
  }
};

// Through the page's plug-in, the installer starts only once the window's web view is closed (its
// browser then ends while the installer runs, before the new version starts), and the program ends
// after it; an installer that does not start leaves the program running with its web view back.
TEST_F(UpdateOverHttps, ThePluginStartsTheInstallerWithTheWebViewClosedAndThenEnds) {
  serve("/dl/nsis.exe", 200, fixture("nsis.exe"), "application/octet-stream");
  serve(first_endpoint("plugin"), 200, manifest_for("0.1.3", "nsis.exe"));
  struct Case {
    const char* name;
    bool starts;
    std::vector<std::string> steps;
  };
  const Case cases[] = {
      {"the installer starts", true, {"close the web view", "start the installer", "end 0"}},
      {"the installer does not start",
       false,
       {"close the web view", "start the installer", "make the web view again"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared before deps and the plug-in, which keep its address, so it is destroyed after them.
    HandOver control;
    UpdaterDeps deps;
    deps.make_fetcher = [this](const std::string& user_agent) {
      return make_https_fetcher(fixture("ca.pem"), user_agent);
    };
    // Nothing is really started; the callback only notes the step and returns the outcome the case
    // asks for.
    deps.launch = [&](const LaunchCommand&) -> std::expected<void, std::string> {
      control.steps.push_back("start the installer");
      if (!c.starts) return std::unexpected(std::string("no such program"));
      return {};
    };
    deps.process = &control;
    deps.temp_root = temp_.path();
    // Runs the work at once on the calling thread, so the answer and all steps are there when
    // handle() returns.
    deps.spawn = [](std::function<void()> work) { work(); };
    auto plugin = make_updater_plugin(std::move(deps));
    AppContext context = *build_app_context();
    context.updater.endpoints = {base_url() + first_endpoint("plugin"),
                                 base_url() + second_endpoint("plugin")};
    context.updater.pubkey = platform::base64_encode(fixture("test.pub"));
    ASSERT_TRUE(plugin->setup(context));

    // Sends one command as the page would and returns the answer caught by the responder, or a
    // default Answer if none came.
    auto call = [&](std::string command, json::Value args) {
      std::optional<Answer> answer;
      PluginCall pc{command,
                    "plugin:updater|" + command,
                    std::move(args),
                    {},
                    Responder([&](Answer a) { answer = std::move(a); }),
                    {}};
      EXPECT_TRUE(plugin->handle(pc));
      return answer.value_or(Answer{});
    };
    const Answer found = call("check", json::Value::object());
    ASSERT_TRUE(found.ok) << found.json;
    // The id from the first answer goes into the second call, which tells the plug-in which update
    // to install; check therefore has to come first.
    const auto rid = json::parse_value(found.json).value()["rid"];
    const Answer installed =
        call("download_and_install", json::Value{{"rid", rid}, {"onEvent", "__CHANNEL__:1"}});
    EXPECT_EQ(installed.ok, c.starts) << installed.json;
    EXPECT_EQ(control.steps, c.steps);
    // A folder is left in both cases, since the installer is written before its start is tried.
    for (const auto& folder : std::filesystem::directory_iterator(temp_.path())) {
      if (folder.is_directory() && folder.path().filename() != "sysroot") {
        remove_when_released(folder.path());
      }
    }
  }
}

}  // namespace
}  // namespace kivo::shell
