// Files kept whole: a small file read in one piece, a file replaced so that no reader and no
// crash ever sees part of it, a new file made only where no name is taken.

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include <os/os.hpp>

#include "test-support.hpp"

namespace {

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::TempDir;

void write_file(const fs::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

// What a reader that opened the file earlier still sees through its descriptor.
std::string read_through(int fd) {
    std::string content;
    char buffer[256];
    ssize_t got;
    while ((got = ::pread(fd, buffer, sizeof buffer, static_cast<off_t>(content.size()))) > 0) {
        content.append(buffer, static_cast<std::size_t>(got));
    }
    return content;
}

// The soft write limit lowered for one call, as a full disk would stop the write; the signal a
// write past the limit raises is ignored so that write() reports EFBIG instead.
template <typename F>
auto with_write_limit(rlim_t bytes, F call) {
    rlimit before{};
    EXPECT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
    struct sigaction ignore {
    }, previous{};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGXFSZ, &ignore, &previous);
    rlimit limited = before;
    limited.rlim_cur = bytes;
    EXPECT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
    auto result = call();
    ::setrlimit(RLIMIT_FSIZE, &before);
    ::sigaction(SIGXFSZ, &previous, nullptr);
    return result;
}

TEST(ReplaceFile, ANewFileTakesTheNameAndAReaderOfTheOldOneSeesItWhole) {
    TempDir dir;
    const fs::path file = dir.path() / "preferencias.json";
    const std::string old_bytes = "{\"zoom\": 1.5, \"impresora\": \"Caja\"}\n";
    write_file(file, old_bytes);
    const int reader = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(reader, 0);

    const std::string new_bytes = "{\"impresion_directa\": true}\n";
    ASSERT_TRUE(os::replace_file(file, new_bytes));

    EXPECT_EQ(read_file(file), new_bytes);
    // Written over in place, the reader would see the new bytes, or the old ones cut short.
    EXPECT_EQ(read_through(reader), old_bytes);
    ::close(reader);
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"preferencias.json"});

    // A name not there yet is made the same way.
    ASSERT_TRUE(os::replace_file(dir.path() / "nuevo.json", "{}"));
    EXPECT_EQ(read_file(dir.path() / "nuevo.json"), "{}");
}

TEST(ReplaceFile, AFailureLeavesTheOldFileWholeAndNoTemporaryFile) {
    const std::string old_bytes(3000, 'v');
    const std::string temporary = "preferencias.json." + std::to_string(::getpid()) + ".tmp";
    struct Case {
        const char* what;
        std::function<void(const fs::path& folder)> arrange;
        std::function<std::expected<void, std::string>(const fs::path& file)> replace;
        const char* error;              // errno's number as the kernel's errno.h gives it
        std::vector<std::string> left;  // the folder's names afterwards
    };
    const std::string new_bytes(8000, 'n');
    const std::vector<Case> cases = {
        {"disk full partway through the bytes",
         [](const fs::path&) {},
         [&](const fs::path& file) {
             return with_write_limit(4096, [&] { return os::replace_file(file, new_bytes); });
         },
         "(os error 27)",
         {"preferencias.json"}},
        {"a folder holding the temporary name",
         [&](const fs::path& folder) { fs::create_directory(folder / temporary); },
         [&](const fs::path& file) { return os::replace_file(file, new_bytes); },
         "(os error 17)",
         {"preferencias.json", temporary}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const fs::path file = dir.path() / "preferencias.json";
        write_file(file, old_bytes);
        c.arrange(dir.path());

        const auto result = c.replace(file);
        ASSERT_FALSE(result);
        EXPECT_NE(result.error().find(c.error), std::string::npos) << result.error();
        const std::string now = read_file(file);
        EXPECT_TRUE(now == old_bytes) << "the old file was changed: " << now.size() << " bytes, "
                                      << std::count(now.begin(), now.end(), 'n') << " of them new";
        EXPECT_EQ(names_in(dir.path()), c.left);
    }
}

TEST(ReplaceFile, AFolderInTheFilesPlaceOrNoFolderAtAllIsAnError) {
    TempDir dir;
    fs::create_directory(dir.path() / "ocupado");
    fs::create_directory(dir.path() / "ocupado" / "dentro");
    const auto over_folder = os::replace_file(dir.path() / "ocupado", "{}");
    ASSERT_FALSE(over_folder);
    EXPECT_NE(over_folder.error().find("(os error 21)"), std::string::npos) << over_folder.error();
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"ocupado"});

    const auto no_folder = os::replace_file(dir.path() / "falta" / "preferencias.json", "{}");
    ASSERT_FALSE(no_folder);
    EXPECT_NE(no_folder.error().find("(os error 2)"), std::string::npos) << no_folder.error();
}

TEST(ReadWholeFile, GivesTheContentNothingForNoFileOrTheFault) {
    TempDir dir;
    const fs::path folder = dir.path();
    write_file(folder / "vacío", "");
    write_file(folder / "justo", std::string(64, 'a'));
    write_file(folder / "grande", std::string(65, 'a'));
    fs::create_directory(folder / "carpeta");
    ASSERT_EQ(::mkfifo((folder / "tubería").c_str(), 0600), 0);
    fs::create_symlink(folder / "no-existe", folder / "enlace-roto");

    struct Case {
        const char* name;
        std::optional<std::string> content;  // when read
        const char* error;                   // else a part of the failure's text
    };
    const std::vector<Case> cases = {
        {"vacío", "", nullptr},
        {"justo", std::string(64, 'a'), nullptr},
        {"no-existe", std::nullopt, nullptr},
        {"no-existe/dentro", std::nullopt, nullptr},
        {"enlace-roto", std::nullopt, nullptr},
        {"grande", std::nullopt, "ocupa más de 64 bytes"},
        {"carpeta", std::nullopt, "(os error 21)"},
        // A pipe would block the reader for as long as nobody writes into it.
        {"tubería", std::nullopt, "(os error 22)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto read = os::read_whole_file(folder / c.name, 64);
        if (c.error != nullptr) {
            ASSERT_FALSE(read);
            EXPECT_NE(read.error().find(c.error), std::string::npos) << read.error();
        } else {
            ASSERT_TRUE(read) << read.error();
            EXPECT_EQ(*read, c.content);
        }
    }
}

TEST(CreateNew, MakesAnEmptyFileOnlyWhereNoNameIsTaken) {
    TempDir dir;
    const fs::path folder = dir.path();
    write_file(folder / "tique.pdf", "datos");
    fs::create_directory(folder / "carpeta");
    fs::create_symlink(folder / "destino", folder / "enlace-roto");

    const auto made = os::create_new(folder / "nuevo.pdf");
    ASSERT_TRUE(made) << made.error();
    EXPECT_TRUE(*made);
    EXPECT_TRUE(fs::is_regular_file(folder / "nuevo.pdf"));
    EXPECT_EQ(fs::file_size(folder / "nuevo.pdf"), 0u);

    for (const char* taken : {"nuevo.pdf", "tique.pdf", "carpeta", "enlace-roto"}) {
        SCOPED_TRACE(taken);
        const auto again = os::create_new(folder / taken);
        ASSERT_TRUE(again) << again.error();
        EXPECT_FALSE(*again);
    }
    EXPECT_EQ(read_file(folder / "tique.pdf"), "datos");
    // Following the dangling link would have made a file where it points.
    EXPECT_FALSE(fs::exists(folder / "destino"));

    const auto no_folder = os::create_new(folder / "falta" / "x.pdf");
    ASSERT_FALSE(no_folder);
    EXPECT_NE(no_folder.error().find("(os error 2)"), std::string::npos) << no_folder.error();
}

}  // namespace
