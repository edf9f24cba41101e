// Build-time generator: reads the application's configuration file, its permission grant files
// and its frontend folder, checks them, and writes one C++ source with the tables the launcher
// materialises its configuration from (see launcher/src/config-tables.hpp).
//
//   generate-config --config app.json --grant grants/main.json [--grant ...]
//                   --output tables.cpp [--depfile tables.d]
//
// Every problem ends the run with status 1 and a message that names the file at fault.

#include <brotli/encode.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include <shell/commands.hpp>
#include <shell/icon.hpp>
#include <shell/semver.hpp>

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

// A failure: which file, and what is wrong with it.
struct Failure {
    fs::path file;
    std::string problem;
};

[[noreturn]] void fail(const fs::path& file, const std::string& problem) {
    throw Failure{file, problem};
}

std::vector<std::uint8_t> read_bytes(const fs::path& file, const fs::path& blamed) {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        fail(blamed, "no se puede leer " + file.string());
    }
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

json read_json(const fs::path& file) {
    const auto bytes = read_bytes(file, file);
    json value;
    try {
        value = json::parse(bytes.begin(), bytes.end());
    } catch (const json::parse_error& e) {
        fail(file, std::string("JSON no válido: ") + e.what());
    }
    if (!value.is_object()) {
        fail(file, "se esperaba un objeto JSON");
    }
    return value;
}

// Reads an object's members strictly: every member must be known, so a typo is an error
// rather than a setting silently left at its default.
class Members {
  public:
    Members(const fs::path& file, const json& object, std::string where)
        : file_(file), object_(object), where_(std::move(where)) {
        if (!object_.is_object()) {
            fail(file_, where_ + " debe ser un objeto");
        }
    }

    const json& required(const std::string& key, json::value_t type, const char* type_name) {
        seen_.insert(key);
        if (!object_.contains(key)) {
            fail(file_, "falta \"" + path(key) + "\"");
        }
        const json& value = object_[key];
        if (value.type() != type &&
            !(type == json::value_t::number_unsigned && value.is_number_integer())) {
            fail(file_, "\"" + path(key) + "\" debe ser " + type_name);
        }
        return value;
    }
    std::string text(const std::string& key) {
        return required(key, json::value_t::string, "un texto").get<std::string>();
    }
    bool boolean(const std::string& key) {
        return required(key, json::value_t::boolean, "true o false").get<bool>();
    }
    const json& array(const std::string& key) {
        return required(key, json::value_t::array, "una lista");
    }
    const json& object(const std::string& key) {
        return required(key, json::value_t::object, "un objeto");
    }
    // Present, and either null or a text.
    std::optional<std::string> optional_text(const std::string& key) {
        seen_.insert(key);
        if (!object_.contains(key)) {
            fail(file_, "falta \"" + path(key) + "\"");
        }
        const json& value = object_[key];
        if (value.is_null()) {
            return std::nullopt;
        }
        if (!value.is_string()) {
            fail(file_, "\"" + path(key) + "\" debe ser null o un texto");
        }
        return value.get<std::string>();
    }
    std::vector<std::string> texts(const std::string& key) {
        std::vector<std::string> out;
        for (const json& item : array(key)) {
            if (!item.is_string()) {
                fail(file_, "\"" + path(key) + "\" solo admite textos");
            }
            out.push_back(item.get<std::string>());
        }
        return out;
    }
    void no_others() const {
        for (const auto& [key, value] : object_.items()) {
            if (!seen_.contains(key)) {
                fail(file_, "miembro desconocido \"" + path(key) + "\"");
            }
        }
    }
    std::string path(const std::string& key) const {
        return where_.empty() ? key : where_ + "." + key;
    }

  private:
    const fs::path& file_;
    const json& object_;
    std::string where_;
    std::set<std::string> seen_;
};

bool is_reverse_domain(const std::string& id) {
    int labels = 0;
    std::size_t start = 0;
    while (true) {
        const std::size_t dot = id.find('.', start);
        const std::string label = id.substr(start, dot - start);
        if (label.empty() || label.front() == '-' || label.back() == '-' ||
            !std::all_of(label.begin(), label.end(), [](char c) {
                return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
            })) {
            return false;
        }
        ++labels;
        if (dot == std::string::npos) {
            return labels >= 2;
        }
        start = dot + 1;
    }
}

struct Grant {
    std::vector<std::string> windows;
    std::vector<std::string> webviews;
    std::vector<std::string> commands;  // resolved, in catalogue order
};

Grant read_grant(const fs::path& file, const json& object, const std::string& where) {
    Members m(file, object, where);
    m.text("identifier");
    if (object.contains("description")) {
        m.text("description");
    }
    Grant grant;
    grant.windows = m.texts("windows");
    grant.webviews = m.texts("webviews");
    if (grant.windows.empty() && grant.webviews.empty()) {
        fail(file, "\"" + m.path("windows") + "\": la concesión no nombra ninguna ventana");
    }
    {
        Members origins(file, m.object("origins"), m.path("origins"));
        if (!origins.boolean("local")) {
            fail(file, "\"" + origins.path("local") +
                           "\": una concesión sin contenido local no sirve a ninguna página");
        }
        if (!origins.array("remote").empty()) {
            fail(file, "\"" + origins.path("remote") +
                           "\": este shell no concede órdenes a direcciones remotas");
        }
        origins.no_others();
    }

    std::set<std::string> allowed;
    for (const std::string& permission : m.texts("permissions")) {
        auto commands = shell::expand_permission(permission);
        if (!commands) {
            fail(file, "\"" + m.path("permissions") + "\": " + commands.error());
        }
        allowed.insert(commands->begin(), commands->end());
    }
    for (const std::string& denied : m.texts("denied")) {
        if (!shell::is_known_command(denied)) {
            fail(file, "\"" + m.path("denied") + "\": orden desconocida \"" + denied + "\"");
        }
        allowed.erase(denied);
    }
    if (!m.array("scopes").empty()) {
        fail(file, "\"" + m.path("scopes") + "\": este shell no admite ámbitos");
    }
    m.no_others();

    for (const shell::CommandGroup& group : shell::command_catalogue()) {
        for (const shell::CommandEntry& entry : group.commands) {
            const std::string id = std::string(group.name) + ":" + std::string(entry.name);
            if (allowed.contains(id)) {
                grant.commands.push_back(id);
            }
        }
    }
    return grant;
}

struct Config {
    std::string product_name, version_text, identifier;
    std::string authors, description, package_name;
    std::optional<std::string> csp;
    bool freeze_prototype = false, isolated = false, global_object = false, file_protocol = false;
    std::vector<std::pair<std::string, std::string>> headers;
    fs::path frontend;
    fs::path icon;
    std::vector<Grant> grants;
};

Config read_config(const fs::path& file) {
    const json root = read_json(file);
    Members m(file, root, "");
    Config config;
    config.product_name = m.text("product_name");
    if (config.product_name.empty()) {
        fail(file, "\"product_name\" está vacío");
    }
    config.version_text = m.text("version");
    if (auto version = shell::parse_semantic_version(config.version_text); !version) {
        fail(file, "\"version\": " + version.error());
    }
    config.identifier = m.text("identifier");
    if (!is_reverse_domain(config.identifier)) {
        fail(file,
             "\"identifier\" debe ser un dominio inverso en minúsculas (p. ej. "
             "com.ejemplo.app): \"" +
                 config.identifier + "\"");
    }
    {
        Members identity(file, m.object("identity"), "identity");
        config.authors = identity.text("authors");
        config.description = identity.text("description");
        config.package_name = identity.text("package_name");
        identity.no_others();
    }
    {
        Members build(file, m.object("build"), "build");
        const fs::path base = file.parent_path();
        config.frontend = base / build.text("frontend");
        if (!fs::is_directory(config.frontend)) {
            fail(file, "\"build.frontend\": la carpeta " + config.frontend.string() + " no existe");
        }
        if (build.optional_text("dev_server")) {
            fail(file,
                 "\"build.dev_server\": un servidor de desarrollo no se empaqueta; "
                 "debe ser null");
        }
        build.no_others();
    }
    if (!m.array("windows").empty()) {
        fail(file, "\"windows\": las ventanas se crean en código; la lista debe estar vacía");
    }
    {
        Members bundle(file, m.object("bundle"), "bundle");
        const auto icons = bundle.texts("icons");
        if (icons.size() != 1 || !icons[0].ends_with(".ico")) {
            fail(file, "\"bundle.icons\" debe nombrar exactamente un archivo .ico");
        }
        config.icon = file.parent_path() / icons[0];
        bundle.no_others();
    }
    if (!m.object("plugins").empty()) {
        fail(file, "\"plugins\": plugin desconocido \"" + m.object("plugins").begin().key() + "\"");
    }
    {
        Members security(file, m.object("security"), "security");
        config.csp = security.optional_text("content_security_policy");
        config.freeze_prototype = security.boolean("freeze_prototype");
        for (const auto& [name, value] : security.object("extra_headers").items()) {
            if (!value.is_string()) {
                fail(file, "\"security.extra_headers." + name + "\" debe ser un texto");
            }
            config.headers.emplace_back(name, value.get<std::string>());
        }
        const std::string messaging = security.text("messaging");
        if (messaging != "direct" && messaging != "isolated") {
            fail(file, "\"security.messaging\" debe ser \"direct\" o \"isolated\"");
        }
        config.isolated = messaging == "isolated";
        config.global_object = security.boolean("global_command_object");
        config.file_protocol = security.boolean("local_file_protocol");
        // Settings the shell does not carry out are refused here: a build that asked for them
        // would otherwise run without them and nobody would notice.
        if (config.freeze_prototype) {
            fail(file,
                 "\"security.freeze_prototype\": este shell no congela el prototipo de "
                 "los objetos de las páginas; debe ser false");
        }
        if (config.isolated) {
            fail(file,
                 "\"security.messaging\": este shell no tiene mensajería aislada; debe ser "
                 "\"direct\"");
        }
        if (config.global_object) {
            fail(file,
                 "\"security.global_command_object\": este shell no expone sus órdenes "
                 "en un objeto global; debe ser false");
        }
        if (config.file_protocol) {
            fail(file,
                 "\"security.local_file_protocol\": este shell no sirve archivos locales "
                 "a las páginas; debe ser false");
        }
        const json& inline_grants = security.array("grants");
        for (std::size_t i = 0; i < inline_grants.size(); ++i) {
            config.grants.push_back(
                read_grant(file, inline_grants[i], "security.grants[" + std::to_string(i) + "]"));
        }
        security.no_others();
    }
    m.no_others();
    return config;
}

struct PackedFile {
    std::string key;
    std::vector<std::uint8_t> compressed;
};

std::vector<PackedFile> pack_frontend(const fs::path& config_file, const fs::path& folder,
                                      std::vector<fs::path>& inputs) {
    std::vector<fs::path> files;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(folder, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (it->is_regular_file()) {
            files.push_back(it->path());
        }
    }
    if (ec) {
        fail(config_file,
             "no se puede recorrer la carpeta frontend " + folder.string() + ": " + ec.message());
    }
    std::sort(files.begin(), files.end());
    if (std::find(files.begin(), files.end(), folder / "index.html") == files.end()) {
        fail(config_file, "la carpeta frontend " + folder.string() + " no contiene index.html");
    }

    std::vector<PackedFile> packed;
    for (const fs::path& file : files) {
        inputs.push_back(file);
        const auto bytes = read_bytes(file, config_file);
        std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(bytes.size()) + 16);
        std::size_t out_size = out.size();
        if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT,
                                   bytes.size(), bytes.data(), &out_size, out.data())) {
            fail(file, "no se pudo comprimir");
        }
        out.resize(out_size);
        packed.push_back({"/" + fs::relative(file, folder).generic_string(), std::move(out)});
    }
    return packed;
}

// A C++ string literal. Octal escapes take at most three digits, so nothing that follows can
// extend them the way it could a hex escape.
std::string literal(std::string_view text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c >= 0x20 && c < 0x7f && c != '?') {
            out += static_cast<char>(c);
        } else {
            char escape[5];
            std::snprintf(escape, sizeof escape, "\\%03o", c);
            out += escape;
        }
    }
    return out + "\"";
}

std::string byte_array(const std::string& name, const std::vector<std::uint8_t>& bytes) {
    std::ostringstream out;
    out << "alignas(8) constexpr std::uint8_t " << name << "[] = {";
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        out << (i % 16 == 0 ? "\n    " : " ") << static_cast<unsigned>(bytes[i]) << ',';
    }
    out << "\n};\n";
    return out.str();
}

std::string texts_array(const std::string& name, const std::vector<std::string>& texts) {
    std::string out = "constexpr std::string_view " + name + "[] = {";
    for (const auto& text : texts) {
        out += literal(text) + ", ";
    }
    // An array may not be empty; the span below takes none of this placeholder.
    return out + (texts.empty() ? "\"\"" : "") + "};\n";
}

std::string generate(const Config& c, const std::vector<PackedFile>& files,
                     const std::vector<std::uint8_t>& icon) {
    std::ostringstream out;
    out << "// Generated by generate-config from the application's configuration, grants and\n"
           "// frontend folder. Do not edit: change those files and rebuild.\n\n"
           "#include \"config-tables.hpp\"\n\n"
           "namespace quillora::tables {\nnamespace {\n\n";

    for (std::size_t i = 0; i < files.size(); ++i) {
        out << byte_array("FILE_" + std::to_string(i), files[i].compressed);
    }
    out << byte_array("ICON", icon);

    std::vector<std::string> grant_lines;
    for (std::size_t g = 0; g < c.grants.size(); ++g) {
        const std::string n = std::to_string(g);
        out << texts_array("GRANT_" + n + "_WINDOWS", c.grants[g].windows);
        out << texts_array("GRANT_" + n + "_WEBVIEWS", c.grants[g].webviews);
        const std::string windows = "std::span(GRANT_" + n + "_WINDOWS, " +
                                    std::to_string(c.grants[g].windows.size()) + ")";
        const std::string webviews = "std::span(GRANT_" + n + "_WEBVIEWS, " +
                                     std::to_string(c.grants[g].webviews.size()) + ")";
        for (const auto& command : c.grants[g].commands) {
            grant_lines.push_back("    {" + literal(command) + ", " + windows + ", " + webviews +
                                  ", true},\n");
        }
    }
    out << "\nconstexpr GrantedCommand GRANTED[] = {\n";
    for (const auto& line : grant_lines) {
        out << line;
    }
    if (grant_lines.empty()) {
        out << "    {},\n";
    }
    out << "};\n\nconstexpr PackedFile FILES[] = {\n";
    for (std::size_t i = 0; i < files.size(); ++i) {
        out << "    {" << literal(files[i].key) << ", FILE_" << i << "},\n";
    }
    out << "};\n\nconstexpr Header HEADERS[] = {\n";
    for (const auto& [name, value] : c.headers) {
        out << "    {" << literal(name) << ", " << literal(value) << "},\n";
    }
    if (c.headers.empty()) {
        out << "    {},\n";
    }
    out << "};\n\n}  // namespace\n\n";

    const auto flag = [](bool b) { return b ? "true" : "false"; };
    out << "const std::string_view PRODUCT_NAME = " << literal(c.product_name) << ";\n"
        << "const std::string_view VERSION_TEXT = " << literal(c.version_text) << ";\n"
        << "const std::string_view IDENTIFIER = " << literal(c.identifier) << ";\n"
        << "const std::string_view AUTHORS = " << literal(c.authors) << ";\n"
        << "const std::string_view DESCRIPTION = " << literal(c.description) << ";\n"
        << "const std::string_view PACKAGE_NAME = " << literal(c.package_name) << ";\n\n"
        << "const std::optional<std::string_view> CONTENT_SECURITY_POLICY = "
        << (c.csp ? literal(*c.csp) : "std::nullopt") << ";\n"
        << "const bool FREEZE_PROTOTYPE = " << flag(c.freeze_prototype) << ";\n"
        << "const bool ISOLATED_MESSAGING = " << flag(c.isolated) << ";\n"
        << "const bool GLOBAL_COMMAND_OBJECT = " << flag(c.global_object) << ";\n"
        << "const bool LOCAL_FILE_PROTOCOL = " << flag(c.file_protocol) << ";\n"
        << "const std::span<const Header> EXTRA_HEADERS(HEADERS, " << c.headers.size() << ");\n\n"
        << "const std::span<const GrantedCommand> GRANTED_COMMANDS(GRANTED, " << grant_lines.size()
        << ");\n"
        << "const std::span<const PackedFile> PACKED_FILES(FILES);\n"
        << "const std::span<const std::uint8_t> ICON_ICO(ICON);\n\n"
        << "}  // namespace quillora::tables\n";
    return out.str();
}

// Writes only when the content changed, so an unchanged configuration rebuilds nothing.
void write_if_changed(const fs::path& file, const std::string& content) {
    {
        std::ifstream in(file, std::ios::binary);
        if (in && std::string(std::istreambuf_iterator<char>(in), {}) == content) {
            return;
        }
    }
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << content;
    if (!out.flush()) {
        fail(file, "no se puede escribir");
    }
}

std::string depfile_path(const fs::path& path) {
    std::string out;
    for (char c : path.string()) {
        if (c == ' ' || c == '#') {
            out += '\\';
        } else if (c == '$') {
            out += '$';
        }
        out += c;
    }
    return out;
}

int run(int argc, char** argv) {
    fs::path config_file, output, depfile;
    std::vector<fs::path> grant_files;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (i + 1 >= argc) {
            std::fprintf(stderr, "generate-config: falta el valor de %s\n", arg.c_str());
            return 2;
        }
        const fs::path value = argv[++i];
        if (arg == "--config") {
            config_file = value;
        } else if (arg == "--grant") {
            grant_files.push_back(value);
        } else if (arg == "--output") {
            output = value;
        } else if (arg == "--depfile") {
            depfile = value;
        } else {
            std::fprintf(stderr, "generate-config: opción desconocida %s\n", arg.c_str());
            return 2;
        }
    }
    if (config_file.empty() || output.empty()) {
        std::fprintf(stderr,
                     "uso: generate-config --config app.json [--grant grant.json]... "
                     "--output tables.cpp [--depfile tables.d]\n");
        return 2;
    }

    Config config = read_config(config_file);
    for (const fs::path& file : grant_files) {
        config.grants.push_back(read_grant(file, read_json(file), ""));
    }
    std::vector<fs::path> inputs = {config_file};
    inputs.insert(inputs.end(), grant_files.begin(), grant_files.end());
    const auto files = pack_frontend(config_file, config.frontend, inputs);
    const auto icon = read_bytes(config.icon, config_file);
    if (auto images = shell::read_ico(icon); !images) {
        fail(config.icon, images.error());
    }
    inputs.push_back(config.icon);

    write_if_changed(output, generate(config, files, icon));
    if (!depfile.empty()) {
        std::string deps = depfile_path(output) + ":";
        for (const fs::path& input : inputs) {
            deps += " \\\n  " + depfile_path(fs::absolute(input));
        }
        write_if_changed(depfile, deps + "\n");
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        return run(argc, argv);
    } catch (const Failure& failure) {
        std::fprintf(stderr, "%s: error: %s\n", failure.file.string().c_str(),
                     failure.problem.c_str());
        return 1;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "generate-config: error: %s\n", e.what());
        return 1;
    }
}
