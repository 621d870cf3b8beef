// SPDX-License-Identifier: MIT
// ChildProcess on Windows: CreateProcessW with the streams in files and the child's own
// environment block. Windows has no signals between processes: SIGKILL is TerminateProcess,
// SIGINT a Ctrl-C on a console that the test process makes for its children.
#include "common/child_process.h"

#include "common/tree.h"

#include <windows.h>

#include <algorithm>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace testkit {

namespace {

std::wstring wide(const std::string& text) {
    if (text.empty())
        return {};
    const int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), int(text.size()), nullptr, 0);
    std::wstring out(std::size_t(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), int(text.size()), out.data(), n);
    return out;
}

// One argument as the C runtime's parser takes it back: quoted, with the backslashes
// before a quote doubled.
void append_quoted(std::wstring& line, const std::wstring& arg) {
    if (!line.empty())
        line += L' ';
    if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
        line += arg;
        return;
    }
    line += L'"';
    std::size_t backslashes = 0;
    for (wchar_t c : arg) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        line.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
        backslashes = 0;
        line += c;
    }
    line.append(backslashes * 2, L'\\');
    line += L'"';
}

// The test's environment with the changes, as CreateProcessW takes it (names compared
// without regard to case, as Windows does).
std::wstring environment_block(const std::vector<std::string>& changes) {
    std::vector<std::wstring> wanted;
    for (const std::string& c : changes)
        wanted.push_back(wide(c));
    auto name_of = [](const std::wstring& entry) {
        const std::size_t eq = entry.find(L'=', 1);
        return entry.substr(0, eq);
    };
    std::vector<std::wstring> env;
    wchar_t* all = GetEnvironmentStringsW();
    for (const wchar_t* e = all; *e; e += wcslen(e) + 1) {
        const std::wstring entry(e), name = name_of(entry);
        const bool replaced = std::any_of(wanted.begin(), wanted.end(), [&](const std::wstring& w) {
            return CompareStringOrdinal(name_of(w).c_str(), -1, name.c_str(), -1, TRUE) ==
                   CSTR_EQUAL;
        });
        if (!replaced)
            env.push_back(entry);
    }
    FreeEnvironmentStringsW(all);
    env.insert(env.end(), wanted.begin(), wanted.end());
    std::wstring block;
    for (const std::wstring& e : env) {
        block += e;
        block += L'\0';
    }
    block += L'\0';
    return block;
}

BOOL WINAPI ignore_stop(DWORD) {
    return TRUE;
}

// Children share a console of the test process's own, so that a Ctrl-C reaches them and
// never the console that the tests were started from. The test process itself lets it pass.
void own_console() {
    static std::once_flag once;
    std::call_once(once, [] {
        FreeConsole();
        if (AllocConsole())
            ShowWindow(GetConsoleWindow(), SW_HIDE);
        SetConsoleCtrlHandler(ignore_stop, TRUE);
    });
}

HANDLE open_stream(const std::string& path, bool input) {
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    const std::wstring name = path == "/dev/null" ? L"NUL" : wide(path);
    HANDLE h = CreateFileW(name.c_str(), input ? GENERIC_READ : GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &inherit,
                           input ? OPEN_EXISTING : CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        throw std::runtime_error("cannot open '" + path + "' for a child: error " +
                                 std::to_string(GetLastError()));
    return h;
}

} // namespace

void ChildProcess::start(const std::vector<std::string>& argv, const ChildOptions& options) {
    if (options.file_size_limit >= 0 || options.open_files_limit >= 0)
        throw std::invalid_argument("Windows has no resource limits to give a child");
    own_console();
    std::wstring line;
    for (const std::string& arg : argv)
        append_quoted(line, wide(arg));
    std::wstring env = environment_block(options.environment);

    HANDLE streams[3] = {nullptr, nullptr, nullptr};
    const std::string paths[3] = {"/dev/null", out_path_, err_path_};
    std::vector<HANDLE> inherited;
    for (int i = 0; i < 3; ++i) {
        const auto& closed = options.closed_streams;
        if (std::find(closed.begin(), closed.end(), i) != closed.end())
            continue;
        streams[i] = open_stream(paths[i], i == 0);
        inherited.push_back(streams[i]);
    }

    // Only the three streams go to the child: a socket or file of another test thread that it
    // inherited would stay open for as long as the child runs.
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    std::vector<char> attr_storage(size);
    auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attr_storage.data());
    const bool listed =
        !inherited.empty() && InitializeProcThreadAttributeList(attrs, 1, 0, &size) &&
        UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited.data(),
                                  inherited.size() * sizeof(HANDLE), nullptr, nullptr);

    STARTUPINFOEXW start{};
    start.StartupInfo.cb = sizeof start;
    start.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    start.StartupInfo.hStdInput = streams[0];
    start.StartupInfo.hStdOutput = streams[1];
    start.StartupInfo.hStdError = streams[2];
    DWORD flags = CREATE_UNICODE_ENVIRONMENT;
    if (listed) {
        start.lpAttributeList = attrs;
        flags |= EXTENDED_STARTUPINFO_PRESENT;
    }
    if (options.own_process_group)
        flags |= CREATE_NEW_PROCESS_GROUP;
    const std::wstring dir = wide(options.working_directory);
    PROCESS_INFORMATION info{};
    const BOOL ok =
        CreateProcessW(nullptr, line.data(), nullptr, nullptr, !inherited.empty(), flags,
                       env.data(), dir.empty() ? nullptr : dir.c_str(), &start.StartupInfo, &info);
    const DWORD error = GetLastError();
    if (listed)
        DeleteProcThreadAttributeList(attrs);
    for (HANDLE h : inherited)
        CloseHandle(h);
    if (!ok)
        throw std::runtime_error("cannot start " + argv[0] + ": error " + std::to_string(error));
    CloseHandle(info.hThread);
    process_ = info.hProcess;
    pid_ = pid_t(info.dwProcessId);
}

ChildProcess::~ChildProcess() {
    kill();
    if (process_)
        CloseHandle(process_);
}

bool ChildProcess::running() {
    if (!reaped_ && WaitForSingleObject(process_, 0) == WAIT_OBJECT_0) {
        DWORD code = 0;
        GetExitCodeProcess(process_, &code);
        status_ = int(code);
        reaped_ = true;
    }
    return !reaped_;
}

void ChildProcess::wait_a_little() {
    WaitForSingleObject(process_, 20);
}

int ChildProcess::exit_code(std::chrono::milliseconds timeout) {
    if (!wait(timeout) || killed_)
        return -1;
    return status_;
}

int ChildProcess::term_signal() const {
    return reaped_ && killed_ ? SIGKILL : 0;
}

void ChildProcess::signal(int sig) {
    if (reaped_)
        return;
    if (sig == SIGKILL) {
        kill();
    } else if (sig == SIGINT) {
        // A Ctrl-C reaches the whole console: every child but those in their own group.
        GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0);
    }
}

void ChildProcess::kill() {
    if (reaped_ || !process_)
        return;
    if (WaitForSingleObject(process_, 0) != WAIT_OBJECT_0) {
        TerminateProcess(process_, 128 + SIGKILL);
        killed_ = true;
    }
    WaitForSingleObject(process_, INFINITE);
    running();
}

bool under_wine() {
    const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll && GetProcAddress(ntdll, "wine_get_version");
}

} // namespace testkit
