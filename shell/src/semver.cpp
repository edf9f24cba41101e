// Semantic version parsing. Standard library only: the configuration generator uses it too.

#include <charconv>

#include <shell/semver.hpp>

namespace shell {
namespace {

bool is_alnum_or_hyphen(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// Empty text gives false, so number refuses a missing part such as the middle one in "1..3".
bool all_digits(std::string_view s) {
    return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

// Checking for digits first rules out signs and spaces. A lone "0" passes while "01" is refused,
// and since only digits are left, a from_chars failure can only mean that the value exceeds 64
// bits.
std::expected<std::uint64_t, std::string> number(std::string_view part, const char* what) {
    if (!all_digits(part)) {
        return std::unexpected(std::string("la parte ") + what + " no es un número");
    }
    if (part.size() > 1 && part[0] == '0') {
        return std::unexpected(std::string("la parte ") + what + " tiene ceros a la izquierda");
    }
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
    if (ec != std::errc() || end != part.data() + part.size()) {
        return std::unexpected(std::string("la parte ") + what + " es demasiado grande");
    }
    return value;
}

// Dot-separated identifiers; numeric ones of a pre-release may not have leading zeros.
std::expected<void, std::string> identifiers(std::string_view text, bool numeric_rule,
                                             const char* what) {
    std::size_t start = 0;
    while (true) {
        const std::size_t dot = text.find('.', start);
        // Without a further dot, dot - start is a huge count that substr clamps to the end of the
        // text. After a trailing dot, start equals the size, and the empty identifier is refused
        // below.
        const std::string_view id = text.substr(start, dot - start);
        if (id.empty()) {
            return std::unexpected(std::string("identificador vacío en ") + what);
        }
        for (char c : id) {
            if (!is_alnum_or_hyphen(c)) {
                return std::unexpected(std::string("carácter no válido en ") + what);
            }
        }
        // For a pre-release "0" and "0a" are accepted but "01" is not. Build metadata passes false
        // and may hold "01".
        if (numeric_rule && all_digits(id) && id.size() > 1 && id[0] == '0') {
            return std::unexpected(std::string("ceros a la izquierda en ") + what);
        }
        if (dot == std::string_view::npos) {
            return {};
        }
        start = dot + 1;
    }
}

}  // namespace

std::expected<SemanticVersion, std::string> parse_semantic_version(std::string_view text) {
    const std::string quoted = "versión \"" + std::string(text) + "\": ";
    SemanticVersion version;

    std::string_view core = text;
    // The build metadata is cut off before looking for a hyphen because it may contain one:
    // "1.0.0+a-b" has no pre-release. A second plus stays in the metadata and is refused there as
    // an invalid character.
    if (const auto plus = core.find('+'); plus != std::string_view::npos) {
        version.build_metadata = std::string(core.substr(plus + 1));
        core = core.substr(0, plus);
        if (auto ok = identifiers(version.build_metadata, false, "los metadatos de compilación");
            !ok) {
            return std::unexpected(quoted + ok.error());
        }
    }
    // The first hyphen is the separator and later ones belong to the pre-release, so "1.0.0-x-y"
    // gives "x-y".
    if (const auto minus = core.find('-'); minus != std::string_view::npos) {
        version.pre_release = std::string(core.substr(minus + 1));
        core = core.substr(0, minus);
        if (auto ok = identifiers(version.pre_release, true, "la versión previa"); !ok) {
            return std::unexpected(quoted + ok.error());
        }
    }

    std::string_view parts[3];
    for (int i = 0; i < 3; ++i) {
        const std::size_t dot = core.find('.');
        if ((i < 2) == (dot == std::string_view::npos)) {
            return std::unexpected(quoted + "se esperan tres números separados por puntos");
        }
        parts[i] = core.substr(0, dot);
        core = i < 2 ? core.substr(dot + 1) : std::string_view();
    }
    static constexpr const char* NAMES[] = {"mayor", "menor", "de parche"};
    // The order must match NAMES and parts, since one index walks all three.
    std::uint64_t* fields[] = {&version.major, &version.minor, &version.patch};
    for (int i = 0; i < 3; ++i) {
        auto value = number(parts[i], NAMES[i]);
        if (!value) {
            return std::unexpected(quoted + value.error());
        }
        *fields[i] = *value;
    }
    return version;
}

}  // namespace shell
