// What VLXSDK_TARGET may say, what a profile file may hold, and the one line the library says
// about either: the texts it takes, those it refuses (a bad file by its line), hostile paths,
// and the real library loading in a process of its own. And the library's one strict reading
// of numbers from outside, which a list of modules shares.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "support/RunProgram.h"
#include "support/ScratchBackplane.h"
#include "support/ServeProcess.h"
#include "vlxsim/vlxsim.h"

namespace fs = std::filesystem;

namespace {

// Both globals are shared by the whole suite. The optional puts off building the scratch backplane
// until SetUpTestSuite and lets TearDownTestSuite destroy it at a known point, rather than at
// static initialisation and exit.
std::optional<ScratchBackplane> g_scratch;
fs::path g_directory;  // g_scratch's

// What choosing the target said on standard error, and whether it could be used.
struct Chosen {
    // What vlxsim_UseTarget returned: 1 when the target was taken, 0 when it was refused.
    int used;
    // All of standard error during the call, final newline included, so comparing it for equality
    // also proves that no second line was written.
    std::string said;
};

// Brackets exactly one vlxsim_UseTarget call with googletest's capture. Captures of one stream do
// not nest, so a caller must not hold its own stderr capture around this. The target it sets
// belongs to the whole process and stays in force after the return, which is what lets a test make
// calls against it until TearDown.
Chosen Choose(const std::string& target) {
    testing::internal::CaptureStderr();
    const int used = vlxsim_UseTarget(target.c_str());
    return {used, testing::internal::GetCapturedStderr()};
}

// Builds the expected line with the target put in as it stands. It therefore fits only targets
// without control characters, which the library escapes; the test of escaping writes its expected
// lines out in full.
std::string Refusal(const std::string& target, const std::string& reason) {
    return "vlxsim: vlxsim_UseTarget: \"" + target + "\": " + reason + "; every call fails\n";
}

// Reads through the stream buffer, so blanks, line ends and odd bytes come back unchanged. A file
// that cannot be opened gives "" and no failure here.
std::string ReadFile(const fs::path& path) {
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// The temporary stream is closed at the end of its statement, so the text is completely written
// before the path is handed to the library. An existing file is truncated, which lets the loops
// below reuse one name for each case. The text goes out by its length, so a NUL byte inside it
// reaches the file.
fs::path WriteFile(const std::string& name, const std::string& text) {
    const fs::path path = g_directory / name;
    std::ofstream(path) << text;
    return path;
}

// Every operation fails at once, as with a refused backplane.
void ExpectEveryCallFails() {
    // Starts at a value no call here is asked to write, so the last check can tell that the two
    // failed reads left the caller's variable alone.
    uint32_t value = 7;
    EXPECT_EQ(uart_Open(""), 0);
    // The handle is a literal 1, not the 0 that uart_Open just gave, so the calls are tried with a
    // number that could be a real handle and do not fail merely for passing 0.
    EXPECT_EQ(vlx_WriteDO(1, 0, 32, 1), 0);
    EXPECT_EQ(vlx_ReadDO(1, 0, 32, &value), 0);
    EXPECT_EQ(vlx_WriteModuleSafeValueDO(1, 0, 32, 0), 0);
    EXPECT_EQ(vlx_ReadModuleSafeValueDO(1, 0, 32, &value), 0);
    EXPECT_EQ(vlx_SetModuleWDTConfig(1, 0, 1, 5, 0), 0);
    EXPECT_EQ(vlx_RefreshModuleWDT(1, 0), 0);
    // Failure is 0 here too, which is also what a status word with no bit set looks like.
    EXPECT_EQ(vlx_GetModuleWDTStatus(0, 0), 0u);
    EXPECT_EQ(vlx_SetModuleWDTInterruptStatus(0, 1), 0);
    // With a target that is taken but whose device does not answer, this call still returns 1, as
    // ModbusFaultsTest checks, because it asks the device nothing. The 0 here belongs to a refused
    // target.
    EXPECT_EQ(vlx_UnregisterSlotInterrupt(0), 0);
    EXPECT_EQ(uart_Close(1), 0);
    EXPECT_EQ(value, 7u);
}

// The scratch directory lasts for the suite, while the choice of target is undone after each test.
// Files written by one test stay for the later ones, so tests use different file names or
// overwrite.
class ModbusTargetTest : public testing::Test {
  protected:
    // Runs once, before the first test. The backplane has to be emplaced before its path is
    // copied, and WriteFile depends on that copy.
    static void SetUpTestSuite() {
        g_scratch.emplace("vlxsim-target");
        g_directory = g_scratch->path();
    }
    static void TearDownTestSuite() { g_scratch.reset(); }
    // The target is process-wide, so without this a refused or remote one would carry over into
    // the next test. Googletest runs it after a failed ASSERT as well.
    void TearDown() override { vlxsim_UseTarget("local"); }
};

TEST_F(ModbusTargetTest, TargetsAreTakenWithTheirDefaultsOrRefusedInOneLine) {
    // A copy in the scratch directory, so that one row can name its profile by path; the report
    // then shows that path where the others show a built-in name.
    const fs::path profile = WriteFile("eight.ini", ReadFile(VLXSIM_PROFILES "/coupler.ini"));
    const struct {
        std::string target;
        std::string said;  // what the device is, or why the text is refused
    } taken[] = {
        {"modbus://127.0.0.1",
         "modbus://127.0.0.1:1502 (profile vlxsim, timeout 500 ms, poll 20 ms)"},
        {"modbus://localhost:5020?timeout=100&poll=5",
         "modbus://localhost:5020 (profile vlxsim, timeout 100 ms, poll 5 ms)"},
        {"modbus://[::1]:1503?profile=coupler",
         "modbus://[::1]:1503 (profile coupler, timeout 500 ms, poll 20 ms)"},
        {"modbus://plc-7.plant_a?poll=60000&profile=vlxsim&timeout=60000",
         "modbus://plc-7.plant_a:1502 (profile vlxsim, timeout 60000 ms, poll 60000 ms)"},
        {"modbus://10.0.0.9?profile=" + profile.string(),
         "modbus://10.0.0.9:1502 (profile " + profile.string() + ", timeout 500 ms, poll 20 ms)"},
        {"modbus://" + std::string(253, 'h') + ":1",
         "modbus://" + std::string(253, 'h') + ":1 (profile vlxsim, timeout 500 ms, poll 20 ms)"},
        {"modbus://[::ffff:10.0.0.9]",
         "modbus://[::ffff:10.0.0.9]:1502 (profile vlxsim, timeout 500 ms, poll 20 ms)"},
    };
    // Whatever a target leaves out is filled in: port 1502, profile vlxsim, timeout 500 ms, poll
    // 20 ms. Options may come in any order, but the report has a fixed one. Taking a target does
    // not need its host to exist: 253 letters without a dot cannot be a DNS name, where a label
    // has at most 63, yet that row is taken.
    for (const auto& c : taken) {
        SCOPED_TRACE(c.target);
        const Chosen chosen = Choose(c.target);
        EXPECT_EQ(chosen.used, 1);
        EXPECT_EQ(chosen.said, "vlxsim: vlxsim_UseTarget: the I/O library drives " + c.said +
                                   ", not the simulated backplane\n");
    }
    const auto portOutOfRange = [](const char* port) {
        return std::string("the port is 1 to 65535, not \"") + port + "\"";
    };
    const struct {
        std::string target;
        std::string reason;
    } refused[] = {
        {"Local", "neither local nor modbus://HOST[:PORT]"},
        {"tcp://127.0.0.1:1502", "neither local nor modbus://HOST[:PORT]"},
        {"modbus://", "no host"},
        {"modbus://:1502", "no host"},
        {"modbus://plc one", "\"plc one\" is not a host name or address"},
        {"modbus://127.0.0.1:0", portOutOfRange("0")},
        {"modbus://127.0.0.1:65536", portOutOfRange("65536")},
        {"modbus://127.0.0.1:15o2", portOutOfRange("15o2")},
        {"modbus://127.0.0.1:1502:1", portOutOfRange("1502:1")},
        {"modbus://127.0.0.1:", "no port after the colon"},
        {"modbus://[::1", "an IPv6 address without its closing ]"},
        {"modbus://[::1]1502", "after the address, only :PORT"},
        {"modbus://[]:1502", "\"\" is not an IPv6 address"},
        {"modbus://[:::::]", "\":::::\" is not an IPv6 address"},
        {"modbus://[10.0.0.9]:1502", "\"10.0.0.9\" is not an IPv6 address"},
        {"modbus://[1::2::3]", "\"1::2::3\" is not an IPv6 address"},
        {"modbus://" + std::string(254, 'h'), "a host name has at most 253 characters, not 254"},
        {"modbus://" + std::string(100'000, 'h') + ":1502",
         "a host name has at most 253 characters, not 100000"},
        {"modbus://127.0.0.1:01502", portOutOfRange("01502")},
        {"modbus://127.0.0.1:+1502", portOutOfRange("+1502")},
        {"modbus://127.0.0.1: 1502", portOutOfRange(" 1502")},
        {"modbus://h?timeout=0500", "timeout is 1 to 60000 ms, not \"0500\""},
        {"modbus://h?poll=+5", "poll is 1 to 60000 ms, not \"+5\""},
        {"modbus://h?poll= 5", "poll is 1 to 60000 ms, not \" 5\""},
        {"modbus://h?timeout=0", "timeout is 1 to 60000 ms, not \"0\""},
        {"modbus://h?poll=fast", "poll is 1 to 60000 ms, not \"fast\""},
        {"modbus://h?poll=60001", "poll is 1 to 60000 ms, not \"60001\""},
        {"modbus://h?timeout=5&timeout=6", "timeout is given twice"},
        {"modbus://h?speed=9600", "no option \"speed\" (there are profile, timeout and poll)"},
        {"modbus://h?profile=", "profile without a value"},
        {"modbus://h?profile=coupler&", "no option \"\" (there are profile, timeout and poll)"},
        {"modbus://h?profile=no-such-profile",
         "profile no-such-profile: No such file or directory"},
    };
    // The first refusal follows a target that was taken, and each later one follows another
    // refusal. The failing calls show that a refusal replaces the earlier target, and that the
    // library does not quietly go back to the simulated backplane, where uart_Open would succeed.
    for (const auto& c : refused) {
        SCOPED_TRACE(c.target);
        const Chosen chosen = Choose(c.target);
        EXPECT_EQ(chosen.used, 0);
        EXPECT_EQ(chosen.said, Refusal(c.target, c.reason));
        ExpectEveryCallFails();
    }
    // An empty target means the same as local, and both are taken in silence. Coming straight
    // after the refusals, this also shows that a refused target does not stick.
    for (const char* local : {"local", ""}) {
        const Chosen chosen = Choose(local);
        EXPECT_EQ(chosen.used, 1);
        EXPECT_EQ(chosen.said, "");
        const int32_t port = uart_Open("");
        EXPECT_NE(port, 0) << "the simulated backplane again";
        // Exactly one: the connection just opened, with nothing left over from the failed opens
        // before it.
        EXPECT_EQ(vlxsim_OpenConnections(), 1);
        EXPECT_EQ(uart_Close(port), 1);
    }
}

TEST_F(ModbusTargetTest, ABadProfileIsRefusedByItsLine) {
    const std::string good = ReadFile(VLXSIM_PROFILES "/vlxsim.ini");
    // Cuts out the line that begins with the key. The search includes the newline before it and
    // the blank after it, so a key that merely contains this one does not match, and a key on the
    // first line would not be found. From "a\nrefresh = 5\nb\n", at is 1: "a\n" is kept, the
    // line's own end is found at 13, and "b\n" follows. The text is one line shorter, hence
    // lines(good) - 1 in the cases.
    const auto without = [&](const std::string& key) {
        const std::size_t at = good.find("\n" + key + " ");
        return good.substr(0, at + 1) + good.substr(good.find('\n', at + 1) + 1);
    };
    // Changes the first occurrence only, and from must occur in the text. The blank that ends
    // "first_unit = 1 " makes sure that the whole value is matched. With eight slots counted from
    // unit 250 the last would be 257, past the 255 a unit id can hold.
    const auto replaced = [&](const std::string& from, const std::string& to) {
        std::string text = good;
        // replace returns a reference to the local text, but the lambda's deduced return type is a
        // plain string, so the caller gets a copy. Declaring a reference return here would leave
        // it dangling.
        return text.replace(text.find(from), from.size(), to);
    };
    // Counts line ends. For a text that ends in one, this is the number of its last line, and one
    // more is the number of a line appended to it.
    const auto lines = [](const std::string& text) {
        return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
    };
    const struct {
        std::string text;
        // Counted from 1, with blank lines and comments included. A missing key has no line of its
        // own, so it is reported at the last line, which for an empty file is 1.
        int line;
        std::string what;
    } cases[] = {
        {"first_unit = 1\n", 1, "a key before [device] or [watchdog]"},
        {"[device]\n\n[devices]\nslots = 1\n", 3,
         "no section [devices] (there are [device] and [watchdog])"},
        {good + "[extra]\n", lines(good) + 1,
         "no section [extra] (there are [device] and [watchdog])"},
        {"[device]\nslots = 1" + std::string(1, '\0') + "2\n", 2, "a NUL byte: a profile is text"},
        {"[device]\nslots = 01\n", 2, "slots takes 1 to 8, not \"01\""},
        {"[device]\nslots = +1\n", 2, "slots takes 1 to 8, not \"+1\""},
        {"[device]\nchannels = register 011\n", 2,
         "channels takes 1 to 32, or \"register\" and a register, not \"register 011\""},
        {"[device]\nslots = \x1b[2J\n", 2, "slots takes 1 to 8, not \"\\x1b[2J\""},
        {"; the coupler\n[device]\nspeed = 3\n", 3, "no key speed in [device]"},
        {"[device]\nslots = 1\nslots = 2\n", 3, "slots is given a second time"},
        {"[device]\nslots = 9\n", 2, "slots takes 1 to 8, not \"9\""},
        {"[device]\nfirst_unit = 0x100\n", 2,
         "first_unit takes a unit id, 0 to 255, not \"0x100\""},
        {"[device]\noutputs = -1\n", 2, "outputs takes a register, 0 to 65535, not \"-1\""},
        {"[device]\noutputs = 12abc\n", 2, "outputs takes a register, 0 to 65535, not \"12abc\""},
        {"[device]\nchannels = register\n", 2,
         "channels takes 1 to 32, or \"register\" and a register, not \"register\""},
        {"[device]\nchannels = 33\n", 2,
         "channels takes 1 to 32, or \"register\" and a register, not \"33\""},
        {"[watchdog]\ntimeout_unit = min\n", 2, "timeout_unit takes s or ms, not \"min\""},
        {"[watchdog]\ntimed_out = 0x1002/16\n", 2,
         "timed_out takes REGISTER/BIT, the bit 0 to 15, not \"0x1002/16\""},
        {"[watchdog]\ninterrupt = off\n", 2,
         "interrupt takes a register, 0 to 65535, or none, not \"off\""},
        {"[device]\nslots\n", 2, "neither a [section] nor a key = value"},
        {"[device\nslots = 1\n", 1, "neither a [section] nor a key = value"},
        {"[device]\nslots = 1\n  slots = 2\n", 3, "slots is given a second time"},
        {"[device]\n; " + std::string(300, 'x') + "\n", 2, "longer than 197 characters"},
        {"", 1, "[device] has no channels (by the last line)"},
        {without("refresh"), lines(good) - 1, "[watchdog] has no refresh (by the last line)"},
        {without("status"), lines(good) - 1,
         "[watchdog] has no status, nor timed_out and safe_outputs (by the last line)"},
        {good + "timed_out = 7/0\n", lines(good) + 1,
         "status holds the status word: timed_out and safe_outputs go without it"},
        {replaced("first_unit = 1 ", "first_unit = 250"), 6,
         "the last slot's unit would be past 255"},
    };
    for (const auto& c : cases) {
        // Some cases hold a whole profile, so the trace shows just the start of the text.
        SCOPED_TRACE(c.text.substr(0, 60));
        // Every case goes to the same path, yet each must give its own message, so the library has
        // to read the file again at each choice of target.
        const fs::path path = WriteFile("bad.ini", c.text);
        const std::string target = "modbus://127.0.0.1?profile=" + path.string();
        const Chosen chosen = Choose(target);
        EXPECT_EQ(chosen.used, 0);
        EXPECT_EQ(chosen.said, Refusal(target, "profile " + path.string() + ": line " +
                                                   std::to_string(c.line) + ": " + c.what));
        ExpectEveryCallFails();
    }
}

// A line may have 197 characters, whatever its end: the one figure the refusal says.
TEST_F(ModbusTargetTest, AProfileLineMayHaveUpTo197Characters) {
    const std::string good = ReadFile(VLXSIM_PROFILES "/vlxsim.ini");
    for (const std::size_t characters : {197, 198}) {
        // The two characters of "; " count towards the length, so 197 takes 195 x's. Being a
        // comment, the line adds nothing to the profile, and its length is the one thing that can
        // be refused.
        const std::string line = "; " + std::string(characters - 2, 'x');
        // The long line is ended by \n, by \r\n and by the end of the file, and is then put first.
        // The end must not count: with \r\n a line of 197 characters takes 199 bytes and is still
        // taken.
        for (const std::string& text :
             {good + line + "\n", good + line + "\r\n", good + line, line + "\n" + good}) {
            // What remains after the profile and the long line is its end: 1, 2, 0 and 1
            // characters for the four texts.
            SCOPED_TRACE(std::to_string(characters) + " characters, then " +
                         std::to_string(text.size() - good.size() - characters) + " more");
            const fs::path path = WriteFile("long.ini", text);
            const std::string target = "modbus://127.0.0.1?profile=" + path.string();
            const int lineNumber =
                text.rfind(line, 0) == 0
                    ? 1
                    : static_cast<int>(std::count(good.begin(), good.end(), '\n')) + 1;
            const Chosen chosen = Choose(target);
            EXPECT_EQ(chosen.used, characters == 197 ? 1 : 0);
            if (characters == 198) {
                EXPECT_EQ(chosen.said, Refusal(target, "profile " + path.string() + ": line " +
                                                           std::to_string(lineNumber) +
                                                           ": longer than 197 characters"));
            }
        }
    }
}

// Control characters from outside, in a target or a profile's path, are escaped in what the
// library says: each report stays one line, and no escape sequence reaches the terminal.
TEST_F(ModbusTargetTest, ControlCharactersInATargetOrAPathAreEscapedInTheOneLine) {
    const fs::path bad = WriteFile("bad\nname.ini", "[device]\nslots = 9\n");
    // A profile that is taken, so that the line reporting success is tested for escaping too, not
    // just the refusals.
    const fs::path good =
        WriteFile("good\x1b[2Jname.ini", ReadFile(VLXSIM_PROFILES "/coupler.ini"));
    const std::string shownFolder = g_directory.string();
    const struct {
        std::string target;
        // The complete line, with the escapes spelled out as the characters a reader would see.
        std::string said;
    } cases[] = {
        {"modbus://plc\n7",
         "vlxsim: vlxsim_UseTarget: \"modbus://plc\\n7\": \"plc\\n7\" is not a host name or "
         "address; every call fails\n"},
        {"modbus://[::1\r]",
         "vlxsim: vlxsim_UseTarget: \"modbus://[::1\\r]\": \"::1\\r\" is not an IPv6 address; "
         "every call fails\n"},
        {"modbus://h:1\t2?poll=\x7f",
         "vlxsim: vlxsim_UseTarget: \"modbus://h:1\\t2?poll=\\x7f\": the port is 1 to 65535, "
         "not \"1\\t2\"; every call fails\n"},
        {"modbus://h?poll=1&ti\x1bme=5",
         "vlxsim: vlxsim_UseTarget: \"modbus://h?poll=1&ti\\x1bme=5\": no option \"ti\\x1bme\" "
         "(there are profile, timeout and poll); every call fails\n"},
        {"modbus://h?profile=" + bad.string(),
         "vlxsim: vlxsim_UseTarget: \"modbus://h?profile=" + shownFolder +
             "/bad\\nname.ini\": profile " + shownFolder +
             "/bad\\nname.ini: line 2: slots takes 1 to 8, not \"9\"; every call fails\n"},
        {"modbus://h?profile=" + (g_directory / "no\nsuch.ini").string(),
         "vlxsim: vlxsim_UseTarget: \"modbus://h?profile=" + shownFolder +
             "/no\\nsuch.ini\": profile " + shownFolder +
             "/no\\nsuch.ini: No such file or directory; every call fails\n"},
        {"modbus://h?profile=" + good.string(),
         "vlxsim: vlxsim_UseTarget: the I/O library drives modbus://h:1502 (profile " +
             shownFolder +
             "/good\\x1b[2Jname.ini, timeout 500 ms, poll 20 ms), not the simulated backplane\n"},
    };
    for (const auto& c : cases) {
        // Traces the expected line and not the target, whose raw control characters would
        // otherwise go to the terminal with a failure.
        SCOPED_TRACE(c.said);
        // Taken and refused targets share this table, and the text alone tells them apart. The
        // target with both a bad port and a bad poll is reported for its port, so the address is
        // judged before the options.
        EXPECT_EQ(Choose(c.target).said, c.said);
    }
}

// The library's numbers from outside are read alike, by one strict reading: digits only, with
// no blank, sign or leading zero. A list of modules as VLXSIM_MODULES gives it is one case.
TEST_F(ModbusTargetTest, ModulesAreReadWithTheStrictReadingOfNumbers) {
    const struct {
        const char* modules;
        const char* reason;  // nullptr: taken
    } cases[] = {
        {"0:32,1:16,5", nullptr},
        {"7:1,0", nullptr},
        {"", nullptr},
        {"01", "\"01\" is not SLOT or SLOT:CHANNELS"},
        {"+1", "\"+1\" is not SLOT or SLOT:CHANNELS"},
        {"0, 1", "\" 1\" is not SLOT or SLOT:CHANNELS"},
        {"1 ", "\"1 \" is not SLOT or SLOT:CHANNELS"},
        {"1:016", "\"1:016\" is not SLOT or SLOT:CHANNELS"},
        {"1:+16", "\"1:+16\" is not SLOT or SLOT:CHANNELS"},
        {"1: 16", "\"1: 16\" is not SLOT or SLOT:CHANNELS"},
        {"1:-5", "\"1:-5\" is not SLOT or SLOT:CHANNELS"},
        {"3:", "\"3:\" is not SLOT or SLOT:CHANNELS"},
        {"1\n2", "\"1\\n2\" is not SLOT or SLOT:CHANNELS"},
        {"8", "slot 8 is not one of 0 to 7"},
        {"2:0", "a module has 1 to 32 channels, not 0"},
        {"2:33", "a module has 1 to 32 channels, not 33"},
        {"4,4:8", "slot 4 is given twice"},
    };
    // Items are split at the commas with their blanks kept, so "0, 1" fails on " 1". An item of
    // the wrong form is quoted whole, as with "1:016". Once the form is right, the slot, the
    // channel count and repeated slots are judged, each with a reason of its own. An empty list,
    // and a slot without a count, are taken.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.modules);
        testing::internal::CaptureStderr();
        const int taken = vlxsim_UsePrivateBackplane(c.modules);
        const std::string said = testing::internal::GetCapturedStderr();
        EXPECT_EQ(taken, c.reason == nullptr ? 1 : 0);
        // The conditional evaluates just one branch, so a null reason is not appended to a string,
        // which would be undefined behaviour.
        EXPECT_EQ(said,
                  c.reason == nullptr ? "" : std::string("vlxsim: modules: ") + c.reason + "\n");
    }
}

TEST_F(ModbusTargetTest, OnlyARegularFileIsReadAsAProfileAndNothingBlocks) {
    // The large file is 65,537 bytes, one past the limit, and a single line of semicolons. That
    // line would also break the rule of 197 characters, so the expected reason shows that the size
    // is checked before any line is.
    const fs::path folder = g_directory / "folder", fifo = g_directory / "fifo",
                   large = WriteFile("large.ini", std::string(64 * 1024 + 1, ';')),
                   link = g_directory / "link.ini";
    fs::create_directory(folder);
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);  // no writer: reading it would wait for one
    fs::create_symlink(VLXSIM_PROFILES "/coupler.ini", link);
    const struct {
        fs::path path;
        // No line number comes before these reasons, unlike those of a bad profile: the file is
        // refused before its content is looked at.
        std::string why;
    } cases[] = {
        {folder, "not a regular file"},
        {fifo, "not a regular file"},
        {large, "larger than 64 KiB: not a profile"},
        {g_directory / "missing.ini", "No such file or directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const std::string target = "modbus://127.0.0.1?profile=" + c.path.string();
        // For the fifo, a library that opened it in the ordinary blocking way would hang here, so
        // a regression shows as a test that does not end rather than as a failed comparison.
        const Chosen chosen = Choose(target);
        EXPECT_EQ(chosen.used, 0);
        EXPECT_EQ(chosen.said, Refusal(target, "profile " + c.path.string() + ": " + c.why));
    }
    EXPECT_EQ(Choose("modbus://127.0.0.1?profile=" + link.string()).used, 1)
        << "a profile is only read: a link to one will do";
    EXPECT_TRUE(fs::is_fifo(fifo) && fs::is_directory(folder)) << "nothing at a path was touched";
}

// The real library as it loads in a process of its own: one line when the target is not
// local, nothing otherwise; and the vlxsim command, which works on this machine's backplane
// whatever the variable says.
TEST_F(ModbusTargetTest, AsTheLibraryLoadsItSaysOnceWhatItDrives) {
    ServeProcess server(g_directory);
    ASSERT_NE(server.port, 0) << server.Errors();
    const std::string served = "modbus://127.0.0.1:" + std::to_string(server.port);
    // Each probe is a new process, because the variable is acted on as the library loads, and the
    // library in this process has loaded already.
    const auto probe = [&](const RunOptions& environment) {
        return Execute({VLX_PROBE, "open"}, environment);
    };
    const ProgramRun remote = probe(RunOptions().Set("VLXSDK_TARGET", served + "?poll=50"));
    EXPECT_EQ(remote.err, "vlxsim: VLXSDK_TARGET: the I/O library drives " + served +
                              " (profile vlxsim, timeout 500 ms, poll 50 ms), not the simulated "
                              "backplane\n");
    // rfind from position 0 asks whether the output begins with the text. A nonzero port means
    // that the probe did connect to the server.
    EXPECT_EQ(remote.out.rfind("port=1 ", 0), 0u) << remote.out;
    const ProgramRun refused =
        probe(RunOptions().Set("VLXSDK_TARGET", "modbus://127.0.0.1?poll=0"));
    // The line names VLXSDK_TARGET where Refusal would name vlxsim_UseTarget, so it is written out
    // here. The port=0 below shows that the process still runs after the refusal, with its calls
    // failing.
    EXPECT_EQ(refused.err,
              "vlxsim: VLXSDK_TARGET: \"modbus://127.0.0.1?poll=0\": poll is 1 to 60000 ms, not "
              "\"0\"; every call fails\n");
    EXPECT_EQ(refused.out.rfind("port=0 ", 0), 0u) << refused.out;
    // The three ways to stay local: the word, an empty value and no variable at all, for which the
    // empty optional stands.
    for (const std::optional<std::string>& local :
         {std::optional<std::string>("local"), std::optional<std::string>(""),
          std::optional<std::string>()}) {
        const ProgramRun run = probe(local ? RunOptions().Set("VLXSDK_TARGET", *local)
                                           : RunOptions().Unset("VLXSDK_TARGET"));
        const std::string named = local ? "VLXSDK_TARGET=" + *local : "without VLXSDK_TARGET";
        EXPECT_EQ(run.err, "") << named;
        EXPECT_EQ(run.out.rfind("port=1 ", 0), 0u) << named << ": " << run.out;
    }

    // The target is well formed, so a command that heeded it would at least announce it on
    // standard error. Status 0, an empty error stream and the scratch backplane's own path in the
    // output show that it was not used.
    const ProgramRun status = ScratchBackplane::Vlxsim(
        {"status", "--json"}, RunOptions().Set("VLXSDK_TARGET", "modbus://127.0.0.1:1"));
    EXPECT_EQ(status.status, 0);
    EXPECT_EQ(status.err, "");
    EXPECT_NE(status.out.find("\"backplane\": \"" + (g_directory / "backplane").string() + "\""),
              std::string::npos)
        << status.out;
}

// A process that ends while the device's expiries come, one after another, to a callback that
// calls the library: it ends cleanly (under the sanitizers too), whenever in the stream it ends.
TEST_F(ModbusTargetTest, AProcessEndingWhileCallbacksComeEndsCleanly) {
    // One server outlives all four runs, so a later run meets the device as the earlier ones left
    // it.
    ServeProcess server(g_directory);
    ASSERT_NE(server.port, 0) << server.Errors();
    // Polling each millisecond makes the library notice expiries as quickly as its options allow,
    // which makes it likelier that the process ends with a callback under way.
    const RunOptions target = RunOptions().Set(
        "VLXSDK_TARGET", "modbus://127.0.0.1:" + std::to_string(server.port) + "?poll=1");
    // Four moments from 20 to 400 ms, given as text because they are arguments of the probe. They
    // spread the end of the process over the stream of expiries, since a fault in ending may show
    // at one moment and not at another.
    for (const char* microseconds : {"20000", "60000", "150000", "400000"}) {
        SCOPED_TRACE(microseconds);
        const ProgramRun run = Execute({VLX_PROBE, "exit-in-callback", microseconds}, target);
        // A crash in the polling thread or during the process's teardown would give another
        // status.
        EXPECT_EQ(run.status, 0) << run.err;
        // The target's line; then, for expiries forced faster than a device's timeouts can
        // run out, the lines that say the count was not believed, and nothing else.
        const std::vector<std::string> lines = Lines(run.err);
        // Has to stop the test when nothing was said, since the next check reads lines[0].
        ASSERT_FALSE(lines.empty());
        EXPECT_NE(lines[0].find("the I/O library drives"), std::string::npos) << run.err;
        // There may be no further lines at all. Text of another kind, such as a sanitizer's
        // report, fails the check even if the exit status was 0.
        for (std::size_t line = 1; line < lines.size(); ++line) {
            EXPECT_NE(lines[line].find("more than it can have counted"), std::string::npos)
                << run.err;
        }
    }
}

}  // namespace
