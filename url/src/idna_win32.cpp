// Domain to ASCII through the system's own IDNA function (IdnToAscii). The Windows build uses
// this in place of the ICU file, so the program carries no IDNA tables of its own and maps
// names exactly as the rest of the system does.
#include <windows.h>

#include <string>

#include "idna.hpp"
#include "text.hpp"
#include "url/url.hpp"

namespace url {
namespace {

constexpr std::size_t MAX_INPUT_BYTES = 4096;

std::unexpected<ParseError> fail(std::string message) {
    return std::unexpected(ParseError{std::move(message)});
}

// The STD3 rules on the ASCII result: letters, digits and hyphens in each label. (The system's
// own flag for this also refuses upper-case input before mapping it.)
bool std3_ascii(std::string_view ascii) {
    for (char c : ascii) {
        if (!(detail::is_ascii_alnum(c) || c == '-' || c == '.')) {
            return false;
        }
    }
    return true;
}

}  // namespace

std::expected<std::string, ParseError> detail::platform_domain_to_ascii(std::string_view domain,
                                                                        bool be_strict) {
    if (domain.empty()) {
        return fail("empty domain");
    }
    // The system never gives more than a DNS name (255 characters), and its work grows with the
    // square of the input: a megabyte host would hold the caller for minutes. Past a length no
    // real name reaches, the answer is refused at once.
    if (domain.size() > MAX_INPUT_BYTES) {
        return fail("domain is too long for the system's IDNA");
    }

    // UTF-8 in; ill-formed input has already been replaced by U+FFFD, which IDNA refuses.
    const int in_bytes = static_cast<int>(domain.size());
    const int units =
        MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, domain.data(), in_bytes, nullptr, 0);
    if (units <= 0) {
        return fail("domain is not valid UTF-8");
    }
    std::wstring wide(static_cast<std::size_t>(units), L'\0');
    MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, domain.data(), in_bytes, wide.data(), units);

    const int needed = IdnToAscii(0, wide.data(), units, nullptr, 0);
    if (needed <= 0) {
        return fail("domain is not valid IDNA (error " + std::to_string(GetLastError()) + ")");
    }
    std::wstring ascii(static_cast<std::size_t>(needed), L'\0');
    const int written = IdnToAscii(0, wide.data(), units, ascii.data(), needed);
    if (written <= 0) {
        return fail("domain is not valid IDNA (error " + std::to_string(GetLastError()) + ")");
    }
    ascii.resize(static_cast<std::size_t>(written));

    std::string out;
    out.reserve(ascii.size());
    for (wchar_t c : ascii) {
        // The system's answer is ASCII by definition; anything else is refused rather than cut.
        if (c > 0x7f) {
            return fail("IDNA produced a non-ASCII name");
        }
        out.push_back(static_cast<char>(c));
    }
    if (out.empty()) {
        return fail("domain maps to the empty string");
    }
    if (be_strict && !std3_ascii(out)) {
        return fail("domain is not valid under the STD3 rules");
    }
    return out;
}

}  // namespace url
