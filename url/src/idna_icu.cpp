// Domain to ASCII on top of ICU's UTS #46 implementation. This is the only
// file of the library that touches ICU; a build for another platform can
// replace it with one that calls the system's own IDNA function.
#include <unicode/uidna.h>
#include <unicode/utypes.h>

#include <cstdint>
#include <string>

#include "idna.hpp"
#include "text.hpp"
#include "url/url.hpp"

namespace url {
namespace {

// ICU's UTS #46 objects are immutable once opened, so one instance per
// option set serves every thread.
class Uts46 {
  public:
    explicit Uts46(bool strict) {
        std::uint32_t options =
            UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ;
        if (strict) {
            options |= UIDNA_USE_STD3_RULES;
        }
        UErrorCode status = U_ZERO_ERROR;
        idna_ = uidna_openUTS46(options, &status);
        if (U_FAILURE(status)) {
            idna_ = nullptr;
        }
    }
    ~Uts46() {
        if (idna_ != nullptr) {
            uidna_close(idna_);
        }
    }
    Uts46(const Uts46&) = delete;
    Uts46& operator=(const Uts46&) = delete;

    const UIDNA* get() const { return idna_; }

  private:
    UIDNA* idna_ = nullptr;
};

std::unexpected<ParseError> fail(std::string message) {
    return std::unexpected(ParseError{std::move(message)});
}

}  // namespace

std::expected<std::string, ParseError> detail::platform_domain_to_ascii(std::string_view domain,
                                                                        bool be_strict) {
    static const Uts46 relaxed(false);
    static const Uts46 strict(true);
    const UIDNA* idna = be_strict ? strict.get() : relaxed.get();
    if (idna == nullptr) {
        return fail("IDNA support is unavailable");
    }
    // ICU takes 32-bit lengths; nothing that long is a domain.
    if (domain.size() > 0x7fffffff / 4) {
        return fail("domain is too long");
    }

    std::string out(domain.size() * 4 + 64, '\0');
    UErrorCode status = U_ZERO_ERROR;
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    int32_t length =
        uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()), out.data(),
                               static_cast<int32_t>(out.size()), &info, &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
        out.assign(static_cast<std::size_t>(length), '\0');
        status = U_ZERO_ERROR;
        info = UIDNA_INFO_INITIALIZER;
        length =
            uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()),
                                   out.data(), static_cast<int32_t>(out.size()), &info, &status);
    }
    if (U_FAILURE(status)) {
        return fail(std::string("IDNA processing failed: ") + u_errorName(status));
    }
    out.resize(static_cast<std::size_t>(length));

    // Hyphen placement is never checked here; label and name lengths only
    // in strict mode.
    std::uint32_t ignored =
        UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
    if (!be_strict) {
        ignored |=
            UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG | UIDNA_ERROR_DOMAIN_NAME_TOO_LONG;
    }
    if ((info.errors & ~ignored) != 0) {
        return fail("domain is not valid IDNA (error bits " + std::to_string(info.errors) + ")");
    }
    if (out.empty()) {
        return fail("domain maps to the empty string");
    }
    return out;
}

}  // namespace url
