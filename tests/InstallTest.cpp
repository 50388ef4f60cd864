// The build installed into a prefix of the test's own, used as another program's developer and a
// user would: a C program built against the library with pkg-config and with CMake, the desktop's
// files through their validators, the man pages through man, and the shell completion in bash.

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/BashCompletion.h"
#include "support/InstalledPrefix.h"
#include "support/RunProgram.h"
#include "support/ScratchBackplane.h"
#include "vlxsim/vlxsim.h"

namespace fs = std::filesystem;

namespace {

// Installs the build once for the whole suite, then lets each test inspect the result from
// outside, mostly through shell commands whose exit status, output and errors it checks. The
// fixture holds the shared state: a scratch folder, the prefix inside it and the outcome of the
// install, which is tested again before every test body. Tests put what they build beside the
// prefix, not in it, so they can run in any order. Expected values come from the build's macros,
// from tables, or from the installed program and library themselves.
const char kAppId[] = "org.quillmere.Quillmere";

class InstallTest : public InstalledPrefixTest<InstallTest> {
  public:
    static constexpr char kScratchName[] = "quillmere-install";

  protected:
    static fs::path Installed(const std::string& path) { return Prefix() / path; }

    // The commands `vlxsim --help` lists, as the installed program prints them.
    static std::vector<std::string> VlxsimCommands() {
        std::vector<std::string> commands;
        for (const std::string& line : Lines(Execute({Installed("bin/vlxsim"), "--help"}).out)) {
            if (line.size() > 2 && line.compare(0, 2, "  ") == 0 &&
                std::islower(static_cast<unsigned char>(line[2]))) {
                commands.push_back(line.substr(2, line.find(' ', 2) - 2));
            }
        }
        return commands;
    }

    // What the installed completion offers for a command line typed so far.
    static std::set<std::string> Completions(const std::string& typed) {
        return ::Completions(Installed("share/bash-completion/completions/vlxsim"), typed,
                             s_scratch, Installed("bin"));
    }
};

// The flags a program needs to load a library built with sanitizers.
Words SanitizerFlags() {
    const std::string sanitize = QUILLMERE_SANITIZE;
    return sanitize.empty() ? Words{} : Words{"-fsanitize=" + sanitize};
}

// What pkg-config prints for the library, as the words the shell would split it into.
Words PkgConfig(const Words& what, const RunOptions& options) {
    return WordsOf(Execute(Words{"pkg-config"} + what + Words{"vlxsdk"}, options).out);
}

// A C program (the sources and flags in `what`) built against the prefix's library with
// pkg-config, with the run path vlxsdk.pc gives.
ProgramRun BuildWithRunPath(const fs::path& libraries, const Words& what, const fs::path& program) {
    const RunOptions pkgConfig = RunOptions().Set("PKG_CONFIG_LIBDIR", libraries / "pkgconfig");
    return Execute(Words{C_COMPILER, "-Wall", "-Wextra", "-Werror"} + SanitizerFlags() + what +
                       PkgConfig({"--cflags", "--libs"}, pkgConfig) +
                       PkgConfig({"--variable=rpath"}, pkgConfig) + Words{"-o", program},
                   pkgConfig);
}

// The steps one after another, up to the first that fails: that one's run, or the last's.
ProgramRun InTurn(const std::vector<std::pair<Words, RunOptions>>& steps) {
    ProgramRun run{0, "", ""};
    for (const auto& [argv, options] : steps) {
        run = Execute(argv, options);
        if (run.status != 0) {
            break;
        }
    }
    return run;
}

TEST_F(InstallTest, ACProgramBuildsAgainstThePrefixAndRuns) {
    const fs::path source = CONSUMER_DIR;
    const fs::path libraries = Installed(INSTALL_LIBDIR);
    const Words strictC =
        Words{"-std=c11", "-Wall", "-Wextra", "-Werror", "-pedantic"} + SanitizerFlags();
    std::string strictCLine;
    for (const std::string& flag : strictC) {
        strictCLine += (strictCLine.empty() ? "" : " ") + flag;
    }
    const RunOptions pkgConfig = RunOptions().Set("PKG_CONFIG_LIBDIR", libraries / "pkgconfig");
    const fs::path cmakeBuild = s_scratch / "cmake-consumer";
    const struct {
        const char* how;
        std::vector<std::pair<Words, RunOptions>> build;
        Words run;  // what starts the program once built
        RunOptions runOptions;
    } cases[] = {
        // pkg-config gives no run path, as for any library outside the loader's own path.
        {"pkg-config",
         {{Words{C_COMPILER} + strictC + Words{source / "consumer.c"} +
               PkgConfig({"--cflags", "--libs"}, pkgConfig) +
               Words{"-o", s_scratch / "pkg-config-consumer"},
           pkgConfig}},
         {s_scratch / "pkg-config-consumer"},
         RunOptions().Set("LD_LIBRARY_PATH", libraries)},
        {"CMake",
         {{{CMAKE_COMMAND, "-S", source, "-B", cmakeBuild,
            "-DCMAKE_PREFIX_PATH=" + Prefix().string(), "-DCMAKE_C_COMPILER=" C_COMPILER,
            "-DCMAKE_C_FLAGS=" + strictCLine},
           {}},
          {{CMAKE_COMMAND, "--build", cmakeBuild}, {}}},
         {cmakeBuild / "consumer"},
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.how);
        const ProgramRun build = InTurn(c.build);
        ASSERT_EQ(build.status, 0) << build.out << build.err;
        const ProgramRun run = Execute(c.run, c.runOptions);
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_NE(run.out.find("outputs 0xa5"), std::string::npos) << run.out;
    }
}

// The pkg-config file finds its prefix from where it lies: a prefix installed, then moved,
// still builds a program, which includes the library's header both as the controller's SDK has
// it and as the installed folders do, and which the file's run path lets start without
// LD_LIBRARY_PATH, with the moved prefix's library.
TEST_F(InstallTest, APrefixMovedElsewhereStillBuildsWithPkgConfigAndEitherInclude) {
    const fs::path first = s_scratch / "first-place", moved = s_scratch / "moved-place";
    const ProgramRun install = InTurn(
        {{{CMAKE_COMMAND, "--install", BUILD_DIR, "--prefix", first, "--component", "development"},
          {}},
         {{CMAKE_COMMAND, "--install", BUILD_DIR, "--prefix", first, "--component", "library"},
          {}}});
    ASSERT_EQ(install.status, 0) << install.out << install.err;
    fs::rename(first, moved);
    ASSERT_FALSE(fs::exists(first));
    const fs::path source = s_scratch / "both-includes.c";
    std::ofstream(source) << "#include <vlxsdk.h>\n"
                             "#include <vlxsdk/vlxsdk.h>\n"
                             "#include <stdio.h>\n"
                             "int main(void) {\n"
                             "    const int32_t port = uart_Open(\"\");\n"
                             "    printf(\"port %s\\n\", port != 0 ? \"open\" : \"refused\");\n"
                             "    return port != 0 && uart_Close(port) ? 0 : 1;\n"
                             "}\n";
    const fs::path libraries = moved / INSTALL_LIBDIR;
    const RunOptions movedPkgConfig = RunOptions()
                                          .Set("PKG_CONFIG_PATH", libraries / "pkgconfig")
                                          .Set("PKG_CONFIG_LIBDIR", "/nonexistent");
    const ProgramRun build = Execute(
        Words{C_COMPILER, "-std=c11", "-Wall", "-Wextra", "-Werror"} + SanitizerFlags() +
        Words{source} + PkgConfig({"--cflags", "--libs"}, movedPkgConfig) +
        PkgConfig({"--variable=rpath"}, movedPkgConfig) + Words{"-o", s_scratch / "both-includes"});
    ASSERT_EQ(build.status, 0) << build.out << build.err;
    const ProgramRun flags = Execute({"pkg-config", "--cflags", "vlxsdk"},
                                     RunOptions().Set("PKG_CONFIG_PATH", libraries / "pkgconfig"));
    EXPECT_NE(flags.out.find(moved.string()), std::string::npos) << flags.out;
    const ProgramRun loaded =
        Execute({"ldd", s_scratch / "both-includes"}, RunOptions().Unset("LD_LIBRARY_PATH"));
    EXPECT_NE(loaded.out.find("libvlxsdk.so.1 => " + moved.string() + "/"), std::string::npos)
        << loaded.out;
    const ProgramRun run =
        Execute({s_scratch / "both-includes"}, RunOptions().Unset("LD_LIBRARY_PATH"));
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "port open\n");
}

TEST_F(InstallTest, TheInstalledLibraryHasItsSoname) {
    const ProgramRun dynamic =
        Execute({"readelf", "-d", Installed(INSTALL_LIBDIR "/libvlxsdk.so.1")});
    ASSERT_EQ(dynamic.status, 0) << dynamic.err;
    EXPECT_NE(dynamic.out.find("Library soname: [libvlxsdk.so.1]"), std::string::npos)
        << dynamic.out;
}

TEST_F(InstallTest, TheDesktopsFilesAndManPagesPassTheirCheckers) {
    const Words kManChecker = {"man", "--warnings", "-E", "UTF-8", "-l", "-Tutf8", "-Z"};
    const struct {
        Words checker;
        std::string file;
        bool silentWhenClean;  // prints nothing at all for a file without faults
    } cases[] = {
        {{"desktop-file-validate"}, std::string("share/applications/") + kAppId + ".desktop", true},
        {{"appstreamcli", "validate", "--no-net"},
         std::string("share/metainfo/") + kAppId + ".metainfo.xml",
         false},  // its status counts warnings too
        {kManChecker, "share/man/man1/quillmere.1.gz", false},
        {kManChecker, "share/man/man1/vlxsim.1.gz", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        ASSERT_TRUE(fs::is_regular_file(Installed(c.file)));
        const ProgramRun run = Execute(c.checker + Words{Installed(c.file)});
        EXPECT_EQ(run.status, 0) << run.out << run.err;
        EXPECT_EQ(run.err, "");
        if (c.silentWhenClean) {
            EXPECT_EQ(run.out, "");
        }
    }
}

// What software centres show: this release, and a screenshot that is one of the docs' own
// pictures; and the window's class named in the desktop entry, which DesktopTest checks against
// the real window.
TEST_F(InstallTest, TheMetainfoNamesThisReleaseAndAScreenshotFromTheDocs) {
    const std::string metainfo =
        ReadWholeFile(Installed(std::string("share/metainfo/") + kAppId + ".metainfo.xml"));
    EXPECT_NE(metainfo.find("<release version=\"" PROJECT_VERSION_TEXT "\" date=\""),
              std::string::npos)
        << metainfo;
    const std::size_t image = metainfo.find("<image>");
    ASSERT_NE(image, std::string::npos) << metainfo;
    EXPECT_NE(metainfo.find("<screenshot type=\"default\">"), std::string::npos);
    // The 7 is the length of "<image>". With the tag at 100 and its end tag at 150, this takes 43
    // characters from 107. Blanks inside the element would stay in the text and fail the next
    // check.
    const std::string url = metainfo.substr(image + 7, metainfo.find("</image>") - image - 7);
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(url.rfind("https://", 0), 0u) << url;
    // Only the last part of the address counts: one ending in "/a/shot.png" needs docs/shot.png.
    // Nothing is fetched.
    EXPECT_TRUE(fs::is_regular_file(fs::path(SOURCE_DIR) / "docs" / fs::path(url).filename()))
        << url;
    const std::string entry =
        ReadWholeFile(Installed(std::string("share/applications/") + kAppId + ".desktop"));
    // The newlines on both sides make this match a whole line, not part of a longer value.
    EXPECT_NE(entry.find("\nStartupWMClass=quillmere\n"), std::string::npos) << entry;
}

TEST_F(InstallTest, TheIconIsInTheThemeAtEachOfItsSizes) {
    for (const int size : {16, 32, 48, 64, 128, 256}) {
        const std::string name = std::to_string(size) + "x" + std::to_string(size);
        SCOPED_TRACE(name);
        const std::string png =
            ReadWholeFile(Installed("share/icons/hicolor/" + name + "/apps/" + kAppId + ".png"));
        // The header fields read below end at byte 24: signature 8, chunk length 4, chunk type 4,
        // width 4, height 4. A missing or cut file has to stop here, before it is indexed.
        ASSERT_GE(png.size(), 24u);
        ASSERT_EQ(png.substr(0, 8), "\x89PNG\r\n\x1a\n");
        ASSERT_EQ(png.substr(12, 4), "IHDR");
        // Bytes 00 00 01 00 give 256. Going through uint8_t stops a negative char from spreading
        // its sign bits, and widening before the shift keeps the top byte out of a signed int's
        // sign bit.
        auto bigEndian = [&](std::size_t at) {
            return uint32_t(uint8_t(png[at])) << 24 | uint32_t(uint8_t(png[at + 1])) << 16 |
                   uint32_t(uint8_t(png[at + 2])) << 8 | uint32_t(uint8_t(png[at + 3]));
        };
        EXPECT_EQ(bigEndian(16), uint32_t(size));
        EXPECT_EQ(bigEndian(20), uint32_t(size));
    }
    const std::string entry =
        ReadWholeFile(Installed(std::string("share/applications/") + kAppId + ".desktop"));
    EXPECT_NE(entry.find(std::string("\nIcon=") + kAppId + "\n"), std::string::npos);
}

TEST_F(InstallTest, TheManPageDocumentsEveryCommandTheHelpLists) {
    const ProgramRun page =
        Execute({"man", "-E", "UTF-8", "-l", Installed("share/man/man1/vlxsim.1.gz")},
                RunOptions().Set("MANWIDTH", "200"));
    ASSERT_EQ(page.status, 0) << page.err;
    const std::vector<std::string> commands = VlxsimCommands();
    ASSERT_GE(commands.size(), 7u);
    // Each command's heading takes the arguments its usage gives (status and serve group their
    // options otherwise: their items list them).
    std::set<std::string> headings;
    for (const std::string& line : Lines(page.out)) {
        if (line.size() > 7 && line.compare(0, 7, "       ") == 0 && line[7] != ' ') {
            headings.insert(line.substr(7, line.find("  ", 7) - 7));
        }
    }
    for (const std::string& command : commands) {
        EXPECT_NE(page.out.find("vlxsim " + command), std::string::npos) << command;
        const std::string usage =
            Lines(Execute({Installed("bin/vlxsim"), command, "--help"}).out)[0];
        ASSERT_EQ(usage.rfind("usage: vlxsim ", 0), 0u) << usage;
        if (command != "status" && command != "serve") {
            EXPECT_EQ(headings.count(usage.substr(14)), 1u) << usage;
        }
    }
    // serve's -v has an item of its own, not the tail of --metrics's.
    EXPECT_NE(page.out.find("\n              -v, -vv\n"), std::string::npos);
}

// Each of the library's twelve operations, by the installed library's own names, has its page in
// section 3 (vlxsdk(3) besides): one that man opens without a warning, whose NAME line the
// whatis index is made from names it, and that shows its declaration as vlxsdk.h has it.
TEST_F(InstallTest, EveryOperationHasAPageInSectionThree) {
    void* library = dlopen(Installed(INSTALL_LIBDIR "/libvlxsdk.so.1").c_str(), RTLD_NOW);
    ASSERT_NE(library, nullptr) << dlerror();
    auto opName = reinterpret_cast<const char* (*)(int32_t)>(dlsym(library, "vlxsim_OpName"));
    ASSERT_NE(opName, nullptr);
    std::vector<std::string> names = {"vlxsdk"};
    for (int op = 0; op < VLXSIM_OP_COUNT; ++op) {
        names.push_back(opName(op));
    }
    dlclose(library);
    ASSERT_EQ(names.size(), 13u);
    const std::string header = ReadWholeFile(Installed("include/vlxsdk/vlxsdk.h"));
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        const fs::path page = Installed("share/man/man3/" + name + ".3.gz");
        ASSERT_TRUE(fs::exists(page));
        const ProgramRun lint =
            Execute({"man", "--warnings", "-E", "UTF-8", "-l", "-Tutf8", "-Z", page});
        EXPECT_EQ(lint.status, 0) << lint.err;
        EXPECT_EQ(lint.err, "");
        const ProgramRun whatis = Execute({"lexgrog", page});
        EXPECT_EQ(whatis.status, 0) << whatis.out << whatis.err;
        EXPECT_NE(whatis.out.find(": \"" + name + " - "), std::string::npos) << whatis.out;
        const ProgramRun shown =
            Execute({"man", "-E", "UTF-8", "-l", page}, RunOptions().Set("MANWIDTH", "200"));
        ASSERT_EQ(shown.status, 0) << shown.err;
        if (name != "vlxsdk") {
            // Its result's type and its name, as the header declares them.
            std::string declared;
            for (const std::string& line : Lines(header)) {
                const std::size_t at = line.find(" " + name + "(");
                if (line.rfind("VLXSDK_API ", 0) == 0 && at != std::string::npos) {
                    declared = line.substr(11, at - 11) + " " + name + "(";
                }
            }
            ASSERT_FALSE(declared.empty());
            EXPECT_NE(shown.out.find(declared), std::string::npos) << declared << shown.out;
        }
    }
}

// vlxsdk(3)'s example is a whole program: built against the prefix with nothing but vlxsdk.h
// (the status bits by its names) and vlxsdk.pc's run path, it runs without LD_LIBRARY_PATH, its
// watchdog runs out once refreshing stops, and its callback sees the timeout bit.
TEST_F(InstallTest, TheLibrarysPageExampleBuildsAndRuns) {
    const ProgramRun page = Execute({"gzip", "-dc", Installed("share/man/man3/vlxsdk.3.gz")});
    ASSERT_EQ(page.status, 0) << page.err;
    const std::size_t begin = page.out.find(".EX\n"), end = page.out.find(".EE\n");
    ASSERT_NE(begin, std::string::npos);
    ASSERT_LT(begin, end);
    std::string program = page.out.substr(begin + 4, end - begin - 4);
    for (std::size_t at = 0; (at = program.find("\\e", at)) != std::string::npos; ++at) {
        program.replace(at, 2, "\\");
    }
    ASSERT_EQ(program.find("vlxsim"), std::string::npos) << "the controller's SDK only";
    const fs::path source = s_scratch / "page-example.c";
    std::ofstream(source) << program;
    const fs::path libraries = Installed(INSTALL_LIBDIR);
    const ProgramRun build = BuildWithRunPath(libraries, {source}, s_scratch / "page-example");
    ASSERT_EQ(build.status, 0) << program << build.out << build.err;
    const ProgramRun run =
        Execute({s_scratch / "page-example"}, RunOptions().Unset("LD_LIBRARY_PATH"));
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "slot 0 ran out\n");
}

// What the pages say each call returns and does holds for the installed library
// (consumer/page_claims.c prints each claim that does not).
TEST_F(InstallTest, ThePagesClaimsHoldForTheInstalledLibrary) {
    const fs::path libraries = Installed(INSTALL_LIBDIR);
    const ProgramRun build =
        BuildWithRunPath(libraries, {fs::path(CONSUMER_DIR) / "page_claims.c", "-pthread"},
                         s_scratch / "page-claims");
    ASSERT_EQ(build.status, 0) << build.out << build.err;
    const ProgramRun run =
        Execute({s_scratch / "page-claims"}, RunOptions().Unset("LD_LIBRARY_PATH"));
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    const std::vector<std::string> lines = Lines(run.out);
    ASSERT_EQ(lines.size(), 1u) << run.out;
    EXPECT_GE(std::atoi(lines[0].c_str()), 50) << run.out;
    EXPECT_NE(lines[0].find(" claims held"), std::string::npos) << run.out;
}

TEST_F(InstallTest, BashCompletesCommandsSlotsOperationsAndOptions) {
    const std::set<std::string> slots = {"0", "1", "2", "3", "4", "5", "6", "7"};
    std::set<std::string> slotsOrAll = slots;
    slotsOrAll.insert({"all", "--help"});
    // A trailing space in the typed text asks for the next word; without it, the last word is
    // completed. Short options count as their long forms: after "-n -o SLOT", neither --noheadings
    // nor --output is offered again.
    const struct {
        const char* typed;
        std::set<std::string> offered;
    } cases[] = {
        {"vlxsim he", {"heal"}},
        {"vlxsim heal ", slotsOrAll},
        {"vlxsim heal 3 ", {}},
        {"vlxsim status --", {"--json", "--wide", "--noheadings", "--raw", "--output", "--help"}},
        {"vlxsim fail 2 Refresh", {"RefreshModuleWDT"}},
        {"vlxsim serve --read", {"--read-only"}},
        {"vlxsim serve --max-clients ", {}},
        // Only what the command takes there: no connection's operation after a slot, no
        // option twice, nothing beside --json, no --help after an option.
        {"vlxsim fail 2 uart", {}},
        {"vlxsim fail all uart", {"uart_Open", "uart_Close"}},
        {"vlxsim status --json ", {}},
        {"vlxsim status --wide --", {"--noheadings", "--raw", "--output"}},
        {"vlxsim status -n -o SLOT --", {"--wide", "--raw"}},
        {"vlxsim status -o SLOT,OU", {"SLOT,OUTPUTS"}},
        {"vlxsim watch --wide --", {"--output", "--interval"}},
        {"vlxsim watch --interval ", {}},
        {"vlxsim serve --read-only --read", {}},
        {"vlxsim serve -vv --read-only -",
         {"--listen", "--allow-remote", "--max-clients", "--idle-timeout", "--metrics"}},
        {"vlxsim reset ", {"--help"}},
        {"vlxsim reset --help ", {}},
    };
    for (const auto& c : cases) {
        // The sets must be equal, so an offer too many fails just as a missing one does.
        EXPECT_EQ(Completions(c.typed), c.offered) << c.typed;
    }
}

// The completion offers each command's options from the program's own table; each one offered
// is one the command takes: given it, and an option of no command after it (twice, in case the
// first is taken as its value), the command refuses the stranger, never the option offered.
TEST_F(InstallTest, EveryOptionTheCompletionOffersIsOneTheCommandTakes) {
    int offered = 0;
    for (const std::string& command : VlxsimCommands()) {
        for (const std::string& option : Completions("vlxsim " + command + " -")) {
            if (option == "--help") {
                continue;
            }
            ++offered;
            const ProgramRun run =
                Execute({Installed("bin/vlxsim"), command, option, "--no-such", "--no-such"},
                        RunOptions().Within(std::chrono::seconds(10)));
            SCOPED_TRACE(command + " " + option + ": " + run.err);
            EXPECT_EQ(run.status, 2);
            EXPECT_EQ(run.out, "");
            EXPECT_EQ(run.err.find("no option \"" + option), std::string::npos);
        }
    }
    EXPECT_GE(offered, 20);  // status's, watch's, serve's, record's, export's, metrics', run's
}

TEST_F(InstallTest, BashOffersEveryCommandAndEveryOperationOfASlot) {
    const std::set<std::string> commands = Completions("vlxsim ");
    for (const std::string& command : VlxsimCommands()) {
        EXPECT_EQ(commands.count(command), 1u) << command;
    }
    // The operations by the installed library's own names (it uses the backplane set above).
    void* library = dlopen(Installed(INSTALL_LIBDIR "/libvlxsdk.so.1").c_str(), RTLD_NOW);
    ASSERT_NE(library, nullptr) << dlerror();
    auto opName = reinterpret_cast<const char* (*)(int32_t)>(dlsym(library, "vlxsim_OpName"));
    ASSERT_NE(opName, nullptr);
    const std::set<std::string> operations = Completions("vlxsim fail 0 ");
    for (int op = 0; op < VLXSIM_OP_COUNT; ++op) {
        const std::string name = opName(op);
        // The completion offers names without "vlx_": vlx_RefreshModuleWDT is looked up as
        // RefreshModuleWDT. Names with another prefix, such as uart_Open, are passed over, as they
        // are not offered after a single slot.
        if (name.rfind("vlx_", 0) == 0) {
            EXPECT_EQ(operations.count(name.substr(4)), 1u) << name;
        }
    }
    // Must come after the last call through opName, whose code goes when the library is unloaded.
    dlclose(library);
}

}  // namespace
