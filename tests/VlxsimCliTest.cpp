// The vlxsim command against a backplane file of the test's own, its effects seen through
// the library's own calls in this process.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "support/RunProgram.h"
#include "support/ScratchBackplane.h"
#include "support/ServeProcess.h"
#include "vlxsim/SharedState.h"
#include "vlxsim/vlxsim.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Optional so that nothing is set up during static initialisation: SetUpTestSuite builds it when
// the suite starts and TearDownTestSuite destroys it, rather than leaving it to the process's
// exit.
std::optional<ScratchBackplane> g_scratch;
// A copy of the path, assigned once in SetUpTestSuite. The tests put their own files beside the
// backplane in this folder, so a name used by two tests, such as typescript, refers to the same
// file.
fs::path g_directory;  // g_scratch's

ProgramRun Vlxsim(const Words& arguments, const RunOptions& options = {}) {
    return ScratchBackplane::Vlxsim(arguments, options);
}
// The bound on a command that should end at once, as `timeout -s KILL 5` set it.
const RunOptions kWithinFiveSeconds = RunOptions().Within(5s);

// `vlxsim ARGUMENTS` run by `script` on a pseudo-terminal of its own (after the shell words in
// `before`, such as an stty), its typescript kept in the scratch folder.
ProgramRun OnPseudoTerminal(RunOptions options, const Words& arguments,
                            const std::string& before = "") {
    // script takes the command as one shell string, so ShellWords joins the words into it with the
    // program's path first. The text in before goes in unquoted, which lets a caller pass shell
    // syntax such as "stty cols 40; ". With -e script exits with the command's own status, so
    // run.status can be checked as in a direct run, and -q leaves out its start and end messages.
    Words argv = {VLXSIM_PROGRAM};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return Execute({"script", "-qec", before + ShellWords(argv), g_directory / "typescript"},
                   options.Set("TERM", "xterm"));
}

// What a terminal shows of a text: without its escape codes (ESC [ parameters letter) and
// carriage returns.
std::string Shown(const std::string& text) {
    // On ESC [ the search starts after those two characters and stops at the first one that is no
    // parameter, the closing letter; the loop's ++i then steps over it. For "\x1b[31mEXP" i goes
    // from 0 to 4, the m, and copying resumes at 5 with E.
    std::string shown;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text.compare(i, 2, "\x1b[") == 0) {
            i = text.find_first_not_of("0123456789;?", i + 2);
            // A sequence cut off before its letter ends the text, and what was gathered so far is
            // returned. Without the break, ++i would wrap npos round to 0 and the loop would start
            // again from the beginning.
            if (i == std::string::npos) {
                break;
            }
        } else if (text[i] != '\r') {
            shown += text[i];
        }
    }
    return shown;
}

// A local time to the millisecond, as ISO 8601 writes it: 2026-12-21T19:40:01.234+0100.
bool IsIsoTime(const std::string& text) {
    // In the pattern d stands for a digit and + for either sign of the zone offset; other
    // characters stand for themselves. The length is compared first, which keeps text[i] in range
    // below. Only the form is tested, not the values: a month of 99 would pass.
    const std::string shape = "dddd-dd-ddTdd:dd:dd.ddd+dddd";
    if (text.size() != shape.size()) {
        return false;
    }
    for (std::size_t i = 0; i < shape.size(); ++i) {
        // The cast matters because isdigit is undefined for a negative char, which a byte above
        // 127 can be where char is signed.
        const bool fits = shape[i] == 'd'   ? std::isdigit(static_cast<unsigned char>(text[i]))
                          : shape[i] == '+' ? text[i] == '+' || text[i] == '-'
                                            : text[i] == shape[i];
        if (!fits) {
            return false;
        }
    }
    return true;
}

// Atomic because the test thread polls it between sleeps while the callback is made from
// elsewhere. It is global because Callback takes no argument through which a test could hand it a
// counter, so a test that uses it must first set it to 0.
std::atomic<int> g_callbacks{0};
int32_t Callback() {
    ++g_callbacks;
    return 0;
}

// The suite shares one scratch folder and one backplane file, while each test gets a fresh reset
// and a port of its own. Commands run as separate processes on that file and the tests call the
// library in this process, so an effect seen on one side of the file was made on the other.
class VlxsimCliTest : public testing::Test {
  protected:
    static void SetUpTestSuite() {
        g_scratch.emplace("vlxsim-cli");  // before the first call
        g_directory = g_scratch->path();
    }
    static void TearDownTestSuite() { g_scratch.reset(); }
    // The reset comes before the port is opened, so that the open does not meet what the previous
    // test left, such as a failure set with the fail command. If the reset fails, the ASSERT
    // leaves port at 0 and GoogleTest skips the test body, but TearDown still runs and passes that
    // 0 to uart_Close.
    void SetUp() override {
        ASSERT_TRUE(ScratchBackplane::Reset());
        port = uart_Open("");
    }
    void TearDown() override { uart_Close(port); }
    int32_t port = 0;
};

// The cases are one sequence, not independent rows: each command acts on the state the earlier
// ones left. The command runs in a process of its own and its check then calls the library here,
// through the port opened in SetUp. Moving or removing a row can change what later checks find.
TEST_F(VlxsimCliTest, SubcommandsSteerTheBackplaneTheLibrarySees) {
    const struct {
        Words arguments;
        std::function<void(int32_t port)> check;
    } cases[] = {
        {{"config", "0,1:16,2,3"},
         [](int32_t p) {
             // Slot 1 is in the layout with 16 channels, so the write succeeds. Slot 4 is left out
             // of the list, so a write to it returns 0.
             EXPECT_EQ(vlx_WriteDO(p, 1, 16, 1), 1);
             EXPECT_EQ(vlx_WriteDO(p, 4, 32, 1), 0);
         }},
        {{"fail", "2"}, [](int32_t p) { EXPECT_EQ(vlx_WriteDO(p, 2, 32, 1), 0); }},
        {{"heal", "2"}, [](int32_t p) { EXPECT_EQ(vlx_WriteDO(p, 2, 32, 1), 1); }},
        {{"fail", "3", "WriteDO", "2"},
         [](int32_t p) {
             // A count of 2 fails exactly the next two calls of that operation on that slot; the
             // third goes through.
             EXPECT_EQ(vlx_WriteDO(p, 3, 32, 1), 0);
             EXPECT_EQ(vlx_WriteDO(p, 3, 32, 1), 0);
             EXPECT_EQ(vlx_WriteDO(p, 3, 32, 1), 1);
         }},
        {{"fail", "3", "vlx_ReadDO"},
         [](int32_t p) {
             // Without a count a single call fails. This row also gives the operation with its
             // vlx_ prefix, where the row before left it out, and both forms are accepted.
             uint32_t value = 0;
             EXPECT_EQ(vlx_ReadDO(p, 3, 32, &value), 0);
             EXPECT_EQ(vlx_ReadDO(p, 3, 32, &value), 1);
         }},
        {{"fail", "all", "uart_Open"},
         [](int32_t) {
             // uart_Open belongs to no slot, so it is failed with all. The second open must
             // succeed again, and its handle is closed here because TearDown closes only the
             // fixture's port.
             EXPECT_EQ(uart_Open(""), 0);
             const int32_t next = uart_Open("");
             EXPECT_NE(next, 0);
             uart_Close(next);
         }},
        {{"reset"},
         [](int32_t p) {
             // The heal row left a 1 in slot 2's outputs, so reading 0 shows that the reset
             // cleared them. Starting value at 1 catches a call that reports success without
             // storing anything.
             uint32_t value = 1;
             EXPECT_EQ(vlx_ReadDO(p, 2, 32, &value), 1);
             EXPECT_EQ(value, 0u);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(ShellWords(c.arguments));
        const ProgramRun result = Vlxsim(c.arguments);
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(result.err, "");
        c.check(port);
    }
}

TEST_F(VlxsimCliTest, StatusShowsEachSlotInEightyColumnsOrWideAndReadingChangesNothing) {
    // These calls give slot 0 a distinct value for each column: outputs 0xF, safe value 0xA5, a
    // running watchdog of 99 s and its interrupt on. The layout set afterwards leaves out slot 3
    // and gives slot 1 eight channels, and slot 0 keeps what was written to it.
    vlx_WriteDO(port, 0, 32, 0x0000000F);
    vlx_WriteModuleSafeValueDO(port, 0, 32, 0xA5);
    vlx_SetModuleWDTConfig(port, 0, 1, 99, 0);
    vlx_SetModuleWDTInterruptStatus(0, 1);
    Vlxsim({"config", "0,1:8,2,4,5,6,7"});
    // Taken after the last command that changes something, so that a difference from the second
    // reading at the end could come only from the status runs between them.
    vlxsim_ModuleState before{};
    vlxsim_ReadModule(0, &before);
    const ProgramRun status = Vlxsim({"status"});
    EXPECT_EQ(status.status, 0);
    const std::vector<std::string> lines = Lines(status.out);
    // The ten lines are the backplane, the headings and the eight slots, so slot N is at lines[N +
    // 2]: slot 3, the empty one, is lines[5].
    ASSERT_EQ(lines.size(), 10u) << status.out;
    EXPECT_EQ(lines[0], "backplane: " + (g_directory / "backplane").string());
    for (const std::string& line : lines) {
        EXPECT_LE(line.size(), 80u) << line;
    }
    // Each column as wide as its heading: WATCHDOG's is the widest of its cells.
    EXPECT_EQ(lines[1].substr(0, 54), "SLOT MODULE CH OUTPUTS    SAFE       WATCHDOG LEFT    ");
    EXPECT_EQ(lines[2].substr(0, 46), "0    DO     32 0x0000000f 0x000000a5 running  ");
    // Time left of the 99 s armed above: a busy machine may take a few tenths to get here.
    const double left = std::stod(lines[2].substr(46, 4));
    EXPECT_GT(left, 90.0) << lines[2];
    EXPECT_LE(left, 99.0) << lines[2];
    EXPECT_EQ(lines[2].substr(50, 2), " s") << lines[2];
    EXPECT_NE(lines[2].find(" - "), std::string::npos) << "no refresh margin yet: " << lines[2];
    // The status word is the sum of its flags: 1 for enabled and 4 for the interrupt make 0x5. The
    // narrow table shortens their names to EN and INT; the wide one and the JSON below spell them
    // out.
    EXPECT_EQ(lines[2].substr(lines[2].size() - 10), "0x5 EN,INT");
    EXPECT_EQ(lines[3].substr(0, 15), "1    DO     8  ");
    EXPECT_EQ(lines[5], "3    empty");
    EXPECT_EQ(status.out.find("\x1b["), std::string::npos) << "no colour into a pipe";

    const ProgramRun wide = Vlxsim({"status", "--wide"});
    // The wide table draws the outputs as 32 lamps in groups of eight, lowest channel first.
    // 0x0000000f has bits 0 to 3 set, so the first group is "####...." and the other three are
    // dark.
    EXPECT_NE(wide.out.find("0x0000000f ####.... ........ ........ ........ 0x000000a5 running"),
              std::string::npos)
        << wide.out;
    EXPECT_NE(wide.out.find("0x5 ENABLED,INT_ENABLED"), std::string::npos) << wide.out;

    const ProgramRun json = Vlxsim({"status", "--json"});
    EXPECT_EQ(json.out.rfind("{\n  \"version\": 1,\n  \"backplane\": \"" +
                                 (g_directory / "backplane").string() + "\",\n  \"slots\": [\n",
                             0),
              0u)
        << json.out;
    // The JSON gives numbers in decimal: outputs 0xF is 15 and safe value 0xA5 is 165. The text is
    // matched only as far as the timeout, because the time left changes from run to run.
    EXPECT_NE(json.out.find("{\"slot\": 0, \"present\": true, \"damaged\": false, \"channels\": "
                            "32, \"outputs\": 15, \"safeValue\": 165, \"watchdog\": \"running\", "
                            "\"timeoutSeconds\": 99"),
              std::string::npos)
        << json.out;
    EXPECT_NE(json.out.find("\"status\": {\"word\": 5, \"enabled\": true, \"timeout\": false, "
                            "\"interruptEnabled\": true, \"safeOutputs\": false}}"),
              std::string::npos)
        << json.out;
    EXPECT_NE(json.out.find("{\"slot\": 3, \"present\": false, \"damaged\": false}"),
              std::string::npos);
    const std::string end = "\n  ],\n  \"delays\": []\n}\n";  // the slots, then no delay set
    EXPECT_EQ(json.out.substr(json.out.size() - end.size()), end);
    vlxsim_ModuleState after{};
    vlxsim_ReadModule(0, &after);
    // The fields compared stay put as long as nobody writes or refreshes and the 99 s have not run
    // out. The time left is not among them, as it falls between the two readings.
    EXPECT_EQ(std::tie(after.outputs, after.safeValue, after.wdtState, after.status,
                       after.refreshes, after.leastMarginMs),
              std::tie(before.outputs, before.safeValue, before.wdtState, before.status,
                       before.refreshes, before.leastMarginMs))
        << "reading changed the module";
}

// The margin a refresh left is fixed once made, so the table's text of it is known: the
// nearest tenth of a second, as a person reads 1,475 ms (1.5 s, not 1.4 s).
TEST_F(VlxsimCliTest, StatusRoundsTheSecondsToTheNearestTenth) {
    vlxsim_ModuleState module{};
    // A margin of 1,450 to 1,499 ms, the tenths that cutting off would show one lower; the
    // sleep aims at 1,475 and is tried again when the machine overshoots it.
    for (int attempt = 0; attempt < 20; ++attempt) {
        // The watchdog is configured anew on each attempt, with 2 s: refreshed after 525 ms it
        // leaves 2000 - 525 = 1475 ms. The retry relies on this starting the least margin afresh;
        // a minimum carried over from a late attempt would never climb back into the range.
        ASSERT_EQ(vlx_SetModuleWDTConfig(port, 0, 1, 2, 0), 1);
        std::this_thread::sleep_for(std::chrono::milliseconds(525));
        ASSERT_EQ(vlx_RefreshModuleWDT(port, 0), 1);
        ASSERT_EQ(vlxsim_ReadModule(0, &module), 1);
        if (module.leastMarginMs >= 1450 && module.leastMarginMs < 1500) {
            break;
        }
    }
    // Reached also when all twenty attempts missed the range. Then the test must fail here,
    // because a margin outside it would not show whether the tenth was rounded: 1,520 ms reads 1.5
    // s either way.
    ASSERT_GE(module.leastMarginMs, 1450);
    ASSERT_LT(module.leastMarginMs, 1500);
    const ProgramRun status = Vlxsim({"status", "-n", "-r", "-o", "SLOT,MARGIN"});
    EXPECT_EQ(status.status, 0) << status.err;
    // In raw output a space inside a field is written as \x20, so the line still splits into its
    // fields at the plain spaces.
    EXPECT_EQ(Lines(status.out).at(0), "0 1.5\\x20s") << module.leastMarginMs << " ms";
}

TEST_F(VlxsimCliTest, StatusMakesNoFileAndNoFolder) {
    // With VLXSIM_BACKPLANE unset the program takes its path from XDG_RUNTIME_DIR, here an empty
    // folder of the test's own. The mode is set explicitly, since the one create_directory gives
    // depends on the umask.
    const fs::path runtime = g_directory / "runtime";
    fs::create_directory(runtime);
    fs::permissions(runtime, fs::perms::owner_all);
    const ProgramRun status =
        Vlxsim({"status"}, RunOptions().Unset("VLXSIM_BACKPLANE").Set("XDG_RUNTIME_DIR", runtime));
    EXPECT_EQ(status.status, 0) << status.err;
    EXPECT_EQ(Lines(status.out)[0], "backplane: " + (runtime / "vlxsim" / "backplane").string() +
                                        " (none there yet: the modules as at power-on)");
    EXPECT_TRUE(fs::is_empty(runtime)) << "status made something";
}

TEST_F(VlxsimCliTest, ACommandWithBadArgumentsMakesNothing) {
    const fs::path runtime = g_directory / "untouched";
    fs::create_directory(runtime);
    fs::permissions(runtime, fs::perms::owner_all);
    const struct {
        Words arguments;
        const char* refusal;  // how the line on standard error begins
    } cases[] = {
        {{"watch", "--bogus"}, "vlxsim: watch: "},
        {{"config", "0:8", "1"}, "vlxsim: config "},
        // A list the library cannot read: refused, in the command's name, before the backplane
        // is made.
        {{"config", "--bogus"}, "vlxsim: config: "},
        {{"config", "0,9:99"}, "vlxsim: config: "},
        {{"fail", "8"}, "vlxsim: fail "},
        {{"fail", "0", "Bogus"}, "vlxsim: no operation"},
        {{"heal", "9"}, "vlxsim: heal "},
        {{"expire"}, "vlxsim: expire "},
        {{"reset", "now"}, "vlxsim: reset "},
        {{"delay", "0", "WriteDO", "x"}, "vlxsim: the delay "},
        {{"record"}, "vlxsim: record"},
        {{"serve", "--bogus"}, "vlxsim: serve: "},
    };
    // Each refusal must exit with 2 and leave the runtime folder empty, so the arguments have to
    // be checked before the backplane is created.
    for (const auto& c : cases) {
        SCOPED_TRACE(ShellWords(c.arguments));
        const ProgramRun run = Vlxsim(
            c.arguments, RunOptions().Unset("VLXSIM_BACKPLANE").Set("XDG_RUNTIME_DIR", runtime));
        EXPECT_EQ(run.status, 2) << run.err;
        EXPECT_EQ(run.err.rfind(c.refusal, 0), 0u) << run.err;
        EXPECT_TRUE(fs::is_empty(runtime)) << "a mistyped command made the backplane";
        // Clears what a failing case may have made, so that one command creating the backplane
        // does not also fail the cases after it.
        fs::remove_all(runtime / "vlxsim");
    }
}

TEST_F(VlxsimCliTest, ModulesVariableTakesEffectWhenTheLibraryLoads) {
    // --version makes no call of the library: only its loading can apply the layout.
    EXPECT_EQ(Vlxsim({"--version"}, RunOptions().Set("VLXSIM_MODULES", "0:4,6")).out,
              "vlxsim " VLXSIM_VERSION "\n");
    EXPECT_EQ(Vlxsim({"config"}).out, "0:4,6:32\n");
}

TEST_F(VlxsimCliTest, ExpireReachesTheCallbackOfTheProcessThatRegisteredIt) {
    // The callback is registered and its interrupt enabled before the watchdog starts. The 100 s
    // timeout is far longer than the test, so the expiry can come only from the expire command,
    // which runs in another process.
    g_callbacks = 0;
    ASSERT_EQ(vlx_InitModuleWDTInterrupt(4, Callback), 1);
    ASSERT_EQ(vlx_SetModuleWDTInterruptStatus(4, 1), 1);
    ASSERT_EQ(vlx_SetModuleWDTConfig(port, 4, 1, 100, 0), 1);
    EXPECT_EQ(Vlxsim({"expire", "4"}).status, 0);
    // The callback arrives some time after the command has ended, so the count is polled for up to
    // 200 × 10 ms, two seconds. Comparing with exactly 1 afterwards also catches a callback made
    // twice by then.
    for (int i = 0; i < 200 && g_callbacks == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(g_callbacks, 1);
    // 0xF is the four flags that the JSON status lists, set together: enabled, timeout, interrupt
    // enabled and safe outputs.
    EXPECT_EQ(vlx_GetModuleWDTStatus(0, 4), 0xFu);
    // An expired watchdog is no longer running, so expiring it again is refused. The status is 1,
    // for a command that was well formed but could not be carried out, where bad arguments give 2.
    const ProgramRun again = Vlxsim({"expire", "4"});
    EXPECT_EQ(again.status, 1);
    EXPECT_EQ(again.err, "vlxsim: slot 4 has no running watchdog\n");
    // The registration belongs to this process, not to the backplane file, so it is taken back
    // here; otherwise Callback would stay registered for slot 4 during the later tests.
    vlx_UnregisterSlotInterrupt(4);
}

TEST_F(VlxsimCliTest, BadArgumentsGiveOneLineAndANonzeroStatus) {
    for (const Words& arguments : std::vector<Words>{
             {},
             {"bogus"},
             {"fail"},
             {"fail", "8"},
             {"fail", "x"},
             {"fail", "0", "Bogus"},
             {"fail", "0", "WriteDO", "-1"},
             {"fail", "0", "uart_Open", "1"},
             {"fail", "all"},
             {"fail", "0", "uart_Close"},
             {"heal", "9"},
             {"expire"},
             {"config", "0:40"},
             {"config", "9"},
             {"status", "--yaml"},
             {"reset", "now"},
             // Control characters in what is named are escaped: the report stays one line.
             {"x\ny"},
             {"fail", "all", "Wr\niteDO"},
             {"serve", "--x\ny"},
             {"serve", "--listen", "a\nb:1"},
             {"config", "0\n1"}}) {
        SCOPED_TRACE(ShellWords(arguments));
        const ProgramRun result = Vlxsim(arguments);
        EXPECT_NE(result.status, 0);
        // A run without any arguments is exempt from the one-line rule. For the others the first
        // newline found must also be the last character of the message.
        if (!arguments.empty()) {
            EXPECT_EQ(result.err.find('\n'), result.err.size() - 1) << result.err;
        }
        EXPECT_EQ(result.out, "");
    }
    // An unknown option is said in the same words by every command that takes options.
    for (const std::string command :
         {"status", "watch", "serve", "record", "export", "metrics", "run"}) {
        const ProgramRun result = Vlxsim({command, "--bogus"});
        EXPECT_EQ(result.status, 2) << command;
        EXPECT_EQ(result.err.rfind("vlxsim: " + command + ": no option \"--bogus\" (", 0), 0u)
            << result.err;
    }
    for (const Words& arguments : std::vector<Words>{
             {"--help"}, {"status", "--help"}, {"fail", "--help"}, {"watch", "--help"}}) {
        const ProgramRun help = Vlxsim(arguments);
        EXPECT_EQ(help.status, 0);
        EXPECT_EQ(help.out.rfind("usage: vlxsim", 0), 0u) << ShellWords(arguments);
    }
}

// Too few words or too many are refused alike by every command, with its usage, before it
// looks at what they say.
TEST_F(VlxsimCliTest, EveryCommandRefusesTheWrongNumberOfArgumentsInOneShape) {
    // Each with the start of what it says.
    const std::pair<const char*, const char*> cases[] = {
        {"reset now", "reset takes no arguments, not 1 (usage: vlxsim reset)"},
        {"fail", "fail takes 1 to 3 arguments, not 0 (usage: vlxsim fail SLOT|all [OP [COUNT]])"},
        {"fail 0 WriteDO 1 2", "fail takes 1 to 3 arguments, not 4 (usage: vlxsim fail "},
        {"delay 0 WriteDO", "delay takes 3 or 4 arguments, not 2 (usage: vlxsim delay "},
        {"heal 0 1", "heal takes 1 argument, not 2 (usage: vlxsim heal SLOT|all)"},
        {"expire", "expire takes 1 argument, not 0 (usage: vlxsim expire SLOT)"},
        {"config 0 1", "config takes at most 1 argument, not 2 (usage: vlxsim config "},
        {"status x", "status takes no arguments, not 1 (usage: vlxsim status "},
        {"watch --wide x", "watch takes no arguments, not 1 (usage: vlxsim watch "},
        {"export a b -o x.csv", "export takes 1 argument, not 2 (usage: vlxsim export "},
        {"run --junit j.xml", "run takes at least 1 argument, not 0 (usage: vlxsim run "},
        {"serve x", "serve takes no arguments, not 1 (usage: vlxsim serve "},
        {"metrics x", "metrics takes no arguments, not 1 (usage: vlxsim metrics "},
        {"record -o r.jsonl x", "record takes no arguments, not 1 (usage: vlxsim record "},
    };
    // Options and their values are not counted as arguments: "run --junit j.xml" has 0 and "export
    // a b -o x.csv" has 2. Only the start of the message is compared, which lets the table cut a
    // long usage text short.
    for (const auto& [arguments, says] : cases) {
        // The time bound matters for watch, serve, metrics and record: accepted by mistake, they
        // would run until stopped and hang the test.
        const ProgramRun run = Vlxsim(WordsOf(arguments), kWithinFiveSeconds);
        EXPECT_EQ(run.status, 2) << arguments;
        EXPECT_EQ(run.out, "") << arguments;
        EXPECT_EQ(run.err.rfind(std::string("vlxsim: ") + says, 0), 0u) << run.err;
        EXPECT_EQ(Lines(run.err).size(), 1u) << run.err;
    }
}

TEST_F(VlxsimCliTest, EveryNumberInTheArgumentsIsPlainDigits) {
    // Each argument that takes a number, with a number it takes (%s stands for it), and what
    // the error says when the number is refused. serve is given a bad option after it, so
    // that taking the number shows as an error about that option; a server that took them all
    // would run on, until the timeout ends it.
    const struct {
        Words arguments;
        const char* number;
        int status;  // with the number as it is
        const char* refusal;
    } places[] = {
        {{"fail", "%s"}, "3", 0, "fail needs a slot"},
        {{"heal", "%s"}, "3", 0, "heal needs a slot"},
        {{"expire", "%s"}, "3", 1, "expire needs a slot"},  // 1: no running watchdog
        {{"fail", "0", "WriteDO", "%s"}, "2", 0, "the count"},
        {{"serve", "--listen", "127.0.0.1:%s", "--idle-timeout", "1.5"}, "0", 2, "--listen"},
        {{"serve", "--listen", "127.0.0.1:0", "--max-clients", "%s", "--idle-timeout", "1.5"},
         "3",
         2,
         "--max-clients"},
        {{"serve", "--listen", "127.0.0.1:0", "--idle-timeout", "%s", "--max-clients", "0"},
         "5",
         2,
         "--idle-timeout"},
    };
    for (const auto& place : places) {
        for (const std::string form : {{"%s"}, " %s", "%s ", "+%s", "0%s", "-%s", "%s.0", "0x%s"}) {
            const std::string number =
                form.substr(0, form.find('%')) + place.number + form.substr(form.find('%') + 2);
            Words arguments = place.arguments;
            for (std::string& word : arguments) {
                if (const std::size_t at = word.find("%s"); at != std::string::npos) {
                    word.replace(at, 2, number);
                }
            }
            SCOPED_TRACE(ShellWords(arguments));
            const ProgramRun run = Vlxsim(arguments, kWithinFiveSeconds);
            // Only the bare digits may be accepted. The place's refusal text has to be absent
            // exactly then, which also tells the serve rows apart: they exit with 2 in either
            // case, but a good number leaves the complaint to the other option.
            const bool taken = form == "%s";
            EXPECT_EQ(run.status, taken ? place.status : 2);
            EXPECT_EQ(run.out, "");
            EXPECT_EQ(run.err.find(place.refusal) == std::string::npos, taken) << run.err;
            if (run.status == 2) {
                EXPECT_EQ(run.err.rfind("vlxsim: ", 0), 0u) << run.err;
                EXPECT_EQ(run.err.find('\n'), run.err.size() - 1) << run.err;
            }
        }
    }
    // Past each end of the range, and a number too long for any.
    for (const Words& arguments :
         std::vector<Words>{{"fail", "00"},
                            {"fail", "0", "WriteDO", "1000000001"},
                            {"fail", "0", "WriteDO", "99999999999999999999"},
                            {"serve", "--listen", "127.0.0.1:65536"},
                            {"serve", "--idle-timeout", "1000001"}}) {
        SCOPED_TRACE(ShellWords(arguments));
        const ProgramRun run = Vlxsim(arguments, kWithinFiveSeconds);
        EXPECT_EQ(run.status, 2);
        EXPECT_EQ(run.err.find('\n'), run.err.size() - 1) << run.err;
    }
    // The largest count is itself accepted, one below the refused 1000000001. The heal that
    // follows withdraws it, along with the failures that the accepted rows above left on other
    // slots.
    EXPECT_EQ(Vlxsim({"fail", "0", "WriteDO", "1000000000"}).status, 0);
    ASSERT_EQ(Vlxsim({"heal", "all"}).status, 0);
}

// The pseudo-terminal drivers, bounded as `timeout -s KILL 60` bounded them.
const RunOptions kOnATerminal = RunOptions().Set("TERM", "xterm").Within(60s);

// A backplane path with a newline and an escape in it: every line that names it, the library's
// refusal and the status table's, stays one line and sends no escape to the terminal.
TEST_F(VlxsimCliTest, APathWithControlCharactersIsNamedOnOneLine) {
    const fs::path folder = g_directory / "new\nline\x1b[2J";
    fs::create_directory(folder);
    fs::permissions(folder, fs::perms::owner_all);
    // A FIFO at the backplane's path gives the library something that it must refuse, so its error
    // message has to name the path.
    ASSERT_EQ(mkfifo((folder / "backplane").c_str(), 0600), 0);
    const RunOptions there = RunOptions().Set("VLXSIM_BACKPLANE", folder / "backplane");
    const ProgramRun refused = Vlxsim({"status"}, there);
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(Lines(refused.err).size(), 1u) << refused.err;
    EXPECT_NE(refused.err.find("new\\nline\\x1b[2J"), std::string::npos) << refused.err;
    // With the FIFO gone there is no file at the path, and status succeeds, naming it in its first
    // line. Only the start of that line is compared, because a note that no file is there yet
    // follows the path.
    fs::remove(folder / "backplane");
    const ProgramRun status = Vlxsim({"status"}, there);
    EXPECT_EQ(status.status, 0) << status.err;
    ASSERT_FALSE(Lines(status.out).empty());
    EXPECT_EQ(Lines(status.out)[0].rfind(
                  "backplane: " + g_directory.string() + "/new\\nline\\x1b[2J/backplane", 0),
              0u)
        << status.out;
    EXPECT_EQ(status.out.find('\x1b'), std::string::npos);
}

TEST_F(VlxsimCliTest, HelpTextsFitEightyColumns) {
    // The limit is on each line of the help, so a longer option description has to be wrapped by
    // hand into another line.
    for (const Words& arguments : std::vector<Words>{{"--help"},
                                                     {"status", "--help"},
                                                     {"watch", "--help"},
                                                     {"config", "--help"},
                                                     {"fail", "--help"},
                                                     {"heal", "--help"},
                                                     {"expire", "--help"},
                                                     {"reset", "--help"},
                                                     {"serve", "--help"},
                                                     {"record", "--help"}}) {
        SCOPED_TRACE(ShellWords(arguments));
        const ProgramRun help = Vlxsim(arguments);
        EXPECT_EQ(help.status, 0);
        for (const std::string& line : Lines(help.out)) {
            EXPECT_LE(line.size(), 80u) << line;
        }
    }
    EXPECT_EQ(Vlxsim({"--version"}).out, "vlxsim " VLXSIM_VERSION "\n");
}

TEST_F(VlxsimCliTest, AMissingBackplaneIsMadeAndAForeignFileIsRefusedUntouched) {
    const fs::path other = g_directory / "other";
    const RunOptions named = RunOptions().Set("VLXSIM_BACKPLANE", other);
    ProgramRun result = Vlxsim({"config"}, named);
    // config without a list prints the layout. A newly made backplane has all eight slots filled
    // with modules of 32 channels.
    EXPECT_EQ(result.out, "0:32,1:32,2:32,3:32,4:32,5:32,6:32,7:32\n");
    EXPECT_EQ(result.err, "");
    fs::remove(other);
    std::ofstream(other) << "not a backplane";
    // The mode is fixed so that it does not depend on the umask, leaving the contents as the
    // reason for the refusal. The commands below include reset and fail, which would write to a
    // real backplane, and the text must still be there unchanged after them.
    fs::permissions(other, fs::perms::owner_read | fs::perms::owner_write);
    for (const Words& command :
         std::vector<Words>{{"config"}, {"status"}, {"reset"}, {"fail", "0"}}) {
        SCOPED_TRACE(ShellWords(command));
        result = Vlxsim(command, named);
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err,
                  "vlxsim: " + other.string() +
                      ": a file without the backplane's magic, not a backplane file; every call "
                      "fails\n");
    }
    EXPECT_EQ(ReadWholeFile(other), "not a backplane");
}

TEST_F(VlxsimCliTest, ADamagedSlotShowsAsSuchUntilReset) {
    const std::int32_t state = 99;  // no watchdog state
    {
        // Opened for reading and writing, because opening for writing alone would truncate the
        // file. The offset adds the start of the modules array, two whole records and the field's
        // place in a record, which reaches the watchdog state of slot 2. The enclosing block
        // closes the stream, so the bytes are in the file before status reads it.
        std::fstream file(g_directory / "backplane",
                          std::ios::in | std::ios::out | std::ios::binary);
        file.seekp(offsetof(vlxsim::SharedState, modules) + 2 * sizeof(vlxsim::ModuleRecord) +
                   offsetof(vlxsim::ModuleRecord, wdtState));
        file.write(reinterpret_cast<const char*>(&state), sizeof state);
    }
    const ProgramRun status = Vlxsim({"status"});
    EXPECT_EQ(status.status, 0);
    EXPECT_NE(status.out.find("\n2    DAMAGED (vlxsim reset)\n"), std::string::npos) << status.out;
    EXPECT_NE(Vlxsim({"status", "--json"})
                  .out.find("{\"slot\": 2, \"present\": false, \"damaged\": true}"),
              std::string::npos);
    // The library treats a damaged slot as unusable, and its calls on it return 0. The reset then
    // clears the damage but leaves the slot empty; it does not put a module back.
    EXPECT_EQ(vlx_WriteDO(port, 2, 32, 1), 0);
    ASSERT_EQ(Vlxsim({"reset"}).status, 0);
    EXPECT_NE(Vlxsim({"status"}).out.find("\n2    empty\n"), std::string::npos);
}

TEST_F(VlxsimCliTest, WatchRedrawsInTheAlternateScreenAndLeavesItOnCtrlC) {
    // On a terminal: script(1) gives it one, and keeps a copy of what it drew.
    const fs::path typescript = g_directory / "typescript";
    // timeout sends SIGINT, the signal of Ctrl+C, after 0.6 s. With --preserve-status it exits
    // with watch's own status in place of its usual 124, and script -e hands that on.
    const ProgramRun watched = Execute(
        {"script", "-qec",
         ShellWords({"timeout", "--preserve-status", "-s", "INT", "0.6", VLXSIM_PROGRAM, "watch"}),
         typescript});
    EXPECT_EQ(watched.status, 0) << watched.err;
    EXPECT_NE(watched.out.find("\x1b[?1049h"), std::string::npos);
    const std::string restore = "\x1b[?25h\x1b[?1049l";
    EXPECT_NE(watched.out.rfind(restore), std::string::npos);
    // The last restore must come after the last table, so nothing is drawn once the screen is
    // given back. Should no table have been drawn at all, rfind gives npos, the largest value, and
    // the comparison fails too.
    EXPECT_GT(watched.out.rfind(restore), watched.out.rfind("SLOT MODULE"));
}

TEST_F(VlxsimCliTest, WatchIntoAPipeWritesPlainFramesEachBeginningWithItsTime) {
    const ProgramRun watched = Vlxsim({"watch"}, RunOptions().SignalAfter(SIGINT, 600ms));
    EXPECT_EQ(watched.status, 0) << watched.err;
    EXPECT_EQ(watched.out.find('\x1b'), std::string::npos) << "an escape code";
    // Local time to the millisecond, then what is watched.
    const std::string watching =
        "  vlxsim watch: " + (g_directory / "backplane").string() + "   (Ctrl+C ends)";
    // The line is split at its first double space. An ISO time contains no space, so what comes
    // before is the time and the rest, the two spaces included, must equal the watched path's
    // text.
    const auto isTitle = [&](const std::string& line) {
        const std::size_t end = line.find("  ");
        return end != std::string::npos && IsIsoTime(line.substr(0, end)) &&
               line.substr(end) == watching;
    };
    const std::vector<std::string> lines = Lines(watched.out);
    ASSERT_FALSE(lines.empty());
    EXPECT_TRUE(isTitle(lines[0])) << lines[0];
    std::size_t frames = 0;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].rfind("SLOT MODULE", 0) == 0) {
            ++frames;
            // A frame begins with its title, then a blank line, then the headings, so the title is
            // two lines above. The ASSERT keeps i - 2 from wrapping below zero.
            ASSERT_GE(i, 2u);
            EXPECT_TRUE(isTitle(lines[i - 2])) << lines[i - 2];
        }
    }
    EXPECT_GE(frames, 2u);
}

TEST_F(VlxsimCliTest, WatchMarksAMarginUnderAQuarterOfTheTimeout) {
    // Slot 0 refreshed with about 0.2 s of its second left, slot 1 with nearly all of it.
    ASSERT_EQ(vlx_SetModuleWDTConfig(port, 0, 1, 1, 0), 1);
    // Sleeping 800 ms of the 1 s timeout leaves about 200 ms, under the quarter of 250 ms at which
    // the mark appears. Slot 1 is configured only after the sleep, so its margin stays close to
    // the full second.
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    ASSERT_EQ(vlx_RefreshModuleWDT(port, 0), 1);
    ASSERT_EQ(vlx_SetModuleWDTConfig(port, 1, 1, 1, 0), 1);
    ASSERT_EQ(vlx_RefreshModuleWDT(port, 1), 1);
    vlxsim_ModuleState near{};
    ASSERT_EQ(vlxsim_ReadModule(0, &near), 1);
    ASSERT_LT(near.leastMarginMs, 250) << "refreshed too late to be a near miss on this machine";

    const ProgramRun watched = Vlxsim({"watch"}, RunOptions().SignalAfter(SIGINT, 300ms));
    EXPECT_EQ(watched.status, 0) << watched.err;
    const std::vector<std::string> lines = Lines(watched.out);
    ASSERT_GT(lines.size(), 4u);
    // After the title, the blank line and the headings, slot 0 is at index 3 and slot 1 at index
    // 4. The mark is an exclamation mark right after the seconds of the margin.
    EXPECT_EQ(lines[3].rfind("0 ", 0), 0u);
    EXPECT_NE(lines[3].find(" s! "), std::string::npos) << lines[3];
    EXPECT_EQ(lines[4].rfind("1 ", 0), 0u);
    EXPECT_EQ(lines[4].find('!'), std::string::npos) << lines[4];
}

TEST_F(VlxsimCliTest, WatchTakesAnIntervalInSeconds) {
    // The first frame is drawn at once, the next only after the interval.
    const ProgramRun slow =
        Vlxsim({"watch", "--interval", "3600"}, RunOptions().SignalAfter(SIGINT, 600ms));
    EXPECT_EQ(slow.status, 0) << slow.err;
    const auto frames = [](const std::string& out) {
        std::size_t count = 0;
        // The ++at moves past the start of the match just found; without it the search would find
        // the same heading forever.
        for (std::size_t at = 0; (at = out.find("SLOT MODULE", at)) != std::string::npos; ++at) {
            ++count;
        }
        return count;
    };
    EXPECT_EQ(frames(slow.out), 1u) << slow.out;
    const ProgramRun fast =
        Vlxsim({"watch", "--interval=0.05"}, RunOptions().SignalAfter(SIGINT, 600ms));
    EXPECT_EQ(fast.status, 0) << fast.err;
    EXPECT_GE(frames(fast.out), 2u);
    // The accepted intervals above are 0.05 and 3600; here 0.01 is too short and 3601 too long.
    // 1.2345 has too many decimals, "1." and ".5" lack the digits on one side of the point, and 01
    // has a leading zero.
    for (const char* interval : {"0", "0.01", "-1", "1.2345", "1.", ".5", "x", "3601", "01"}) {
        SCOPED_TRACE(interval);
        const ProgramRun refused = Vlxsim({"watch", "--interval", interval}, kWithinFiveSeconds);
        EXPECT_EQ(refused.status, 2);
        EXPECT_EQ(refused.out, "");
        EXPECT_EQ(Lines(refused.err).size(), 1u) << refused.err;
    }
}

// On a terminal of 100 columns narrowed to 50: the frames after the change fit the 50, with
// the columns that matter least gone, and q ends it, leaving the alternate screen. With frames
// an hour apart, the frame after the first is the one the change draws.
TEST_F(VlxsimCliTest, WatchFitsItsTerminalFollowsItsSizeAndEndsOnQ) {
    const ProgramRun run = Execute(
        {"python3", WATCH_ON_PTY, VLXSIM_PROGRAM, "watch", "--interval", "3600"}, kOnATerminal);
    EXPECT_EQ(run.err, "0\n") << "q did not end it";
    const std::size_t narrowed = run.out.find("\n--- narrowed ---\n");
    ASSERT_NE(narrowed, std::string::npos) << run.out;
    const auto shown = [](const std::string& text) { return Lines(Shown(text)); };
    std::size_t widest = 0;
    // Measured before the change, to show that the terminal did have room for more than 50
    // columns. Otherwise the check after it would pass even if watch ignored the new size.
    for (const std::string& line : shown(run.out.substr(0, narrowed))) {
        widest = std::max(widest, line.size());
    }
    EXPECT_GT(widest, 50u) << "the first frames had the room";
    std::size_t tables = 0;
    // 18 is the length of the marker line with the newline on each side, so the text begins with
    // what was drawn after the change.
    const std::string after = run.out.substr(narrowed + 18);
    for (const std::string& line : shown(after)) {
        EXPECT_LE(line.size(), 50u) << line;
        if (line.rfind("SLOT MODULE", 0) == 0) {
            ++tables;
            EXPECT_EQ(line.find("MARGIN"), std::string::npos) << line;
            EXPECT_NE(line.find("OUTPUTS"), std::string::npos) << line;
        }
    }
    EXPECT_GE(tables, 1u) << run.out;
    // Each frame on the 6 rows: as many lines, the last without a newline, so nothing scrolls.
    const std::size_t home = after.find("\x1b[H");
    const std::size_t end = after.find("\x1b[J", home);
    ASSERT_NE(end, std::string::npos) << after;
    const std::string frame = after.substr(home, end - home);
    EXPECT_EQ(std::count(frame.begin(), frame.end(), '\n'), 5) << frame;
    EXPECT_NE(frame.find("(5 more rows: the terminal is too short)"), std::string::npos) << frame;
    EXPECT_NE(run.out.rfind("\x1b[?25h\x1b[?1049l"), std::string::npos);
}

TEST_F(VlxsimCliTest, WatchStoppedByCtrlZGivesTheTerminalBackAndTakesItAgainOnFg) {
    const ProgramRun run =
        Execute({"python3", WATCH_JOB_CONTROL, VLXSIM_PROGRAM, "watch"}, kOnATerminal);
    const std::size_t report = run.out.find("\n--- report ---\n");
    ASSERT_NE(report, std::string::npos) << run.out << run.err;
    // 16 is the length of the report marker with its newlines. The driver's report must say that
    // the terminal echoed again while watch was stopped, and that it ended with 0 after being
    // resumed.
    EXPECT_EQ(run.out.substr(report + 16), "stopped echo=1\nexit 0\n");
    const std::string written = run.out.substr(0, report);
    const std::string enter = "\x1b[?1049h", leave = "\x1b[?25h\x1b[?1049l";
    // The searches are chained to check the order: the first leaving of the alternate screen, then
    // an entering after it, then a table after that entering. A table drawn before Ctrl+Z
    // therefore cannot satisfy the last check.
    const std::size_t firstLeave = written.find(leave);
    ASSERT_NE(firstLeave, std::string::npos) << "the screen was not given back on Ctrl+Z";
    EXPECT_NE(written.find(enter, firstLeave), std::string::npos) << "nor taken again on fg";
    EXPECT_NE(written.find("SLOT MODULE", written.find(enter, firstLeave)), std::string::npos)
        << "nothing drawn after fg";
}

TEST_F(VlxsimCliTest, StatusFitsANarrowTerminalUnlessTheColumnsAreChosen) {
    const auto onTerminal = [](const Words& arguments) {
        return Lines(OnPseudoTerminal(RunOptions(), arguments, "stty cols 40; ").out);
    };
    const std::vector<std::string> fitted = onTerminal({"status", "--wide"});
    ASSERT_GE(fitted.size(), 10u);
    // The terminal turns each newline into a carriage return and a newline, and Lines keeps the
    // \r. Having it in the expected text shows that the headings end at WATCHDOG, although --wide
    // asked for more.
    EXPECT_EQ(fitted[1].rfind("SLOT OUTPUTS    WATCHDOG\r", 0), 0u) << fitted[1];
    // Starts at 1 because the first line is the backplane's path, which is not shortened to fit.
    for (std::size_t i = 1; i < fitted.size(); ++i) {
        EXPECT_LE(Shown(fitted[i]).size(), 40u) << fitted[i];
    }
    const std::vector<std::string> chosen =
        onTerminal({"status", "-o", "SLOT,OUTPUTS,SAFE,MARGIN,STATUS"});
    ASSERT_GE(chosen.size(), 10u);
    // This heading line is 41 characters wide, one more than the terminal, yet no column is
    // dropped: an explicit -o is obeyed as given.
    EXPECT_EQ(chosen[1].rfind("SLOT OUTPUTS    SAFE       MARGIN  STATUS", 0), 0u) << chosen[1];
}

TEST_F(VlxsimCliTest, StatusTakesNoHeadingsRawAndTheColumnsToShow) {
    vlx_WriteDO(port, 0, 32, 0x0000000F);
    vlx_SetModuleWDTInterruptStatus(0, 1);
    Vlxsim({"config", "0,1:8,2,4,5,6,7"});
    // The columns come in the order asked for, in either letter case, and +INT adds one to the
    // usual set. An empty slot puts "empty" in the first column that is not SLOT. In raw output
    // the fields after that are empty but still separated, hence the space at the end of "3 empty
    // ", which keeps the number of fields the same on each line.
    const struct {
        Words arguments;
        std::vector<std::string> lines;  // the first few
    } cases[] = {
        {{"status", "-o", "SLOT,OUTPUTS", "--noheadings"},
         {"0    0x0000000f", "1    0x00000000", "2    0x00000000", "3    empty"}},
        {{"status", "-n", "-o", "outputs,slot"},
         {"0x0000000f 0", "0x00000000 1", "0x00000000 2", "empty      3"}},
        {{"status", "--raw", "--output", "slot,ch,status"},
         {"SLOT CH STATUS", "0 32 0x4\\x20INT", "1 8 0x0", "2 32 0x0", "3 empty "}},
        {{"status", "-r", "-n", "-oSLOT,MODULE,LEFT"}, {"0 DO -", "1 DO -", "2 DO -", "3 empty "}},
        // Short options together, as getopt takes them.
        {{"status", "-rnoSLOT,MODULE"}, {"0 DO", "1 DO", "2 DO", "3 empty"}},
        {{"status", "-nro", "SLOT,CH"}, {"0 32", "1 8", "2 32", "3 empty"}},
        {{"status", "--output=+INT", "--noheadings"},
         {"0    DO     32 0x0000000f 0x00000000 off      -       -       0x4 INT on"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(ShellWords(c.arguments));
        const ProgramRun run = Vlxsim(c.arguments);
        EXPECT_EQ(run.status, 0) << run.err;
        const std::vector<std::string> lines = Lines(run.out);
        // Only the first lines are compared, so there must be at least that many before the
        // iterator is moved forward by their number.
        ASSERT_GE(lines.size(), c.lines.size()) << run.out;
        EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + c.lines.size()), c.lines);
    }
    EXPECT_EQ(Lines(Vlxsim({"status", "-n"}).out).size(), 8u)
        << "neither the backplane nor headings";
    // Refused here are an -o with no value, an unknown or missing column name, the same option
    // given twice even in two spellings (-r --raw), --json together with options for the table,
    // and options of status that watch does not take.
    for (const Words& arguments : std::vector<Words>{{"status", "-o"},
                                                     {"status", "-o", "BOGUS"},
                                                     {"status", "-o", "SLOT,"},
                                                     {"status", "--raw", "--raw"},
                                                     {"status", "-r", "--raw"},
                                                     {"status", "--json", "--raw"},
                                                     {"status", "--json", "-o", "SLOT"},
                                                     {"status", "-n", "x"},
                                                     {"status", "--noheadings=1"},
                                                     {"watch", "--raw"},
                                                     {"watch", "-o", "LAMPS", "-o", "INT"},
                                                     {"status", "-nn"},
                                                     {"status", "-nx"},
                                                     {"watch", "-n"}}) {
        SCOPED_TRACE(ShellWords(arguments));
        const ProgramRun refused = Vlxsim(arguments, kWithinFiveSeconds);
        EXPECT_EQ(refused.status, 2);
        EXPECT_EQ(refused.out, "");
        EXPECT_EQ(Lines(refused.err).size(), 1u) << refused.err;
    }
}

TEST_F(VlxsimCliTest, EveryCommandAnswersVersionAsTheProgramDoes) {
    // --version wins over the rest of the line: "heal --version" lacks its slot and still
    // succeeds, and "watch --version" must end at once, which the time bound enforces.
    for (const Words& arguments : std::vector<Words>{{"--version"},
                                                     {"status", "--version"},
                                                     {"status", "--json", "--version"},
                                                     {"watch", "--version"},
                                                     {"config", "--version"},
                                                     {"fail", "3", "--version"},
                                                     {"heal", "--version"},
                                                     {"expire", "--version"},
                                                     {"reset", "--version"},
                                                     {"serve", "--version"}}) {
        SCOPED_TRACE(ShellWords(arguments));
        const ProgramRun run = Vlxsim(arguments, kWithinFiveSeconds);
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.out, "vlxsim " VLXSIM_VERSION "\n");
        EXPECT_EQ(run.err, "");
    }
}

TEST_F(VlxsimCliTest, ColourIsOffOnlyWhenNoColorIsSetAndNotEmpty) {
    ASSERT_EQ(vlx_SetModuleWDTConfig(port, 0, 1, 100, 0), 1);
    ASSERT_EQ(Vlxsim({"expire", "0"}).status, 0);  // EXPIRED is drawn in red
    const struct {
        std::optional<std::string> noColor;  // none: not set
        bool coloured;
    } cases[] = {{{}, true}, {"", true}, {"1", false}};
    // An empty NO_COLOR counts as not set. In the first case the variable is removed explicitly,
    // because the environment the tests run in may have it. The code \x1b[31m is the red in which
    // EXPIRED is drawn.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.noColor ? "NO_COLOR=" + *c.noColor : "without NO_COLOR");
        const ProgramRun run = OnPseudoTerminal(
            c.noColor ? RunOptions().Set("NO_COLOR", *c.noColor) : RunOptions().Unset("NO_COLOR"),
            {"status"});
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_NE(run.out.find("EXPIRED"), std::string::npos) << run.out;
        EXPECT_EQ(run.out.find("\x1b[31m") != std::string::npos, c.coloured) << run.out;
    }
    // Raw fields are for programs: no colour in them, even on a terminal.
    const ProgramRun raw =
        OnPseudoTerminal(RunOptions().Unset("NO_COLOR"), {"status", "--raw", "--wide"});
    EXPECT_NE(raw.out.find("EXPIRED"), std::string::npos) << raw.out;
    EXPECT_EQ(raw.out.find('\x1b'), std::string::npos) << raw.out;
}

// Standard output a pipe whose reader has gone (or a full device, where there is one): what
// was printed is lost, and the program says so in one line and exits 1, not killed by SIGPIPE
// and not in silence.
TEST_F(VlxsimCliTest, AWriteErrorOnStandardOutputIsOneLineAndStatusOne) {
    // The checks inside are EXPECT because an ASSERT returns without a value, which a lambda that
    // returns a ProgramRun cannot do. The test keeps ownership of the descriptors it passes to the
    // program and closes them after the run.
    const auto runInto = [](const Words& arguments, bool fullDevice) {
        int ends[2];
        EXPECT_EQ(pipe2(ends, O_CLOEXEC), 0);
        close(ends[0]);  // the reader is gone before the program writes
        // Every write to /dev/full fails for want of space, so this is the same loss by another
        // error than the broken pipe. watch is in the list because it must end at its first failed
        // write and not go on drawing.
        const int out = fullDevice ? open("/dev/full", O_WRONLY | O_CLOEXEC) : ends[1];
        const ProgramRun run = Vlxsim(arguments, RunOptions().Output(out).Within(10s));
        close(ends[1]);
        if (fullDevice) {
            close(out);
        }
        return run;
    };
    struct stat full {};
    const bool haveFullDevice = stat("/dev/full", &full) == 0 && S_ISCHR(full.st_mode);
    for (const bool fullDevice : {false, true}) {
        if (fullDevice && !haveFullDevice) {
            continue;
        }
        for (const Words& arguments : std::vector<Words>{{"status"},
                                                         {"status", "--json"},
                                                         {"config"},
                                                         {"--help"},
                                                         {"--version"},
                                                         {"status", "--help"},
                                                         {"watch"}}) {
            SCOPED_TRACE(ShellWords(arguments) + (fullDevice ? " > /dev/full" : " | (gone)"));
            const ProgramRun run = runInto(arguments, fullDevice);
            EXPECT_EQ(run.status, 1) << "-1: killed by a signal";
            EXPECT_EQ(run.err.rfind("vlxsim: write error on standard output: ", 0), 0u) << run.err;
            EXPECT_EQ(Lines(run.err).size(), 1u) << run.err;
        }
    }
}

// The lines `serve -v` writes for a client that connects, asks twice and goes, and those
// `-vv` adds for each request.
TEST_F(VlxsimCliTest, ServeVerboseNamesEachConnectionAndEachRequest) {
    for (const char* verbosity : {"-v", "-vv"}) {
        SCOPED_TRACE(verbosity);
        std::string peer;
        {
            ServeProcess server(g_directory, {verbosity});
            ASSERT_GT(server.port, 0) << server.Errors();
            const int client = socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_port = htons(static_cast<std::uint16_t>(server.port));
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
            socklen_t length = sizeof address;
            // Gives the client's own end of the connection, whose port the system chose at
            // connect. The server names its peer by that address, so the expected lines are built
            // from it.
            getsockname(client, reinterpret_cast<sockaddr*>(&address), &length);
            peer = "127.0.0.1:" + std::to_string(ntohs(address.sin_port));
            // Read two holding registers of unit 1 (slot 0), then of unit 9, which is no slot.
            for (const std::uint8_t unit : {1, 9}) {
                // A Modbus TCP request: transaction 1, protocol 0, then a length of 6 that counts
                // the unit, the function code 3, the two address bytes and the two count bytes.
                // Each reply is awaited before the next request, at most ten seconds.
                const std::uint8_t request[] = {0, 1, 0, 0, 0, 6, unit, 3, 0, 0, 0, 2};
                ASSERT_EQ(send(client, request, sizeof request, 0), ssize_t(sizeof request));
                std::uint8_t reply[64];
                timeval bound{10, 0};
                setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
                ASSERT_GT(recv(client, reply, sizeof reply, 0), 0);
            }
            close(client);
            const std::string closed = "vlxsim serve: " + peer + " closed\n";
            // Waits up to 500 × 10 ms for the server to notice that the client has gone. Stopping
            // it sooner could end it before it had written the closed line that is compared below.
            for (int i = 0; i < 500 && server.Errors().find(closed) == std::string::npos; ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            EXPECT_EQ(server.Stop(SIGTERM), 0);
        }
        // The whole list is compared, so with -v alone a line about a request would fail the test.
        // Unit 9 has no slot behind it, and its request is answered with the Modbus exception 0B,
        // not with silence.
        std::vector<std::string> expected = {"vlxsim serve: " + peer + " connected"};
        if (std::string(verbosity) == "-vv") {
            expected.push_back("vlxsim serve: " + peer + " unit 1 function 3: answered");
            expected.push_back("vlxsim serve: " + peer + " unit 9 function 3: exception 0B");
        }
        expected.push_back("vlxsim serve: " + peer + " closed");
        EXPECT_EQ(Lines(ReadWholeFile(g_directory / "serve-errors")), expected);
    }
    EXPECT_EQ(Vlxsim({"serve", "-vv", "-v"}, kWithinFiveSeconds).status, 2) << "more than -vv";
}

}  // namespace
