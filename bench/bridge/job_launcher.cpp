// Windows build: runs a program in a job object of its own, with this program's standard handles,
// and when it has ended writes to the given file how many processes the job held besides that
// program (every process it started, and theirs: a job's members start theirs inside it). Exits
// with the program's exit code. bridge_bench runs kivo-client-bridge.exe through it under Wine.
//
//   bridge_job_launcher.exe <count file> <program> [arguments...]
#include <windows.h>

#include <cstdio>
#include <string>

namespace {

// One argument quoted as CommandLineToArgvW reads it back.
std::wstring quoted(const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\"") == std::wstring::npos) return arg;
  std::wstring out = L"\"";
  std::size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    out.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
    backslashes = 0;
    out += c;
  }
  out.append(backslashes * 2, L'\\');
  return out + L"\"";
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc < 3) {
    std::fputs("usage: bridge_job_launcher.exe <count file> <program> [arguments...]\n", stderr);
    return 2;
  }
  std::wstring command;
  for (int i = 2; i < argc; ++i) {
    if (!command.empty()) command += L' ';
    command += quoted(argv[i]);
  }
  HANDLE job = CreateJobObjectW(nullptr, nullptr);
  if (job == nullptr) return 2;
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
  startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION process{};
  if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, CREATE_SUSPENDED, nullptr,
                      nullptr, &startup, &process)) {
    std::fprintf(stderr, "could not start the program: Windows error %lu\n", GetLastError());
    return 2;
  }
  // In the job before its first instruction, so none of its children escapes the count.
  if (!AssignProcessToJobObject(job, process.hProcess)) {
    std::fprintf(stderr, "could not put the program in a job: Windows error %lu\n",
                 GetLastError());
    TerminateProcess(process.hProcess, 2);
    return 2;
  }
  ResumeThread(process.hThread);
  WaitForSingleObject(process.hProcess, INFINITE);
  DWORD code = 2;
  GetExitCodeProcess(process.hProcess, &code);
  JOBOBJECT_BASIC_ACCOUNTING_INFORMATION accounting{};
  if (!QueryInformationJobObject(job, JobObjectBasicAccountingInformation, &accounting,
                                 sizeof accounting, nullptr)) {
    return 2;
  }
  FILE* out = _wfopen(argv[1], L"w");
  if (out == nullptr) return 2;
  std::fprintf(out, "%lu\n", accounting.TotalProcesses - 1);
  std::fclose(out);
  return static_cast<int>(code);
}
