/*
 * Tests for the HCI command dialog against a real chat engine on a simulated controller. Each test
 * runs in a fresh temporary directory, because the dialog reads parlet.hci from the current
 * directory. Files are written as two bytes per character, low byte first. A test counts what
 * reached the controller after a given index and compares it with the packets expected. Message
 * boxes are collected instead of shown, so their text, caption and icon can be checked.
 */
#include "chat/ui/hci_commands_dlg.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QListWidget>
#include <QPushButton>
#include <QTimer>
#include <filesystem>
#include <fstream>
#include <random>

#include "chat/chat_engine.h"
#include "chat/testing/sim_controller.h"
#include "chat/ui/testing/ui_test_support.h"
#include "transports/core/transport_facade.h"

namespace {

using namespace ui_testing;

std::string narrow(const wchar_t* text) {
    return QString::fromWCharArray(text).toStdString();
}

class HciCommands : public ::testing::Test {
  protected:
    void SetUp() override {
        setenv("PARLET_AUDIO", "none", 1);
        // mkdtemp fills in the X's in place, so pattern then holds the directory that was made.
        char pattern[] = "/tmp/parlet2-hci-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        ASSERT_EQ(chdir(dir_.c_str()), 0);
        SimOptions options;
        options.address.set(0x0002, 0x5B, 0x123456);
        config_ = new SimControllerConfig(std::make_shared<SimAir>(), options);
        add_ref(config_);
        TransportConfigResult result(true, config_);
        add_ref(config_);
        handle_ = std::make_unique<TransportConfigHandle>(result);
        engine_ = create_chat_engine(handle_.get());
        ASSERT_NE(engine_, nullptr);
        // The engine's own start-up command goes out on the worker thread; a
        // test that counts commands starts after it.
        ASSERT_TRUE(Eventually([&] { return !commands_after(0).empty(); }));
        TakeBoxes();
    }
    void TearDown() override {
        delete engine_;
        handle_.reset();
        release(config_);
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }
    void write_file(const std::wstring& text) {
        std::ofstream out("parlet.hci", std::ios::binary);
        // Low byte first, then high byte: each character takes two bytes in the file.
        for (wchar_t c : text)
            out.put(static_cast<char>(c)).put(static_cast<char>(c >> 8));
    }
    // What reached the controller on the command channel after `from`.
    std::vector<std::vector<uint8_t>> commands_after(size_t from) {
        std::vector<std::vector<uint8_t>> out;
        auto sent = config_->controller()->sent();
        for (size_t i = from; i < sent.size(); ++i)
            if (sent[i].channel() == 5)
                out.emplace_back(sent[i].data(), sent[i].data() + sent[i].size());
        return out;
    }
    // Runs the dialog modally while `during` acts on it.
    int run(CHciCommandsDlg& dialog, std::function<void()> during) {
        // The timer fires inside exec's modal loop. It accepts only if the dialog is still
        // visible, because a dialog that closed itself has already left the loop.
        QTimer::singleShot(0, [&] {
            if (during)
                during();
            if (dialog.isVisible())
                dialog.accept();
        });
        return dialog.exec();
    }

    std::string dir_;
    SimControllerConfig* config_ = nullptr;
    std::unique_ptr<TransportConfigHandle> handle_;
    CChatEngine* engine_ = nullptr;
};

TEST_F(HciCommands, GoodLinesAreListedAndSentOnePacketEach) {
    std::wstring longest = L"13 0C F8";  // Change Local Name: 248 bytes of name
    for (int i = 0; i < 248; ++i)
        longest += L" 5A";
    // Five entries are listed: reset, read bd addr, bad, long and empty. Nothing from the line
    // without '#' onwards appears.
    write_file(L"reset#03 0c 00\r\nread bd addr#09 10 00\nbad#0x09\nlong#" + longest +
               L"\nempty#\nafter an empty line\nnot listed#01");
    CHciCommandsDlg dialog;
    dialog.SetTransport(engine_->Facade());
    size_t before = config_->controller()->sent().size();
    run(dialog, [&] {
        QListWidget* list = dialog.List();
        ASSERT_EQ(list->count(), 5);
        EXPECT_EQ(list->item(0)->text(), "reset");
        EXPECT_EQ(list->item(4)->text(), "empty");
        dialog.OnSend();  // no selection: nothing
        list->setCurrentRow(0);
        Find<QPushButton>(&dialog, 1013)->click();
        list->setCurrentRow(1);
        dialog.OnSend();
        // Row 3 is the long entry: 3 header bytes plus 248 name bytes, 251 in all, sent as one
        // packet.
        list->setCurrentRow(3);
        dialog.OnSend();
        // Row 2, "bad", is the one that fails to parse and gives the single box.
        list->setCurrentRow(2);
        dialog.OnSend();  // malformed
    });
    ASSERT_TRUE(Eventually([&] { return commands_after(before).size() >= 3; }));
    auto sent = commands_after(before);
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0], (std::vector<uint8_t>{0x03, 0x0C, 0x00}));
    EXPECT_EQ(sent[1], (std::vector<uint8_t>{0x09, 0x10, 0x00}));
    std::vector<uint8_t> name{0x13, 0x0C, 0xF8};
    name.resize(3 + 248, 0x5A);
    EXPECT_EQ(sent[2], name);
    auto boxes = TakeBoxes();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text, L"Malformed HCI packet.");
    EXPECT_EQ(boxes[0].caption, L"Error");
    EXPECT_EQ(boxes[0].icon, platform::MESSAGE_BOX_STOP);
}

TEST_F(HciCommands, EntriesThatAreNoWholeCommandAreRefusedAndTheNextOneStillArrives) {
    std::wstring too_long;
    for (int i = 0; i < 300; ++i)
        too_long += L"FF";
    // The first five entries each fail parsing or the command check, each with its own box.
    // Refusing them must not stop the last one, inquiry, from being sent.
    write_file(L"empty#\none#01\nlenlie#01 10 05\nlong#" + too_long +
               L"\ntail#09 10 00 AA BB\ninquiry#01 04 05 33 8B 9E 08 00");
    CHciCommandsDlg dialog;
    dialog.SetTransport(engine_->Facade());
    size_t before = config_->controller()->sent().size();
    run(dialog, [&] {
        ASSERT_EQ(dialog.List()->count(), 6);
        for (int row = 0; row < 6; ++row) {
            dialog.List()->setCurrentRow(row);
            dialog.OnSend();
        }
    });
    ASSERT_TRUE(Eventually([&] { return !commands_after(before).empty(); }));
    EXPECT_EQ(
        commands_after(before),
        (std::vector<std::vector<uint8_t>>{{0x01, 0x04, 0x05, 0x33, 0x8B, 0x9E, 0x08, 0x00}}));
    auto boxes = TakeBoxes();
    ASSERT_EQ(boxes.size(), 5u);
    for (const auto& box : boxes) {
        EXPECT_EQ(box.text, L"Malformed HCI packet.");
        EXPECT_EQ(box.caption, L"Error");
    }
}

TEST_F(HciCommands, AMissingFileIsReportedAndTheDialogClosesByItself) {
    CHciCommandsDlg dialog;
    dialog.SetTransport(engine_->Facade());
    // With no file, exec itself shows the box and rejects, with no timer from the test.
    EXPECT_EQ(dialog.exec(), QDialog::Rejected);  // returns without any help
    auto boxes = TakeBoxes();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text, L"parlet.hci does not exist.");
    EXPECT_EQ(boxes[0].caption, L"File Error");
}

TEST_F(HciCommands, WhatIsNoCommandFileIsNamedForWhatItIs) {
    struct Case {
        std::function<int()> make;
        const wchar_t* text;
    } cases[] = {
        {[] { return mkfifo("parlet.hci", 0600); }, L"parlet.hci is a FIFO, not a file."},
        {[] { return symlink("/dev/zero", "parlet.hci"); }, L"parlet.hci is a device, not a file."},
        {[] { return mkdir("parlet.hci", 0700); }, L"parlet.hci is a folder, not a file."},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(c.make(), 0) << narrow(c.text);
        CHciCommandsDlg dialog;
        dialog.SetTransport(engine_->Facade());
        EXPECT_EQ(dialog.exec(), QDialog::Rejected);  // closes by itself
        auto boxes = TakeBoxes();
        ASSERT_EQ(boxes.size(), 1u) << narrow(c.text);
        EXPECT_EQ(boxes[0].text, c.text);
        EXPECT_EQ(boxes[0].caption, L"File Error");
        std::filesystem::remove("parlet.hci");
    }
}

TEST_F(HciCommands, EntriesPastTheReadingLimitAreCountedInAWarning) {
    // Lines of 16 characters, 32 bytes each: the limit holds 32768 of them.
    std::wstring text;
    // Each line, "n" plus five digits, '#', "03 0C 00" and a newline, is 16 characters, which is
    // 32 bytes on disk. 1048576 / 32 = 32768 lines fit, and the 3 extra lines are the ones
    // counted.
    const size_t listed = kHciCommandFileLimit / 32;
    for (size_t i = 0; i < listed + 3; ++i) {
        wchar_t line[32];
        swprintf(line, 32, L"n%05zu#03 0C 00\n", i);
        text += line;
    }
    write_file(text);
    CHciCommandsDlg dialog;
    dialog.SetTransport(engine_->Facade());
    run(dialog, [&] { EXPECT_EQ(static_cast<size_t>(dialog.List()->count()), listed); });
    auto boxes = TakeBoxes();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text,
              L"parlet.hci is longer than 1048576 bytes: only the entries within them are "
              L"listed; 3 more are not.");
    EXPECT_EQ(boxes[0].caption, L"Warning");
}

// Twenty files of 4096 random bytes each. Whatever gets listed is sent row by row, and afterwards
// the directory must still hold only parlet.hci.
TEST_F(HciCommands, BinaryJunkNeverBreaksIt) {
    std::mt19937 random(11);
    for (int round = 0; round < 20; ++round) {
        {
            std::ofstream out("parlet.hci", std::ios::binary);
            for (int i = 0; i < 4096; ++i)
                out.put(static_cast<char>(random()));
        }
        CHciCommandsDlg dialog;
        dialog.SetTransport(engine_->Facade());
        run(dialog, [&] {
            for (int i = 0; i < dialog.List()->count(); ++i) {
                dialog.List()->setCurrentRow(i);
                dialog.OnSend();
            }
        });
        TakeBoxes();
    }
    // Nothing was written beside the file.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_),
                            std::filesystem::directory_iterator()),
              1);
}

}  // namespace
