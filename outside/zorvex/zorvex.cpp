/*
 * SPI transport interface over the sim module folders, as C-style calls. All calls share one
 * process-wide State guarded by its mutex. zorv_open parses the transport text into a
 * TransportSpec, and each later call opens the Module afresh from that spec's folder, so state on
 * disk is read at every call. Failures record a code and text that zorv_get_last_error reports,
 * and a later success does not clear them.
 */
#include "outside/zorvex/zorvex.h"

#include <cstdio>
#include <mutex>
#include <optional>
#include <string>

#include "outside/zorvex/sim_module.h"

namespace {

enum ErrorCode { kNoError = 0, kBadTransport = 1, kNotOpen = 2, kNoDevice = 3, kIoError = 4 };

// spec is empty while no transport is open; proc_type is set by zorv_set_proc_type and reset to 0
// by zorv_open.
struct State {
    std::mutex lock;
    std::optional<sim::TransportSpec> spec;
    int error_code = kNoError;
    std::string error_text;
    int proc_type = 0;
};

State& state() {
    // A function-local static is built on first use, and C++11 makes that first construction
    // thread-safe.
    static State s;
    return s;
}

void fail(State& s, int code, const std::string& text) {
    s.error_code = code;
    s.error_text = text;
}

// The module on the open transport; null (with the error noted) otherwise.
std::unique_ptr<sim::Module> module_locked(State& s) {
    // The caller holds s.lock. A missing module is recorded as kNoDevice with the port and
    // Module::open's reason, e.g. "No device on LPT1: ...".
    if (!s.spec) {
        fail(s, kNotOpen, "SPI transport not open");
        return nullptr;
    }
    std::string why;
    auto m = sim::Module::open(s.spec->module_dir(), &why);
    if (!m)
        fail(s, kNoDevice, "No device on " + s.spec->port_name() + ": " + why);
    return m;
}

// Resets the processor and leaves it running or stopped: 0, or 1 with the error noted.
int reset_xap(bool run) {
    State& s = state();
    std::lock_guard g(s.lock);
    auto m = module_locked(s);
    if (!m)
        return 1;
    std::string why;
    // The new state goes through the module to its folder, where the tests see it as the xap file.
    if (!m->set_xap_running(run, &why)) {
        fail(s, kIoError, why);
        return 1;
    }
    return 0;
}

}  // namespace

int zorv_open(const char* text, int port, int multiplexer) {
    State& s = state();
    std::lock_guard g(s.lock);
    sim::TransportSpec spec;
    std::string why;
    if (!sim::parse_transport(text, port, multiplexer, &spec, &why)) {
        // A refused text also closes any transport that was open, so later calls report that none
        // is open.
        s.spec.reset();
        fail(s, kBadTransport, why);
        return 0;
    }
    s.spec = spec;
    s.proc_type = 0;
    return 1;
}

void zorv_close() {
    State& s = state();
    std::lock_guard g(s.lock);
    s.spec.reset();
}

const char* zorv_getvar(const char* name) {
    State& s = state();
    std::lock_guard g(s.lock);
    // A closed transport or a null name gives an empty string literal.
    if (!s.spec || !name)
        return "";
    return s.spec->var(name).c_str();
}

int zorv_get_last_error(int* code, const char** text) {
    State& s = state();
    std::lock_guard g(s.lock);
    if (code)
        *code = s.error_code;
    if (text)
        *text = s.error_text.c_str();
    // The code is returned and also stored when code is given.
    return s.error_code;
}

int zorv_xap_reset_and_stop() {
    return reset_xap(false);
}

int zorv_xap_reset_and_go() {
    return reset_xap(true);
}

int zorv_get_core_type() {
    State& s = state();
    std::lock_guard g(s.lock);
    auto m = module_locked(s);
    // 0 means no module answered; module_locked has already noted the error.
    return m ? m->config().core_type : 0;
}

int zorv_set_proc_type(int type) {
    State& s = state();
    std::lock_guard g(s.lock);
    s.proc_type = type;
    return 0;
}

int zorv_read_verify(unsigned address, uint32_t* value) {
    State& s = state();
    std::lock_guard g(s.lock);
    auto m = module_locked(s);
    if (!m || !value)
        return 1;
    uint16_t word = 0;
    if (!m->read_word(address, &word)) {
        char text[64];
        std::snprintf(text, sizeof text, "Read of 0x%04x failed", address);
        fail(s, kIoError, text);
        return 1;
    }
    *value = word;
    return 0;
}

bool zorv_current_transport(sim::TransportSpec* spec) {
    State& s = state();
    std::lock_guard g(s.lock);
    // spec is left untouched when no transport is open.
    if (!s.spec)
        return false;
    *spec = *s.spec;
    return true;
}
