/*
 * Carries out what the parsed options ask for, using the single flash engine and the zorv
 * transport. prepare_operations checks the crystal speed and reads the image. run_operations then
 * makes one of two runs. A broadcast burn skips the per-module steps. Otherwise one module is
 * reset and stopped, then put through chip version, identify, shape, get, erase and dump, verify
 * or burn, in that order. Each engine job runs while wait_for_flash polls it. Printing goes
 * through vprint, which records in line_open whether the last output left its line unfinished, so
 * flash_message_callback can start engine messages on a fresh line.
 */
#include "programmers/pyrelle_operations.h"

#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <string>

#include "outside/zorvex/zorvex.h"
#include "programmers/pyrelle_options.h"
#include "runtime/timer.h"

flash flash_engine;

namespace {

constexpr unsigned kChipVersionNew = 0xFF9A;
constexpr unsigned kChipVersionOld = 0xFE81;
constexpr unsigned kAnaVersion = 0xFF7D;
// The value of zorv_get_core_type that selects the new-core address and the wider version mask.
constexpr int kNewCore = 2;

// Whether the last text printed left its line open ("Burning Image" and its
// dots), so that an engine message arriving meanwhile starts a line of its own.
std::atomic<bool> line_open{false};

void vprint(const char* format, va_list args) {
    va_list copy;
    va_copy(copy, args);
    // With a null buffer vsnprintf only returns the needed length, but it uses up its va_list, so
    // a copy is measured and args is kept for the real pass.
    const int length = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    // Empty output or a formatting error prints nothing and leaves line_open as it was.
    if (length <= 0)
        return;
    std::string text(static_cast<size_t>(length) + 1, '\0');
    std::vsnprintf(text.data(), text.size(), format, args);
    text.pop_back();
    std::fputs(text.c_str(), stdout);
    std::fflush(stdout);
    // For example "Burning Image" or "." leaves the line open, while "\n" and a percent line
    // ending in '\r' close it.
    line_open = text.back() != '\n' && text.back() != '\r';
}

// The engine's current text.
const char* engine_text() {
    return flash_engine.GetErrorString();
}

// Reads the chip-version word at the address the core type uses.
bool read_chip_version(bool new_core, uint32_t* word) {
    return zorv_read_verify(new_core ? kChipVersionNew : kChipVersionOld, word) == 0;
}

int identify_step() {
    log_printf("Identifying XAP");
    flash_engine.flash_identify();
    wait_for_flash(false);
    if (flash_engine.GetErrorCode() != 0)
        return error_printf("\nError %s\n", engine_text());
    return 0;
}

}  // namespace

void log_printf(const char* format, ...) {
    if (verbosity == 0)
        return;
    va_list args;
    va_start(args, format);
    vprint(format, args);
    va_end(args);
}

int error_printf(const char* format, ...) {
    va_list args;
    va_start(args, format);
    vprint(format, args);
    va_end(args);
    // Returning 1 lets callers write return error_printf(...) to fail in one step.
    return 1;
}

void flash_message_callback(int level, int /*error*/, const char* text, void* /*context*/) {
    int lowest;
    // Verbosity 0 shows levels 3 and up, 1 shows 1 and up, and 2 shows every level; any other
    // verbosity shows nothing.
    switch (verbosity) {
        case 0:
            lowest = 3;
            break;
        case 1:
            lowest = 1;
            break;
        case 2:
            lowest = 0;
            break;
        default:
            return;
    }
    if (level < lowest)
        return;
    // exchange clears the flag, so an open line gets exactly one extra newline.
    std::printf("%s%s\n", line_open.exchange(false) ? "\n" : "", text ? text : "");
    std::fflush(stdout);
    // Once shown, a level above 2 stops the engine unless -IGNORE was given.
    if (halt_on_major_error && level > 2)
        flash_engine.Terminate();
}

void wait_for_flash(bool percent) {
    // Percentages only go to a terminal; piped output gets dots instead.
    const bool percent_mode = percent && isatty(fileno(stdout));
    if (verbosity == 2 || percent_mode)
        log_printf(":\n");
    while (flash_engine.IsBusy()) {
        sleep_ms(500);
        // At verbosity 2 the engine's own messages show progress, so no dots or percentages are
        // printed.
        if (verbosity == 2)
            continue;
        if (percent_mode) {
            int max = flash_engine.GetProgressMax();
            // For example, max 99 and progress 50 give 50 * 100 / 100 = 50%; a max below 0 shows
            // 0%.
            int shown = max + 1 > 0 ? flash_engine.GetProgress() * 100 / (max + 1) : 0;
            log_printf("%02d%%\r", shown);
        } else {
            log_printf(".");
        }
    }
    if (verbosity != 2)
        log_printf(percent_mode ? "100%%\n" : "\n");
}

void show_chip_version() {
    uint32_t value = 0;
    if (read_chip_version(zorv_get_core_type() == kNewCore, &value)) {
        unsigned word = value & 0xFFFF;
        // Chipver is bits 8 to 11 of the low word minus 1; for example 0x0321 gives 3 - 1 = 2.
        std::printf("GBL_CHIP_VERSION = 0x%04x\nChipver = 0x%04x\n", word, ((word >> 8) & 0xF) - 1);
    } else {
        std::printf("Chipver = FAILED\n");
    }
    std::fflush(stdout);
}

int show_flash_identity() {
    if (identify_step() != 0)
        return 1;
    int sectors = 0, manufacturer = 0, device = 0;
    flash_engine.GetFlashInfo(&sectors, nullptr, &manufacturer, &device);
    // Mbit is taken as sectors / 16; for example 32 sectors print as 2 Mbit.
    std::printf("Flash identity: size = %d sectors (%d Mbit) , man_id = 0x%04x, dev_id = 0x%04x\n",
                sectors, sectors / 16, manufacturer, device);
    char loader[200] = {}, stack[200] = {};
    bool loader_ok = false, stack_ok = false;
    // When GetFirmwareId fails, neither firmware line is printed; the same 200 is passed as the
    // size of each zero-filled buffer.
    if (flash_engine.GetFirmwareId(&loader_ok, loader, &stack_ok, stack, 200)) {
        if (loader_ok)
            std::printf("Firmware ID (loader)=\"%s\"\n", loader);
        else
            std::printf("Firmware ID (loader)=Couldn't be read\n");
        if (stack_ok)
            std::printf("Firmware ID (stack)=\"%s\"\n", stack);
        else
            std::printf("Firmware ID (stack)=Couldn't be read\n");
    }
    std::fflush(stdout);
    return 0;
}

int show_device_shape() {
    if (identify_step() != 0)
        return 1;
    const bool new_core = zorv_get_core_type() == kNewCore;
    uint32_t word = 0;
    if (!read_chip_version(new_core, &word))
        return 1;
    // The major version takes 5 bits on the new core and 4 on the old; for example a word of
    // 0x1500 gives 21 or 5.
    const unsigned mask = new_core ? 31 : 15;
    int sectors = 0;
    flash_engine.GetFlashInfo(&sectors, nullptr, nullptr, nullptr);
    // 64 kbit per sector, so 32 sectors give 2048.
    std::printf("FLASH_KBITS=%ld\n", static_cast<long>(sectors) * 64);
    std::printf("MAJOR_CHIP_VERSION=%d\n", static_cast<int>((word >> 8) & mask));
    if (zorv_get_core_type() == kNewCore) {
        uint32_t ana = 0;
        if (zorv_read_verify(kAnaVersion, &ana) != 0) {
            std::fflush(stdout);
            return 1;
        }
        std::printf("ANA_VERSION_ID=%d\n", static_cast<int>((ana >> 12) & 0xF));
    }
    std::fflush(stdout);
    return 0;
}

namespace {

// Steps 5.1-5.7: one module, reset and stopped first.
int run_on_module() {
    log_printf("Resetting XAP\n");
    // Every later step needs the module reset and stopped first.
    if (zorv_xap_reset_and_stop() != 0) {
        // The transport knows why (a missing module, a garbled module.conf and its line).
        const char* why = nullptr;
        zorv_get_last_error(nullptr, &why);
        return error_printf("Error - unable to reset device. (no device attached?)\n%s\n",
                            why ? why : "");
    }
    if (opt_chipver)
        show_chip_version();
    if (opt_identify && show_flash_identity() != 0)
        return 1;
    if (opt_shape && show_device_shape() != 0)
        return 1;
    if (opt_get) {
        uint32_t value = 0;
        // A failed read prints FAILED but does not fail the run.
        if (zorv_read_verify(get_address, &value) == 0)
            std::printf("*0x%04x=0x%04x\n", get_address, value & 0xFFFF);
        else
            std::printf("FAILED\n");
        std::fflush(stdout);
    }
    if (opt_erase) {
        log_printf("Erasing flash");
        flash_engine.flash_erase();
        wait_for_flash(false);
        if (flash_engine.GetErrorCode() != 0)
            return error_printf("\nError %s\n", engine_text());
    }
    if (file_root) {
        // An engine error already present stops the run before the file operation is started.
        if (flash_engine.GetErrorCode() != 0)
            return error_printf("\nError %s\n", engine_text());
        if (opt_dump) {
            log_printf("Dumping flash contents");
            flash_engine.flash_dump(file_root, dump_format);
        } else if (opt_verify) {
            log_printf("Verifying flash contents");
            flash_engine.flash_verify();
        } else {
            log_printf("Burning Image");
            flash_engine.flash_burn();
        }
        // A failure to start is reported before any waiting; the job itself then runs while
        // wait_for_flash polls.
        if (flash_engine.GetErrorCode() != 0)
            return error_printf("\nError %s\n", engine_text());
        wait_for_flash(true);
    }
    return 0;
}

}  // namespace

int prepare_operations(FlashImage& image) {
    // A speed the engine refuses ends the run before any image is read.
    if (!flash_engine.SetXapCrystalSpeedMhz(xtal_mhz))
        return error_printf("Error - Crystal speed of %d unacceptable.\n", xtal_mhz);
    // A dump writes to file_root, so no image is read for it.
    if (file_root && !opt_dump) {
        // A null result means the file could not be read; the serial object is deleted at once and
        // only the image's own error state is checked afterwards.
        FlashImageSerial* serial = FlashImageSerial::Serialise(&image, file_root);
        if (!serial)
            return error_printf("Cannot read %s\n%s\n", file_root, image.ErrorText().c_str());
        DeleteSerial(serial);
        if (image.GetError())
            return error_printf("Image Error!\n%s\n", image.ErrorText().c_str());
    }
    return 0;
}

namespace {

int run_with_image(FlashImage& image) {
    // The engine is given the image only when one was read in prepare_operations.
    if (file_root && !opt_dump)
        flash_engine.UseImage(&image);
    // Broadcast skips run_on_module entirely, so there is no reset, chip version, identify or get;
    // the engine is given run_after itself.
    if (opt_broadcast) {
        if (flash_engine.GetErrorCode() != 0)
            return error_printf("\nError %s\n", engine_text());
        log_printf("Burning Image");
        flash_engine.flash_broadcast_burn(broadcast_devices, opt_erase, run_after, opt_skip_unused);
        wait_for_flash(true);
    } else if (run_on_module() != 0) {
        return 1;
    }
    if (flash_engine.GetErrorCode() != 0) {
        // At verbosity 2 the engine's messages have already been printed, so the error is not
        // printed again.
        if (verbosity != 2)
            error_printf("Error %s\n", engine_text());
        return 1;
    }
    log_printf("Result: %s\n", engine_text());
    if (!opt_broadcast && run_after) {
        log_printf("Running Code!\n");
        // For any core other than the new one, the processor type is set before the restart.
        if (zorv_get_core_type() != kNewCore)
            zorv_set_proc_type(3);
        zorv_xap_reset_and_go();
    }
    return 0;
}

}  // namespace

int run_operations(FlashImage& image) {
    int result = run_with_image(image);
    // The engine must not keep a pointer to the image past its life.
    flash_engine.UseImage(nullptr);
    return result;
}
