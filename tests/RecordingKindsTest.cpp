// Each kind of the ring's events, as the line writer writes it, is read back by the reader as the
// same typed kind with every field of its row; a line without a field its row checks is damage.

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "support/ScratchFolder.h"
#include "vlxsim/cli/recording/EventKinds.h"
#include "vlxsim/cli/recording/Lines.h"
#include "vlxsim/cli/recording/Reader.h"

using namespace vlxsim::cli::recording;

namespace {

// An event of the kind with values the library could write: a timeout, masks, a cause.
vlxsim_Event EventOf(int ringKind) {
    vlxsim_Event event{};
    event.kind = ringKind;
    event.timeNs = 2'500'000'000;
    event.slot = 3;
    event.pid = 4242;
    event.op = VLXSIM_OP_REFRESH_WDT;
    event.argCount = 2;
    const std::int64_t values[VLXSIM_EVENT_VALUES] = {2, 0x3c, VLXSIM_CAUSE_EXPIRY, 4, 5, 6, 7};
    std::copy(std::begin(values), std::end(values), event.values);
    return event;
}

std::vector<Event> ReadBack(const std::filesystem::path& path, const std::string& lines,
                            std::size_t* problems) {
    std::ofstream(path) << StartLine("/backplane", 0) << lines << EndLine(3'000'000'000, 0);
    std::string why;
    const std::optional<Recording> recording = ReadRecording(path.string(), &why);
    std::vector<Event> events;
    if (recording) {
        *problems = recording->problemCount;
        recording->ForEachEvent([&](const Event& event) { events.push_back(event); }, &why);
    }
    return events;
}

}  // namespace

TEST(RecordingKindsTest, EveryKindOfTheRingIsReadBackAsItsKindWithItsFields) {
    ScratchFolder scratch("recording-kinds");
    int kinds = 0;
    for (int ringKind = 0; ringKind < VLXSIM_EVENT_KIND_END; ++ringKind) {
        const KindInfo* info = InfoOfRingKind(ringKind);
        if (info == nullptr) {
            continue;
        }
        ++kinds;
        const vlxsim_Event written = EventOf(ringKind);
        ASSERT_TRUE(CanBeTrue(written)) << info->name;
        std::size_t problems = 1;
        const std::vector<Event> events =
            ReadBack(scratch.path() / "kind.jsonl", EventLine(written, 0), &problems);
        EXPECT_EQ(problems, 0u) << info->name;
        ASSERT_EQ(events.size(), 3u) << info->name;
        EXPECT_EQ(events[0].kind, EventKind::kStart);
        EXPECT_EQ(events[1].kind, info->kind) << info->name;
        EXPECT_EQ(events[1].name, info->name);
        EXPECT_EQ(events[1].slot, 3) << info->name;
        EXPECT_EQ(events[1].pid, 4242) << info->name;
        for (int i = 0; i < info->fieldCount; ++i) {
            EXPECT_TRUE(events[1].fields.contains(info->fields[i].name))
                << info->name << " " << info->fields[i].name;
        }
        EXPECT_EQ(events[2].kind, EventKind::kEnd);
    }
    EXPECT_EQ(kinds, VLXSIM_EVENT_KIND_END - 1);  // every kind the library writes has its row
}

TEST(RecordingKindsTest, ALineWithoutAFieldItsKindChecksIsDamaged) {
    ScratchFolder scratch("recording-kinds");
    int checked = 0;
    for (int ringKind = 0; ringKind < VLXSIM_EVENT_KIND_END; ++ringKind) {
        const KindInfo* info = InfoOfRingKind(ringKind);
        for (int i = 0; info != nullptr && i < info->fieldCount; ++i) {
            if (info->fields[i].check == Check::kNone) {
                continue;
            }
            ++checked;
            Json line = Json::parse(EventLine(EventOf(ringKind), 0));
            line.erase(info->fields[i].name);
            std::size_t problems = 0;
            const std::vector<Event> events =
                ReadBack(scratch.path() / "damaged.jsonl", line.dump() + "\n", &problems);
            EXPECT_EQ(problems, 1u) << info->name << " without " << info->fields[i].name;
            EXPECT_EQ(events.size(), 2u) << info->name << " without " << info->fields[i].name;
        }
    }
    EXPECT_EQ(checked, 11);  // arm's two, refresh, expire, outputs' three, interrupt, delay's three
}

// The run's own lines: an expectation as it was decided, read back with its fields; one whose
// outcome is no boolean is damage. The start line names the scenario, the end line counts the
// reads left out.
TEST(RecordingKindsTest, AScenariosExpectationsAndNameAreReadBack) {
    ScratchFolder scratch("recording-kinds");
    const std::string held = ExpectLine(1'500'000'000, 2, 7, "expect state 2 off", true, "off");
    const std::string slotless = ExpectLine(2'000'000'000, -1, 9, "expect exit 0", false, "3");
    Json damaged = Json::parse(held);
    damaged["held"] = "yes";
    const std::filesystem::path path = scratch.path() / "expect.jsonl";
    const RunStart run{"tests/slow.vlx", false, "real"};
    std::ofstream(path) << StartLine("/backplane", 0, &run) << held << slotless << damaged.dump()
                        << "\n"
                        << EndLine(3'000'000'000, 0, 42);
    std::string why;
    const std::optional<Recording> recording = ReadRecording(path.string(), &why);
    ASSERT_TRUE(recording) << why;
    EXPECT_EQ(recording->problemCount, 1u);
    EXPECT_EQ(recording->scenario, "tests/slow.vlx");
    EXPECT_EQ(recording->runnerReads, "left out");
    EXPECT_EQ(recording->runnerReadsLeftOut, 42);
    std::vector<Event> expectations;
    recording->ForEachEvent(
        [&](const Event& event) {
            if (event.kind == EventKind::kExpect) {
                expectations.push_back(event);
            }
        },
        &why);
    ASSERT_EQ(expectations.size(), 2u);
    EXPECT_EQ(expectations[0].slot, 2);
    EXPECT_EQ(*expectations[0].Number("line"), 7);
    EXPECT_EQ(expectations[0].Text("text"), "expect state 2 off");
    EXPECT_EQ(expectations[0].fields["held"], true);
    EXPECT_EQ(expectations[1].slot, -1);
    EXPECT_EQ(expectations[1].fields["held"], false);
    EXPECT_EQ(expectations[1].Text("found"), "3");
}
