#include <windows.h>

#include <algorithm>
#include <string>
#include <vector>

#include <os/process.hpp>

namespace os {

ProcessHandle::operator bool() const {
    return static_cast<bool>(handle_);
}

std::int64_t ProcessHandle::id() const {
    return handle_ ? static_cast<std::int64_t>(GetProcessId(handle_.get())) : 0;
}

void ProcessHandle::reset() {
    // Closing the handle only: the child is neither ended nor waited for.
    handle_.reset();
}

namespace {

// Quoted when empty or holding a blank or a tab, so the child receives exactly one argument.
// Inside the quotes, backslashes before a quote are doubled and the quote escaped, the form
// the C runtime's argument parser undoes.
void append_argument(std::wstring& line, const std::wstring& argument) {
    if (!argument.empty() && argument.find_first_of(L" \t\"") == std::wstring::npos) {
        line += argument;
        return;
    }
    line += L'"';
    std::size_t backslashes = 0;
    for (wchar_t c : argument) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        if (c == L'"') {
            line.append(backslashes * 2 + 1, L'\\');
        } else {
            line.append(backslashes, L'\\');
        }
        backslashes = 0;
        line += c;
    }
    line.append(backslashes * 2, L'\\');
    line += L'"';
}

std::wstring command_line(const SpawnRequest& request) {
    std::wstring line = L"\"" + request.program.native() + L"\"";
    for (const auto& argument : request.arguments) {
        line += L' ';
        append_argument(line, argument.native());
    }
    return line;
}

std::wstring_view entry_name(std::wstring_view entry) {
    // Hidden entries such as "=C:=C:\dir" keep their leading '=' in the name.
    const std::size_t eq = entry.find(L'=', 1);
    return entry.substr(0, eq);
}

bool same_name(std::wstring_view a, std::wstring_view b) {
    return CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(),
                                static_cast<int>(b.size()), TRUE) == CSTR_EQUAL;
}

// The inherited environment with the request's variables replaced (names compared without
// regard to case) or added, sorted by name without regard to case as the system keeps it, as
// one block of "name=value\0" entries closed by an empty one.
std::wstring environment_block(const SpawnRequest& request) {
    std::vector<std::wstring> entries;
    if (wchar_t* inherited = GetEnvironmentStringsW()) {
        for (const wchar_t* entry = inherited; *entry != L'\0'; entry += wcslen(entry) + 1) {
            const std::wstring_view text(entry);
            const std::wstring_view name = entry_name(text);
            const bool replaced = std::any_of(
                request.environment.begin(), request.environment.end(), [&](const auto& variable) {
                    const std::wstring key = std::filesystem::path(variable.first).native();
                    return same_name(name, key);
                });
            if (!replaced) {
                entries.emplace_back(text);
            }
        }
        FreeEnvironmentStringsW(inherited);
    }
    for (const auto& [key, value] : request.environment) {
        entries.push_back(std::filesystem::path(key).native() + L"=" + value.native());
    }
    std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
        const std::wstring_view x = entry_name(a);
        const std::wstring_view y = entry_name(b);
        return CompareStringOrdinal(x.data(), static_cast<int>(x.size()), y.data(),
                                    static_cast<int>(y.size()), TRUE) == CSTR_LESS_THAN;
    });
    std::wstring block;
    for (const auto& entry : entries) {
        block += entry;
        block += L'\0';
    }
    block += L'\0';
    return block;
}

// The attribute list that names the only handles the child inherits; deleted on every path.
class HandleList {
  public:
    explicit HandleList(std::vector<HANDLE> handles) : handles_(std::move(handles)) {
        SIZE_T size = 0;
        InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
        storage_.resize(size);
        auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data());
        if (!InitializeProcThreadAttributeList(list, 1, 0, &size)) {
            error_ = GetLastError();
            return;
        }
        initialised_ = true;
        if (!UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles_.data(),
                                       handles_.size() * sizeof(HANDLE), nullptr, nullptr)) {
            error_ = GetLastError();
        }
    }
    HandleList(const HandleList&) = delete;
    HandleList& operator=(const HandleList&) = delete;
    ~HandleList() {
        if (initialised_) {
            DeleteProcThreadAttributeList(get());
        }
    }

    DWORD error() const { return error_; }
    LPPROC_THREAD_ATTRIBUTE_LIST get() {
        return reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data());
    }

  private:
    std::vector<HANDLE> handles_;
    std::vector<unsigned char> storage_;
    bool initialised_ = false;
    DWORD error_ = ERROR_SUCCESS;
};

bool usable(HANDLE handle) {
    return handle != nullptr && handle != INVALID_HANDLE_VALUE;
}

}  // namespace

std::expected<SpawnedProcess, std::string> spawn(const SpawnRequest& request) {
    // Standard input is our own. A program without a console may have none; the child then
    // gets none either. It is duplicated as an inheritable handle rather than changing ours.
    Handle input;
    const HANDLE own_input = GetStdHandle(STD_INPUT_HANDLE);
    if (usable(own_input)) {
        HANDLE copy = nullptr;
        if (DuplicateHandle(GetCurrentProcess(), own_input, GetCurrentProcess(), &copy, 0, TRUE,
                            DUPLICATE_SAME_ACCESS)) {
            input = Handle(copy);
        }
    }

    std::vector<HANDLE> inherited;
    for (HANDLE handle : {input.get(), request.output ? request.output->get() : nullptr,
                          request.error ? request.error->get() : nullptr}) {
        if (usable(handle) &&
            std::find(inherited.begin(), inherited.end(), handle) == inherited.end()) {
            inherited.push_back(handle);
        }
    }
    // Only these become inheritable, and only they are named in the list: no other handle of
    // ours reaches the child, whatever else happens to be inheritable.
    for (HANDLE handle : inherited) {
        if (!SetHandleInformation(handle, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT)) {
            return std::unexpected(last_error_text());
        }
    }
    std::optional<HandleList> list;
    if (!inherited.empty()) {
        list.emplace(inherited);
        if (list->error() != ERROR_SUCCESS) {
            return std::unexpected(error_text(static_cast<int>(list->error())));
        }
    }

    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof startup;
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = input.get();
    startup.StartupInfo.hStdOutput = request.output ? request.output->get() : nullptr;
    startup.StartupInfo.hStdError = request.error ? request.error->get() : nullptr;
    startup.lpAttributeList = list ? list->get() : nullptr;

    std::wstring line = command_line(request);
    std::wstring environment = environment_block(request);
    const std::wstring& program = request.program.native();
    const wchar_t* working_dir =
        request.working_dir.empty() ? nullptr : request.working_dir.c_str();

    PROCESS_INFORMATION info{};
    const DWORD flags =
        CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT | (list ? EXTENDED_STARTUPINFO_PRESENT : 0);
    if (!CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, !inherited.empty(), flags,
                        environment.data(), working_dir, &startup.StartupInfo, &info)) {
        return std::unexpected(last_error_text());
    }
    return SpawnedProcess{ProcessHandle(Handle(info.hProcess)), Handle(info.hThread)};
}

bool terminate(const ProcessHandle& process, unsigned exit_code) {
    return process && TerminateProcess(process.handle().get(), exit_code) != 0;
}

std::expected<std::optional<ExitStatus>, std::string> poll_exit(const ProcessHandle& process) {
    if (!process) {
        return std::unexpected(std::string("no hay proceso"));
    }
    const DWORD waited = WaitForSingleObject(process.handle().get(), 0);
    if (waited == WAIT_TIMEOUT) {
        return std::nullopt;
    }
    DWORD code = 0;
    // A process that exits with 259 (STILL_ACTIVE) is told apart by the wait above.
    if (waited != WAIT_OBJECT_0 || GetExitCodeProcess(process.handle().get(), &code) == 0) {
        return std::unexpected(last_error_text());
    }
    return ExitStatus{static_cast<int>(code), false};
}

}  // namespace os
