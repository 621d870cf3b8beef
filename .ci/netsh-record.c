/* SPDX-License-Identifier: MIT */
/* Stands in for netsh.exe in CI's wine prefix, whose own netsh has no advfirewall: it appends
   the command line it was given, as UTF-8, to netsh-calls.txt beside itself and succeeds. */
#include <windows.h>

int wmain(void) {
    wchar_t log[MAX_PATH + 32];
    DWORD n = GetModuleFileNameW(NULL, log, MAX_PATH);
    if (n == 0 || n >= MAX_PATH) return 2;
    while (n > 0 && log[n - 1] != L'\\') --n;
    lstrcpyW(log + n, L"netsh-calls.txt");

    const wchar_t* line = GetCommandLineW();
    int size = WideCharToMultiByte(CP_UTF8, 0, line, -1, NULL, 0, NULL, NULL);
    char* text = HeapAlloc(GetProcessHeap(), 0, (SIZE_T)size + 1);
    if (!text) return 2;
    WideCharToMultiByte(CP_UTF8, 0, line, -1, text, size, NULL, NULL);
    text[size - 1] = '\n';

    HANDLE file = CreateFileW(log, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL,
                              OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);
    if (file == INVALID_HANDLE_VALUE) return 2;
    DWORD written = 0;
    BOOL ok = WriteFile(file, text, (DWORD)size, &written, NULL) && written == (DWORD)size;
    CloseHandle(file);
    return ok ? 0 : 2;
}
