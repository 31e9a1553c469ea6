// PyrelleCMD: programs, verifies, erases, dumps and identifies a module's SPI flash.
#include <strings.h>

#include <string>

#include "outside/zorvex/zorvex.h"
#include "programmers/pyrelle_operations.h"
#include "programmers/pyrelle_options.h"
#include "runtime/named_mutex.h"

namespace {

// Six tries in all at taking the SPI mutex: the first Lock plus up to five retries, each given
// kAttemptMs.
constexpr int kAttempts = 6;
constexpr uint32_t kAttemptMs = 2000;

bool acquire_spi(CNamedMutexLock& lock) {
    log_printf("Acquiring SPI");
    bool acquired = lock.Lock(kAttemptMs);
    for (long retry = 0; !acquired && retry < kAttempts - 1; ++retry) {
        if (opt_test)
            log_printf("Acquiring SPI (%ld)\n", retry);
        else
            log_printf(".");
        acquired = lock.Lock(kAttemptMs);
    }
    if (acquired) {
        if (opt_test)
            log_printf("Acquired SPI\n");
        // Ends the line of dots that began with "Acquiring SPI".
        log_printf("\n");
    }
    return acquired;
}

}  // namespace

int main(int argc, char** argv) {
    if (parse_arguments(argc, argv) != 0)
        return 1;
    flash_engine.SetCallbackFn(flash_message_callback, nullptr);

    // With -USB the transport string is fixed to USB, and any -TRANS string is not used.
    int opened = use_usb ? zorv_open("SPITRANS=USB", spi_port, mux_device)
                         : zorv_open(trans_string, spi_port, mux_device);
    if (!opened) {
        const char* text = nullptr;
        zorv_get_last_error(nullptr, &text);
        error_printf("%s", text ? text : "");
        error_printf("\nFailed\n");
        return 1;
    }

    FlashImage image(1024);
    // The image is read before the mutex is taken; if that fails, the operations are skipped but
    // the transport is still closed.
    int result = prepare_operations(image);
    CNamedMutexLock spi_lock(std::string(zorv_getvar("SPIMUTEX")), false);
    if (result == 0) {
        // Only the LPT transport takes the SPI mutex; other transports run without it.
        if (strcasecmp(zorv_getvar("SPITRANS"), "LPT") == 0 && !acquire_spi(spi_lock)) {
            error_printf("Unable to aquire SPI\n");
            error_printf("\nFailed\n");
            return 1;
        }
        result = run_operations(image);
    }
    zorv_close();
    // result is 0 or 1 here, since prepare_operations and run_operations each return only those
    // values.
    log_printf(result == 1 ? "Failed\n" : "Success\n");
    return result;
}
