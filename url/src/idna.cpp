// Domain to ASCII, the part every platform shares.
#include "idna.hpp"

#include "text.hpp"

namespace url {

std::expected<std::string, ParseError> domain_to_ascii(std::string_view domain, bool be_strict) {
    // An all-ASCII domain only needs lower-casing when nothing strict is asked for. Labels
    // already in Punycode ("xn--") are taken as they are, without decoding and re-validating them.
    if (!be_strict && detail::is_ascii(domain)) {
        if (domain.empty()) {
            return std::unexpected(ParseError{"empty domain"});
        }
        std::string out(domain);
        for (char& c : out) {
            c = detail::to_lower(c);
        }
        return out;
    }
    return detail::platform_domain_to_ascii(domain, be_strict);
}

}  // namespace url
