// A child for the Windows process tests: reports what it received, one fact per line, on its
// standard output, written straight to the handle (no text-mode translation).
//   arg:<argument>       each argument as the wide entry point received it, argv[0] included
//   cwd:<folder>         the working folder
//   env:<NAME>=<value>   every environment entry, in the block's order
//   probe:<open|closed>  whether the handle value in QUILLORA_PROBE_HANDLE is open here
// With --stderr it writes "on-stderr" to standard error; with --wait it then waits forever.
#include <windows.h>

#include <cstdlib>
#include <cwchar>
#include <string>

namespace {

void put(HANDLE out, const std::wstring& line) {
    const std::wstring text = line + L"\n";
    const int bytes = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                          nullptr, 0, nullptr, nullptr);
    std::string utf8(static_cast<std::size_t>(bytes), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), utf8.data(), bytes,
                        nullptr, nullptr);
    DWORD written = 0;
    WriteFile(out, utf8.data(), static_cast<DWORD>(utf8.size()), &written, nullptr);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    const HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    bool to_stderr = false;
    bool wait = false;
    for (int i = 0; i < argc; ++i) {
        put(out, std::wstring(L"arg:") + argv[i]);
        to_stderr = to_stderr || std::wcscmp(argv[i], L"--stderr") == 0;
        wait = wait || std::wcscmp(argv[i], L"--wait") == 0;
    }
    wchar_t cwd[32768];
    const DWORD length = GetCurrentDirectoryW(32768, cwd);
    put(out, L"cwd:" + std::wstring(cwd, length));
    if (wchar_t* block = GetEnvironmentStringsW()) {
        for (const wchar_t* entry = block; *entry != L'\0'; entry += std::wcslen(entry) + 1) {
            put(out, std::wstring(L"env:") + entry);
        }
        FreeEnvironmentStringsW(block);
    }
    wchar_t probe[64];
    if (GetEnvironmentVariableW(L"QUILLORA_PROBE_HANDLE", probe, 64) > 0) {
        const auto value = static_cast<std::uintptr_t>(std::wcstoull(probe, nullptr, 10));
        DWORD flags = 0;
        const bool open = GetHandleInformation(reinterpret_cast<HANDLE>(value), &flags) != 0;
        put(out, open ? L"probe:open" : L"probe:closed");
    }
    if (to_stderr) {
        const char text[] = "on-stderr\n";
        DWORD written = 0;
        WriteFile(GetStdHandle(STD_ERROR_HANDLE), text, sizeof text - 1, &written, nullptr);
    }
    if (wait) {
        Sleep(INFINITE);
    }
    return 0;
}
