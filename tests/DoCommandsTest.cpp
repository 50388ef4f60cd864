// "Write DO", "Clear DO" and "Read DO" through the real dialog on the simulated backplane.

#include <vector>

#include "dio/DoCommands.h"
#include "support/ToolFixture.h"

namespace {

using Calls = std::vector<std::string>;

// Slot 2 is given 16 channels, so tests on it type that count, while tests on the other slots
// leave the channel field at its default. Slot 3 has no module, so a press on it fails.
class DoCommandsTest : public ToolTest {
  protected:
    DoCommandsTest() : ToolTest("0,1,2:16,4,5,6,7") {}  // slot 3 is empty
};

TEST_F(DoCommandsTest, EachPressMakesOneDoCallInsideItsOwnConnection) {
    driver->Type(IDC_SLOT, L"2");
    driver->Type(IDC_CHANNELS, L"16");
    driver->Type(IDC_DO_VALUE, L"ff00");
    driver->Click(IDC_WRITE_DO);
    // The whole list is compared, so a second open, a missing close or an extra DO call fails the
    // test.
    EXPECT_EQ(TakeCallsOfOnePress(),
              (Calls{"uart_Open(\"\") = {P}", "vlx_WriteDO({P}, 2, 16, 0xff00) = 1",
                     "uart_Close({P}) = 1"}));
    driver->Click(IDC_READ_DO);
    EXPECT_EQ(TakeCallsOfOnePress(),
              (Calls{"uart_Open(\"\") = {P}", "vlx_ReadDO({P}, 2, 16, 1) = 1 [0xff00]",
                     "uart_Close({P}) = 1"}));
    EXPECT_EQ(driver->Text(IDC_DO_READBACK), L"ff00");
    driver->Click(IDC_CLEAR_DO);
    EXPECT_EQ(TakeCallsOfOnePress(),
              (Calls{"uart_Open(\"\") = {P}", "vlx_WriteDO({P}, 2, 16, 0x0) = 1",
                     "uart_Close({P}) = 1"}));
    // The module's own state is checked because the read-back field still shows the ff00 of the
    // earlier read.
    EXPECT_EQ(Module(2).outputs, 0u);
    EXPECT_EQ(driver->Text(IDC_DO_READBACK), L"ff00") << "Clear DO leaves the read-back as it was";
    EXPECT_EQ(driver->Text(IDC_DO_VALUE), L"ff00");
    driver->Click(IDC_READ_DO);
    EXPECT_EQ(driver->Text(IDC_DO_READBACK), L"0");
    EXPECT_TRUE(driver->MessageBoxTexts().empty());
}

// No value or channel count is typed, so this checks the dialog's initial texts: 4294967295 is
// 0xffffffff, shown in the read-back without a prefix.
TEST_F(DoCommandsTest, DefaultValueWritesAllThirtyTwoBitsAndReadsBack) {
    driver->Type(IDC_SLOT, L"1");
    driver->Click(IDC_WRITE_DO);
    EXPECT_EQ(Module(1).outputs, 4294967295u);
    driver->Click(IDC_READ_DO);
    EXPECT_EQ(driver->Text(IDC_DO_READBACK), L"ffffffff");
    EXPECT_EQ(g_nWdtSlot, 1);
}

TEST_F(DoCommandsTest, EmptyValueMakesTheSameCallAsClearDo) {
    driver->Type(IDC_SLOT, L"4");
    driver->Type(IDC_DO_VALUE, L"");
    driver->Click(IDC_WRITE_DO);
    // Taken before the next click, so each list holds the calls of one press.
    const Calls written = TakeCallsOfOnePress();
    driver->Click(IDC_CLEAR_DO);
    EXPECT_EQ(written, TakeCallsOfOnePress());
    EXPECT_EQ(g_nWdtSlot, 4);
}

TEST_F(DoCommandsTest, OnlyWriteDoRecordsItsSlotEvenWhenItFails) {
    // None of the slots typed below is 0, so a handler that recorded its slot by mistake would
    // change this value.
    g_nWdtSlot = 0;
    driver->Type(IDC_SLOT, L"3");
    driver->Click(IDC_READ_DO);
    driver->Click(IDC_CLEAR_DO);
    EXPECT_EQ(g_nWdtSlot, 0);
    driver->Type(IDC_SLOT, L"1");
    driver->Click(IDC_WRITE_DO);
    driver->Type(IDC_SLOT, L"3");
    driver->Click(IDC_CLEAR_DO);
    driver->Click(IDC_READ_DO);
    EXPECT_EQ(g_nWdtSlot, 1);

    // Slot 5 has a module but is made to fail, and its number is still recorded.
    vlxsim_FailSlot(5);
    driver->Type(IDC_SLOT, L"5");
    driver->Click(IDC_WRITE_DO);
    EXPECT_EQ(g_nWdtSlot, 5);
    EXPECT_EQ(driver->MessageBoxTexts().back(), L"Write DO error");
}

TEST_F(DoCommandsTest, FailuresShowTheHandlersBoxAfterTheCloseAndKeepTheReadBack) {
    driver->Type(IDC_SLOT, L"3");  // no module there
    const struct {
        int button;
        const wchar_t* text;
    } presses[] = {{IDC_WRITE_DO, L"Write DO error"},
                   {IDC_CLEAR_DO, L"Clear DO error"},
                   {IDC_READ_DO, L"READ DO error"}};
    for (const auto& press : presses) {
        // These start values fail the checks below if no box appears at all.
        int openWhileShown = -1;
        std::wstring caption;
        std::vector<std::wstring> buttons;
        bool icon = true;
        driver->OnMessageBox([&](CMessageBoxView& box) {
            openWhileShown = vlxsim_OpenConnections();
            caption = box.Caption();
            buttons = box.Buttons();
            icon = box.HasIcon();
            box.ClickOk();
        });
        driver->Click(press.button);
        EXPECT_EQ(driver->MessageBoxTexts().back(), press.text);
        EXPECT_EQ(openWhileShown, 0) << "the box came before the connection was closed";
        EXPECT_EQ(caption, L"Quillmere");
        EXPECT_EQ(buttons, std::vector<std::wstring>{L"OK"});
        EXPECT_FALSE(icon);
    }
    // The last callback holds references to locals of the loop body, which are gone by now. The
    // failing read further down shows another box and would write through them.
    driver->OnMessageBox(nullptr);
    EXPECT_EQ(driver->Text(IDC_DO_READBACK), L"") << "a failed read before any good one";

    // A good read fills the field with ffffffff first, so the failing read after it has something
    // to keep.
    driver->Type(IDC_SLOT, L"0");
    driver->Click(IDC_WRITE_DO);
    driver->Click(IDC_READ_DO);
    driver->Type(IDC_CHANNELS, L"16");  // not the module's channel count
    driver->Click(IDC_READ_DO);
    EXPECT_EQ(driver->Text(IDC_DO_READBACK), L"ffffffff");
    EXPECT_EQ(driver->MessageBoxTexts().back(), L"READ DO error");
}

// The result matches the first nine characters, 000000001. All ten would give 12, which is no slot
// here.
TEST_F(DoCommandsTest, SlotTextOfTenCharactersSelectsSlotOne) {
    driver->Type(IDC_SLOT, L"0000000012");
    driver->Click(IDC_WRITE_DO);
    EXPECT_EQ(g_nWdtSlot, 1);
    EXPECT_EQ(Module(1).outputs, 0xFFFFFFFFu);
}

}  // namespace
