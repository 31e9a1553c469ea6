/*
 * Tests of the module side of the simulator. They cover parsing of module.conf text, opening a
 * module folder and keeping its flash, EEPROM and processor state in files, and the atomic file
 * writer and whole-file reader that state relies on. They also cover turning transport texts into
 * a module folder and mutex name, the checks on who owns the module folders, and the module lock.
 * Most tests build their files in a fresh TempDir, so each starts with nothing on disk. The
 * folder-ownership and lock tests need a second user and skip themselves when the process cannot
 * become it.
 */
#include "outside/zorvex/sim_module.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>

#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "outside/zorvex/testing/sim_test_support.h"
#include "platform/testing/child_as_user.h"

using simtest::TempDir;

// One text covers the accepted forms: a line starting with '#' is skipped, a CRLF ending is
// accepted, numbers may be decimal or 0x hexadecimal, loader_id keeps its inner blank, and
// no_stack_id=1 leaves stack_id empty. mem. addresses are hexadecimal in either case, and the
// value "fail" stores an empty word instead of a number.
TEST(ModuleConfig, ReadsKeysNumbersAndMemory) {
    sim::ModuleConfig c;
    std::string err;
    ASSERT_TRUE(
        sim::parse_module_config("# a module\n"
                                 "core_type = 1\r\n"
                                 "flash_sectors=32\n"
                                 "flash_manufacturer=0x1F\n"
                                 "loader_id=Boot 7\n"
                                 "no_stack_id=1\n"
                                 "mem.fe81=0x0501\n"
                                 "mem.FF00=fail\n",
                                 &c, &err))
        << err;
    EXPECT_EQ(c.core_type, 1);
    EXPECT_EQ(c.flash_sectors, 32);
    EXPECT_EQ(c.flash_manufacturer, 0x1F);
    EXPECT_EQ(c.loader_id, "Boot 7");
    EXPECT_FALSE(c.stack_id.has_value());
    EXPECT_EQ(c.memory.at(0xFE81), 0x0501);
    // The word set to "fail" is present in the map but holds no value; zorvex_test shows a
    // transport read of such a word failing.
    EXPECT_FALSE(c.memory.at(0xFF00).has_value());
}

// Each bad line must be refused with the listed cause in the error; "12x" shows a value must be a
// number to its end, and mem.10000 and 0x10000 show that addresses and words are held to 16 bits.
TEST(ModuleConfig, RefusesGarbledLines) {
    struct Case {
        const char* text;
        const char* why;
    } cases[] = {
        {"flash_sectors\n", "no '='"},           {"flash_sectors=lots\n", "not a number"},
        {"flash_sectors=12x\n", "not a number"}, {"colour=blue\n", "unknown key"},
        {"mem.10000=1\n", "bad memory address"}, {"mem.ff9a=0x10000\n", "bad memory word"},
        {"flash_sectors=-1\n", "out of range"},  {"eeprom_log2=40\n", "out of range"},
    };
    for (const auto& c : cases) {
        // A fresh config for each case, so fields filled by an earlier case cannot hide a failure.
        sim::ModuleConfig config;
        std::string err;
        EXPECT_FALSE(sim::parse_module_config(c.text, &config, &err)) << c.text;
        EXPECT_NE(err.find(c.why), std::string::npos) << c.text << " -> " << err;
    }
}

// With flash_sectors=2 and eeprom_log2=4 the flash is 2 * kSectorWords words and the EEPROM 2^4 =
// 16 bytes, both starting erased as 0xFFFF words and 0xFF bytes; the processor starts out running.
TEST(Module, StateFilesStartErasedAndPersist) {
    TempDir dir;
    simtest::write_file(dir / "m/module.conf", "flash_sectors=2\neeprom_log2=4\n");
    std::string err;
    auto m = sim::Module::open(dir / "m", &err);
    ASSERT_TRUE(m) << err;
    auto flash = m->load_flash();
    ASSERT_EQ(flash.size(), 2 * sim::kSectorWords);
    EXPECT_EQ(flash[0], 0xFFFF);
    flash[1] = 0x1234;
    ASSERT_TRUE(m->store_flash(flash, &err)) << err;
    std::string bytes = simtest::read_file(dir / "m/flash.bin");
    // Two bytes per word, so two sectors take 4 * kSectorWords bytes, and word 1 (0x1234) sits at
    // bytes 2 and 3 with its low byte first.
    ASSERT_EQ(bytes.size(), 4 * sim::kSectorWords);
    EXPECT_EQ(static_cast<unsigned char>(bytes[2]), 0x34);  // little-endian words
    EXPECT_EQ(static_cast<unsigned char>(bytes[3]), 0x12);
    // A second open of the same folder reads the stored word back from flash.bin, so the state
    // lives in the files and not in the Module object.
    EXPECT_EQ(sim::Module::open(dir / "m", &err)->load_flash()[1], 0x1234);

    EXPECT_EQ(m->load_eeprom(), std::vector<uint8_t>(16, 0xFF));
    EXPECT_TRUE(m->xap_running());
    ASSERT_TRUE(m->set_xap_running(false, &err));
    EXPECT_FALSE(m->xap_running());
    // None of the stores above may leave a ".tmp." file behind.
    EXPECT_EQ(simtest::temporaries_in(dir.path()), 0);
}

// A folder without module.conf is not a module: open returns null and the error says "no module".
TEST(Module, MissingConfIsNoModule) {
    TempDir dir;
    std::string err;
    EXPECT_FALSE(sim::Module::open(dir / "none", &err));
    EXPECT_NE(err.find("no module"), std::string::npos);
}

// When module.conf sets no mem. words, reads come from defaults chosen by core_type; an address
// beyond 16 bits (0x10000) cannot be read at all.
TEST(Module, DefaultMemoryFollowsTheCoreType) {
    TempDir dir;
    simtest::write_file(dir / "new/module.conf", "core_type=2\n");
    simtest::write_file(dir / "old/module.conf", "core_type=1\n");
    std::string err;
    uint16_t w = 0;
    auto m = sim::Module::open(dir / "new", &err);
    ASSERT_TRUE(m->read_word(0xFF9A, &w));
    EXPECT_EQ(w, 0x4A02);
    auto old = sim::Module::open(dir / "old", &err);
    ASSERT_TRUE(old->read_word(0xFE81, &w));
    EXPECT_EQ(w, 0x0301);
    EXPECT_FALSE(old->read_word(0x10000, &w));
}

TEST(WriteFileAtomically, FailureLeavesTheOldFileAndNoTemporary) {
    TempDir dir;
    simtest::write_file(dir / "file", "old");
    // A file size limit stops the write half way, for root too; the child
    // reports what it saw in its exit code.
    pid_t child = fork();
    // The limit is set in a forked child so the test process itself can still write files
    // afterwards.
    ASSERT_GE(child, 0);
    if (child == 0) {
        // With SIGXFSZ ignored, the over-limit write fails with an error instead of killing the
        // child, so write_file_atomically gets to report the failure.
        signal(SIGXFSZ, SIG_IGN);
        // A limit of 1 byte lets the 3-byte "new" start but not finish.
        struct rlimit limit = {1, 1};
        setrlimit(RLIMIT_FSIZE, &limit);
        std::string err;
        bool written = sim::write_file_atomically(dir / "file", "new", 3, &err);
        // Exit 1 means the write claimed success, 2 means it failed for a reason other than
        // "cannot write", and 0 is the expected failure.
        _exit(written ? 1 : err.find("cannot write") == std::string::npos ? 2 : 0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // The failed write must leave the old content in place and remove its temporary.
    EXPECT_EQ(simtest::read_file(dir / "file"), "old");
    EXPECT_EQ(simtest::temporaries_in(dir.path()), 0);
    std::string err;
    // A target inside a missing folder must also fail; this needs no child.
    EXPECT_FALSE(sim::write_file_atomically(dir / "no/such/dir/file", "x", 1, &err));
}

TEST(WriteFileAtomically, ALinkPlantedAtTheTemporaryNameIsNotFollowed) {
    TempDir dir;
    simtest::write_file(dir / "victim", "precious");
    // The writer's temporaries are named <target>.tmp.<pid>, so this is the name this very process
    // would use for "file".
    std::string temp = dir / ("file.tmp." + std::to_string(getpid()));
    ASSERT_EQ(symlink((dir / "victim").c_str(), temp.c_str()), 0);
    std::string err;
    ASSERT_TRUE(sim::write_file_atomically(dir / "file", "new", 3, &err)) << err;
    // The link's target keeps its content, so the writer did not write through the planted link.
    EXPECT_EQ(simtest::read_file(dir / "victim"), "precious");
    EXPECT_EQ(simtest::read_file(dir / "file"), "new");
    struct stat st {};
    ASSERT_EQ(lstat(temp.c_str(), &st), 0);  // a live process's name is left alone
    EXPECT_TRUE(S_ISLNK(st.st_mode));
}

TEST(WriteFileAtomically, StaleTemporariesOfDeadProcessesAreRemoved) {
    // A child that has exited and been reaped leaves a pid with no live process behind it.
    pid_t dead = fork();
    ASSERT_GE(dead, 0);
    if (dead == 0)
        _exit(0);
    ASSERT_EQ(waitpid(dead, nullptr, 0), dead);
    TempDir dir;
    const std::string stale = "file.tmp." + std::to_string(dead);
    // Names for the same target with the dead pid, with or without a suffix, are stale and must
    // go. The name with pid 1 is kept because that process lives, and other.tmp.<pid> is kept
    // because it belongs to another target.
    simtest::write_file(dir / stale, "half");
    simtest::write_file(dir / (stale + ".1"), "half");
    simtest::write_file(dir / "file.tmp.1", "init's");  // pid 1 lives
    simtest::write_file(dir / ("other.tmp." + std::to_string(dead)), "not ours");
    std::string err;
    ASSERT_TRUE(sim::write_file_atomically(dir / "file", "new", 3, &err)) << err;
    EXPECT_FALSE(simtest::exists(dir / stale));
    EXPECT_FALSE(simtest::exists(dir / (stale + ".1")));
    EXPECT_TRUE(simtest::exists(dir / "file.tmp.1"));
    EXPECT_TRUE(simtest::exists(dir / ("other.tmp." + std::to_string(dead))));
}

// Each non-regular target is refused with its kind named in the error and is left as it was, and
// no temporary remains.
TEST(WriteFileAtomically, RefusesATargetThatIsNotARegularFile) {
    TempDir dir;
    simtest::write_file(dir / "real", "real");
    ASSERT_EQ(symlink((dir / "real").c_str(), (dir / "link").c_str()), 0);
    ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
    std::filesystem::create_directories(dir / "dir");
    std::vector<std::pair<std::string, std::string>> cases = {
        {"link", "a symbolic link"}, {"fifo", "a FIFO"}, {"dir", "a directory"}};
    // Making a device node needs privilege, so that case is added only when mknod succeeds.
    if (mknod((dir / "null").c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0)
        cases.emplace_back("null", "a character device");
    for (const auto& [name, kind] : cases) {
        std::string err;
        EXPECT_FALSE(sim::write_file_atomically(dir / name, "new", 3, &err)) << name;
        EXPECT_NE(err.find(kind + ", not a regular file"), std::string::npos) << err;
        struct stat st {};
        // lstat sees the entry itself, so a link or FIFO replaced by a regular file would show up
        // here.
        EXPECT_EQ(lstat((dir / name).c_str(), &st), 0);
        EXPECT_FALSE(S_ISREG(st.st_mode)) << name << " was replaced";
    }
    EXPECT_EQ(simtest::read_file(dir / "real"), "real");
    EXPECT_EQ(simtest::temporaries_in(dir.path()), 0);
}

// read_whole_file checks the file type before reading, since a FIFO would block and /dev/zero
// would never end; it also refuses a file longer than the limit.
TEST(ReadWholeFile, RefusesWhatIsNotARegularFileOrTooLong) {
    TempDir dir;
    ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
    simtest::write_file(dir / "ten", "0123456789");
    struct Case {
        std::string path;
        size_t limit;
        const char* why;
    } cases[] = {
        {dir / "fifo", 100, "not a regular file"},  // would block for ever
        {"/dev/zero", 100, "not a regular file"},   // would never end
        {dir.path(), 100, "not a regular file"},   {dir / "ten", 9, "more than 9 bytes"},
        {dir / "missing", 100, "No such file"},
    };
    for (const auto& c : cases) {
        std::vector<unsigned char> bytes;
        std::string why;
        EXPECT_FALSE(sim::read_whole_file(c.path, &bytes, c.limit, &why)) << c.path;
        EXPECT_NE(why.find(c.why), std::string::npos) << c.path << " -> " << why;
    }
    std::vector<unsigned char> bytes;
    std::string why;
    // The limit is inclusive: the ten-byte file passes with a limit of 10 and fails with 9.
    ASSERT_TRUE(sim::read_whole_file(dir / "ten", &bytes, 10, &why)) << why;
    EXPECT_EQ(bytes.size(), 10u);
}

// Errors from open carry the line number and a hint: keys are case-sensitive, and a '#' after a
// value belongs to the value rather than starting a comment.
TEST(Module, ConfigurationErrorsNameTheLineAndTheCause) {
    struct Case {
        const char* text;
        const char* why;
    } cases[] = {
        {"flash_sectors=4\nFLASH_SECTORS=4\n",
         "line 2: unknown key 'FLASH_SECTORS' (keys are lower case)"},
        {"flash_sectors=4 # big\n",
         "line 1: '4 # big' is not a number (a comment needs a line of its own)"},
    };
    for (const auto& c : cases) {
        TempDir dir;
        simtest::write_file(dir / "m/module.conf", c.text);
        std::string err;
        EXPECT_FALSE(sim::Module::open(dir / "m", &err));
        EXPECT_NE(err.find(c.why), std::string::npos) << err;
    }
}

// With PARLET_MODULE_DIR=/m, an empty or null text gives LPT1. SPIPORT in the text picks the port,
// but a port argument other than -1 overrides it (SPIPORT=2 with port 3 gives LPT3). Names and
// values match in any case, and USB defaults to USB0. A multiplexer adds a mulN folder, and
// SPIMUTEX replaces the mutex name without changing the folder; blanks around the text are
// ignored.
TEST(Transport, TextsChooseThePortAndTheMutex) {
    simtest::ScopedEnv root("PARLET_MODULE_DIR", "/m");
    struct Case {
        const char* text;
        int port, mux;
        const char* module_dir;
        const char* mutex;
    } cases[] = {
        {nullptr, -1, -1, "/m/LPT1", "SPI_LPT1"},
        {"", -1, -1, "/m/LPT1", "SPI_LPT1"},
        {"SPITRANS=lpt SPIPORT=2", -1, -1, "/m/LPT2", "SPI_LPT2"},
        {"SPIPORT=2", 3, -1, "/m/LPT3", "SPI_LPT3"},
        {"SPITRANS=USB", 26, -1, "/m/USB1A", "SPI_USB1A"},
        {"spitrans=usb spiport=1a", -1, -1, "/m/USB1A", "SPI_USB1A"},
        {"SPITRANS=USB", -1, -1, "/m/USB0", "SPI_USB0"},
        {"  SPIMUTEX=mine  ", -1, 4, "/m/LPT1/mul4", "mine"},
    };
    for (const auto& c : cases) {
        sim::TransportSpec spec;
        std::string err;
        ASSERT_TRUE(sim::parse_transport(c.text, c.port, c.mux, &spec, &err))
            << (c.text ? c.text : "(null)") << ": " << err;
        EXPECT_EQ(spec.module_dir(), c.module_dir);
        // Without SPIMUTEX in the text, var gives the name derived from the port, e.g. SPI_LPT2.
        EXPECT_EQ(spec.var("SPIMUTEX"), c.mutex);
    }
}

// Refused: a word without '=' or with an empty name, an unknown SPITRANS, a SPIPORT that is not a
// number or is negative, and a multiplexer of 16.
TEST(Transport, RefusesBadTexts) {
    struct Case {
        const char* text;
        int mux;
        const char* why;
    } cases[] = {
        {"xyz", -1, "Bad transport variable 'xyz'"},
        {"=1", -1, "Bad transport variable"},
        {"SPITRANS=PCI", -1, "Unknown SPI transport 'PCI'"},
        {"SPIPORT=one", -1, "Bad SPIPORT"},
        {"SPIPORT=-2", -1, "No SPI port"},
        {"", 16, "out of range"},
    };
    for (const auto& c : cases) {
        sim::TransportSpec spec;
        std::string err;
        EXPECT_FALSE(sim::parse_transport(c.text, -1, c.mux, &spec, &err)) << c.text;
        EXPECT_NE(err.find(c.why), std::string::npos) << c.text << " -> " << err;
    }
}

// The module folder in a shared place, made first by the other user: our
// image would be burnt into a folder they can read and change.
TEST(ModuleFolder, AModuleUnderAFolderOfAnotherUserIsRefused) {
    // The cases cannot be planted without running code as the other user, so the test is skipped
    // and gives the reason.
    if (const std::string why = platform_testing::cannot_become(platform_testing::kOtherUser);
        !why.empty())
        GTEST_SKIP() << why;
    TempDir place;
    ASSERT_EQ(chmod(place.path().c_str(), 01777), 0);  // like /tmp
    const std::string theirs = place / "theirs";
    const std::string module_conf = "flash_sectors=4\neeprom_log2=8\n";
    struct Case {
        const char* name;
        std::function<bool(const std::string&)> plant;  // the root, as the other user
        const char* why;
    } cases[] = {
        {"open-root",
         [&](const std::string& root) {
             // The other user owns a world-writable root; the refusal names the owner's uid.
             return mkdir(root.c_str(), 0777) == 0 && chmod(root.c_str(), 0777) == 0 &&
                    mkdir((root + "/LPT1").c_str(), 0777) == 0 &&
                    (std::ofstream(root + "/LPT1/module.conf") << module_conf).good();
         },
         "belongs to uid 65534"},
        {"link-root",
         [&](const std::string& root) {
             // The root is a link to a folder of the other user; the refusal names the link rather
             // than the owner.
             return mkdir(theirs.c_str(), 0777) == 0 && chmod(theirs.c_str(), 0777) == 0 &&
                    mkdir((theirs + "/LPT1").c_str(), 0777) == 0 &&
                    (std::ofstream(theirs + "/LPT1/module.conf") << module_conf).good() &&
                    symlink(theirs.c_str(), root.c_str()) == 0;
         },
         "is a link"},
        {"their-port-in-a-shared-root",
         [&](const std::string& root) {
             // The root is ours but sticky and world-writable, so the other user can add a port
             // folder inside it; the refusal names that folder and its owner.
             return mkdir((root + "/LPT1").c_str(), 0777) == 0 &&
                    (std::ofstream(root + "/LPT1/module.conf") << module_conf).good();
         },
         "LPT1 belongs to uid 65534"},
    };
    for (const Case& c : cases) {
        const std::string root = place / c.name;
        // Only this case needs the root made first, by us, before the other user plants into it.
        if (std::string(c.name) == "their-port-in-a-shared-root") {
            ASSERT_EQ(mkdir(root.c_str(), 0700), 0);
            ASSERT_EQ(chmod(root.c_str(), 01777), 0);  // ours, sticky
        }
        // The planting runs in a child as the other user, so the files really belong to them.
        ASSERT_TRUE(platform_testing::ChildAsUser::run(platform_testing::kOtherUser, [&] {
            return c.plant(root);
        })) << c.name;
        simtest::ScopedEnv env("PARLET_MODULE_DIR", root);
        sim::TransportSpec spec;
        std::string err;
        // The transport parses from PARLET_MODULE_DIR alone, so each refusal comes from
        // Module::open and not from parse_transport.
        ASSERT_TRUE(sim::parse_transport(nullptr, -1, -1, &spec, &err)) << err;
        EXPECT_FALSE(sim::Module::open(spec.module_dir(), &err)) << c.name;
        EXPECT_NE(err.find(c.why), std::string::npos) << c.name << ": " << err;
    }
}

// The same layout made by us is accepted, so the refusals above come from the ownership checks and
// not from the layout.
TEST(ModuleFolder, AModuleUnderFoldersOfOursIsUsed) {
    TempDir place;
    simtest::write_file(place / "modules/LPT1/module.conf", "flash_sectors=4\n");
    simtest::ScopedEnv env("PARLET_MODULE_DIR", place / "modules");
    sim::TransportSpec spec;
    std::string err;
    ASSERT_TRUE(sim::parse_transport(nullptr, -1, -1, &spec, &err)) << err;
    EXPECT_TRUE(sim::Module::open(spec.module_dir(), &err)) << err;
}

// Another user holds the module's lock (anyone who can read the folder can):
// the wait is said once, before it starts, with the holder, and ends at its
// bound with the holder named, instead of lasting for ever without a word.
TEST(ModuleFolder, ALockHeldByAnotherUserIsSaidOnceAndGivenUpAtItsBound) {
    if (const std::string why = platform_testing::cannot_become(platform_testing::kOtherUser);
        !why.empty())
        GTEST_SKIP() << why;
    TempDir place;
    ASSERT_EQ(chmod(place.path().c_str(), 0755), 0);  // the other user may read the module
    simtest::write_file(place / "modules/LPT1/module.conf", "flash_sectors=4\n");
    const std::string dir = place / "modules/LPT1";
    platform_testing::ChildAsUser holder;
    // The holder is a child running as the other user that keeps the lock on the module folder
    // until it is released.
    ASSERT_TRUE(holder.start(platform_testing::kOtherUser, platform_testing::holds_lock(dir)));
    // The expected text names the module folder, the holder's pid and its user.
    const std::string held_by =
        platform_testing::held_by("Module " + dir, holder.pid(), platform_testing::kOtherUser);
    // A bound of 200 ms keeps the test short, and the number must appear in both messages.
    simtest::ScopedEnv bound("PARLET_MODULE_LOCK_WAIT_MS", "200");
    std::vector<std::string> said;
    {
        // Scoped so this lock is destroyed before the second attempt below.
        sim::ModuleLock lock(dir, [&](const std::string& line) { said.push_back(line); });
        EXPECT_FALSE(lock.ok());
        EXPECT_EQ(lock.error(), held_by + "; gave up after 200 ms");
    }
    // Exactly one line is reported, before the wait starts, and it names the bound.
    EXPECT_EQ(said, std::vector<std::string>{held_by + "; waiting up to 200 ms"});

    // Once the holder lets go the lock is ours, without a word.
    holder.release();
    said.clear();
    sim::ModuleLock lock(dir, [&](const std::string& line) { said.push_back(line); });
    EXPECT_TRUE(lock.ok()) << lock.error();
    // A lock taken without contention reports nothing through the callback.
    EXPECT_TRUE(said.empty());
}
