/*
 * Runs flash operations on a simulated module on one background worker thread. Each public flash_*
 * call checks its preconditions on the caller's thread, packs what the operation needs into a Job,
 * and passes a Do* member to Start. Start refuses with kBusy while an operation runs, and
 * otherwise resets the shared state. Each Do* body reopens the module, waits once per sector
 * through Pace so Terminate can cut the wait short, and reports through Message and SetProgress.
 * Every return path of a body goes through Finish, which clears busy_ and wakes waiters. lock_
 * guards the shared state; stop_ is atomic so Stopped reads it without the lock.
 */
#include "outside/flash/flash.h"

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <memory>
#include <set>

#include "outside/zorvex/sim_module.h"
#include "outside/zorvex/zorvex.h"

namespace {

// Set only inside the worker's lambda. Terminate reads it so that a call from the worker's own
// thread (the message callback) does not wait for busy_ to fall, since that thread is the one that
// must clear it.
thread_local bool on_worker = false;

std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// Formats into a 512-byte stack buffer: vsnprintf cuts longer output to 511 characters plus the
// terminator.
std::string format(const char* fmt, ...) {
    char buf[512];
    va_list args;
    va_start(args, fmt);
    std::vsnprintf(buf, sizeof buf, fmt, args);
    va_end(args);
    return buf;
}

// Writes one "@AAAAAA DDDD" line per word in [from, to), clamped to the vector's size, and skips
// erased words (0xFFFF). For example, words {0x1234, 0xFFFF, 0x0001} over 0..3 give "@000000
// 1234\n@000002 0001\n".
std::string dump_text(const std::vector<uint16_t>& words, size_t from, size_t to) {
    std::string out;
    for (size_t a = from; a < to && a < words.size(); ++a) {
        if (words[a] != 0xFFFF)
            out += format("@%06zX %04X\n", a, words[a]);
    }
    return out;
}

}  // namespace

// The inputs of one operation. Start moves it into the worker's lambda, so the body works on its
// own copy of the image and device lists.
struct flash::Job {
    sim::TransportSpec transport;
    std::map<uint32_t, uint16_t> image;
    std::string file_root;
    flash_dump_t format = DUMP_XPV_XDV;
    std::vector<int> devices;  // broadcast: selected, then unused present
    // Present devices that were not selected. DoBroadcast stops them while it burns, unless
    // skip_unused is set, and restarts them afterwards only when run_after is set.
    std::vector<int> unused;
    bool erase = false;
    bool run_after = false;
    bool skip_unused = false;
};

flash::flash() = default;

flash::~flash() {
    {
        // Under the lock, as Terminate does: a Pace between its look at stop_
        // and its sleep would otherwise sleep out its whole sector.
        std::lock_guard g(lock_);
        stop_ = true;
        wake_.notify_all();
    }
    // A running body's next Pace now returns false, so it ends soon. The join waits for it because
    // the body still uses this object's members.
    if (worker_.joinable())
        worker_.join();
}

void flash::SetCallbackFn(CallbackFn callback, void* context) {
    std::lock_guard g(lock_);
    callback_ = callback;
    context_ = context;
}

bool flash::SetXapCrystalSpeedMhz(int mhz) {
    // The simulated module runs at any speed: only the value is checked.
    static const int accepted[] = {0, 10, 16, 26, 32};
    return std::find(std::begin(accepted), std::end(accepted), mhz) != std::end(accepted);
}

void flash::UseImage(FlashImage* image) {
    std::lock_guard g(lock_);
    image_ = image;
}

// The callback and its context are copied under the lock and called outside it, because std::mutex
// is not recursive. A callback that calls back into the engine (Terminate, GetProgress) would
// otherwise deadlock.
void flash::Message(int level, int error, const std::string& text) {
    CallbackFn cb;
    void* ctx;
    {
        std::lock_guard g(lock_);
        cb = callback_;
        ctx = context_;
    }
    if (cb)
        cb(level, error, text.c_str(), ctx);
}

void flash::SetProgress(int value, int max) {
    std::lock_guard g(lock_);
    progress_ = value;
    progress_max_ = max;
}

// Waits on wake_ until the deadline or until stop_ is set. Terminate and the destructor set stop_
// and notify under lock_, so a stop ends the wait at once. The call also returns false when stop_
// was already set before it began.
bool flash::Pace(int ms) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    std::unique_lock g(lock_);
    wake_.wait_until(g, until, [&] { return stop_.load(); });
    return !stop_;
}

sim::ModuleLock flash::LockModule(const sim::Module& module) {
    return module.lock([this](const std::string& line) { Message(2, kNoError, line); });
}

// The final message goes out before busy_ is cleared, so a caller polling IsBusy has already
// received it. notify_all releases a Terminate that is waiting for busy_ to fall.
int flash::Finish(int error, const std::string& text) {
    Message(0, error, text);
    std::lock_guard g(lock_);
    error_ = error;
    state_text_ = text;
    busy_ = false;
    wake_.notify_all();
    return error;
}

// The reason is sent first as a level-3 error, then again as the final level-0 message through
// Finish.
int flash::FinishWithFileError(const std::string& why) {
    Message(3, kFileError, why);
    return Finish(kFileError, why);
}

// Returns a copy, so the Job keeps its words even if UseImage later changes the image. A missing
// image or one in error gives an empty map, which callers report as kNoImage.
std::map<uint32_t, uint16_t> flash::ImageWords() {
    std::lock_guard g(lock_);
    if (image_ && !image_->GetError())
        return image_->Words();
    return {};
}

int flash::Start(const char* state, int (flash::*body)(Job&), Job job) {
    std::unique_lock g(lock_);
    // Only one operation runs at a time. A refused Start leaves the running operation's state
    // untouched.
    if (busy_)
        return kBusy;
    // A finished earlier worker is joined before its std::thread is replaced, because assigning to
    // a joinable std::thread calls std::terminate.
    if (worker_.joinable()) {
        g.unlock();
        worker_.join();
        g.lock();
    }
    // Clearing stop_ keeps an earlier Terminate from stopping the new operation. state_text_ shows
    // the operation's name until Finish replaces it.
    stop_ = false;
    busy_ = true;
    error_ = kNoError;
    state_text_ = state;
    progress_ = 0;
    progress_max_ = 0;
    // The body's return value is dropped because Finish has already stored it.
    worker_ = std::thread([this, body, job = std::move(job)]() mutable {
        on_worker = true;
        (this->*body)(job);
    });
    return kNoError;
}

namespace {

// What every operation on one module needs before it starts.
struct Target {
    sim::TransportSpec transport;
    std::unique_ptr<sim::Module> module;
    int error = flash::kNoError;
    std::string text;
};

// Checks in order: transport open, module opens, flash has sectors, processor stopped. The first
// failure sets the code and text. The module stays in the Target even when a later check fails.
Target open_target() {
    Target t;
    if (!zorv_current_transport(&t.transport)) {
        t.error = flash::kNoTransport;
        t.text = "SPI transport not open";
        return t;
    }
    std::string why;
    t.module = sim::Module::open(t.transport.module_dir(), &why);
    if (!t.module) {
        t.error = flash::kNoDevice;
        t.text = "No device: " + why;
    } else if (t.module->config().flash_sectors == 0) {
        t.error = flash::kNoFlash;
        t.text = "No flash found";
    } else if (t.module->xap_running()) {
        t.error = flash::kProcessorRunning;
        t.text = "Processor not stopped";
    }
    return t;
}

}  // namespace

// A failure found before the operation starts: the engine stays idle with the error.
int flash::FailAtStart(int code, const std::string& text) {
    {
        std::lock_guard g(lock_);
        // A call during a running operation returns kBusy and does not overwrite that operation's
        // error or text.
        if (busy_)
            return kBusy;
    }
    // busy_ stays false and no worker starts. The error is stored after the message, with the lock
    // taken again.
    Message(0, code, text);
    std::lock_guard g(lock_);
    error_ = code;
    state_text_ = text;
    return code;
}

// The module opened here is only checked and then dropped; DoIdentify reopens it on the worker
// thread.
int flash::flash_identify() {
    Target t = open_target();
    if (t.error)
        return FailAtStart(t.error, t.text);
    Job job;
    job.transport = t.transport;
    return Start("Identifying", &flash::DoIdentify, std::move(job));
}

int flash::DoIdentify(Job& job) {
    std::string why;
    auto m = sim::Module::open(job.transport.module_dir(), &why);
    if (!m)
        return Finish(kNoDevice, "No device: " + why);
    SetProgress(0, 1);
    // Identify takes one sector's time.
    if (!Pace(m->config().sector_ms))
        return Finish(kTerminated, "Identify terminated");
    // All identify fields are set under one lock, so GetFlashInfo and GetFirmwareId never see a
    // mix of old and new values. A missing loader or stack id stores empty text with its ok flag
    // false.
    const auto& c = m->config();
    {
        std::lock_guard g(lock_);
        identified_ = true;
        sectors_ = c.flash_sectors;
        manufacturer_ = c.flash_manufacturer;
        device_ = c.flash_device;
        loader_ok_ = c.loader_id.has_value();
        loader_ = c.loader_id.value_or("");
        stack_ok_ = c.stack_id.has_value();
        stack_ = c.stack_id.value_or("");
    }
    SetProgress(1, 1);
    return Finish(kNoError, format("Identified %d sectors, manufacturer 0x%04X, device 0x%04X",
                                   c.flash_sectors, c.flash_manufacturer, c.flash_device));
}

int flash::flash_erase() {
    Target t = open_target();
    if (t.error)
        return FailAtStart(t.error, t.text);
    Job job;
    job.transport = t.transport;
    return Start("Erasing", &flash::DoErase, std::move(job));
}

int flash::DoErase(Job& job) {
    std::string why;
    auto m = sim::Module::open(job.transport.module_dir(), &why);
    if (!m)
        return Finish(kNoDevice, "No device: " + why);
    // The module lock lasts until the body returns, which covers store_flash.
    sim::ModuleLock held = LockModule(*m);
    if (!held.ok())
        return Finish(kModuleLocked, held.error());
    auto words = m->load_flash();
    int sectors = m->config().flash_sectors;
    SetProgress(0, sectors);
    int done = 0;
    // Pace runs before each sector, so a stop falls between sectors. With 8 sectors and a stop
    // during the wait for sector 3, sectors 0 to 2 are erased and done is 3.
    for (; done < sectors && Pace(m->config().sector_ms); ++done) {
        std::fill(words.begin() + static_cast<long>(done * sim::kSectorWords),
                  words.begin() + static_cast<long>((done + 1) * sim::kSectorWords), 0xFFFF);
        Message(0, kNoError, format("Erased sector %d", done));
        SetProgress(done + 1, sectors);
    }
    // The partly erased flash is stored anyway, so a terminated erase keeps the sectors it
    // finished. A store failure is reported in preference to termination.
    if (!m->store_flash(words, &why))
        return FinishWithFileError(why);
    if (done < sectors)
        return Finish(kTerminated, "Erase terminated");
    return Finish(kNoError, "Flash erased");
}

namespace {

// The sectors the image touches.
std::set<size_t> sectors_of(const std::map<uint32_t, uint16_t>& image) {
    // The set removes duplicates and keeps the sectors in ascending order. For example, addresses
    // 0, 1 and kSectorWords + 5 give {0, 1}.
    std::set<size_t> sectors;
    for (const auto& [address, value] : image)
        sectors.insert(address / sim::kSectorWords);
    return sectors;
}

// Burns the image into words, a sector at a time: each sector the image
// touches is erased and then written. Returns the sectors done.
template <class Pace, class Progress>
int burn_words(std::vector<uint16_t>* words, const std::map<uint32_t, uint16_t>& image, Pace pace,
               Progress progress) {
    // Each touched sector is erased in full before it is written. Words in that sector that the
    // image does not set end up 0xFFFF, while sectors the image does not touch keep their
    // contents.
    std::set<size_t> sectors = sectors_of(image);
    int done = 0;
    for (size_t s : sectors) {
        // The result is smaller than the number of sectors only when pace returns false.
        if (!pace())
            break;
        size_t from = s * sim::kSectorWords;
        std::fill(words->begin() + static_cast<long>(from),
                  words->begin() + static_cast<long>(from + sim::kSectorWords), 0xFFFF);
        // lower_bound finds the first image word at or after the sector start; the loop stops at
        // the next sector's first address.
        for (auto it = image.lower_bound(static_cast<uint32_t>(from));
             it != image.end() && it->first < from + sim::kSectorWords; ++it)
            (*words)[it->first] = it->second;
        progress(++done, static_cast<int>(sectors.size()));
    }
    return done;
}

// The number of sectors that burning or verifying will count toward the progress maximum.
int image_sectors(const std::map<uint32_t, uint16_t>& image) {
    return static_cast<int>(sectors_of(image).size());
}

}  // namespace

int flash::flash_burn() {
    Target t = open_target();
    if (t.error)
        return FailAtStart(t.error, t.text);
    Job job;
    job.image = ImageWords();
    if (job.image.empty())
        return FailAtStart(kNoImage, "No image to burn");
    // The map is ordered, so rbegin holds the highest address; if that word fits, every word fits.
    if (job.image.rbegin()->first >= t.module->flash_words())
        return FailAtStart(
            kImageTooLarge,
            format("Image does not fit the flash: word 0x%06X, flash of 0x%06zX words",
                   job.image.rbegin()->first, t.module->flash_words()));
    job.transport = t.transport;
    return Start("Burning", &flash::DoBurn, std::move(job));
}

int flash::DoBurn(Job& job) {
    std::string why;
    auto m = sim::Module::open(job.transport.module_dir(), &why);
    if (!m)
        return Finish(kNoDevice, "No device: " + why);
    // Another program burning the same module waits here, so neither burn is lost.
    sim::ModuleLock held = LockModule(*m);
    if (!held.ok())
        return Finish(kModuleLocked, held.error());
    // The flash is loaded after the module lock is taken, so a burn that waited for the lock
    // starts from the other holder's stored result.
    auto words = m->load_flash();
    int total = image_sectors(job.image);
    SetProgress(0, total);
    int done = burn_words(
        &words, job.image, [&] { return Pace(m->config().sector_ms); },
        [&](int n, int max) {
            Message(0, kNoError, format("Burnt sector %d of %d", n, max));
            SetProgress(n, max);
        });
    // Sectors burnt before a stop are stored and kept.
    if (!m->store_flash(words, &why))
        return FinishWithFileError(why);
    if (done < total)
        return Finish(kTerminated, "Burn terminated");
    return Finish(kNoError, "Burn complete");
}

int flash::flash_verify() {
    Target t = open_target();
    if (t.error)
        return FailAtStart(t.error, t.text);
    Job job;
    job.image = ImageWords();
    if (job.image.empty())
        return FailAtStart(kNoImage, "No image to verify against");
    // Unlike burning, there is no size check; DoVerify reports image words beyond the flash as
    // differences.
    job.transport = t.transport;
    return Start("Verifying", &flash::DoVerify, std::move(job));
}

int flash::DoVerify(Job& job) {
    std::string why;
    auto m = sim::Module::open(job.transport.module_dir(), &why);
    if (!m)
        return Finish(kNoDevice, "No device: " + why);
    auto words = m->load_flash();
    int total = image_sectors(job.image);
    SetProgress(0, total);
    int done = 0;
    int differ = 0;
    long first = -1;
    // SIZE_MAX means no sector has been seen yet, so the first word does not count as a finished
    // sector.
    size_t sector = SIZE_MAX;
    for (const auto& [address, value] : job.image) {
        // The map is visited in address order, so each sector is entered once. Entering a new
        // sector counts the previous one as done and waits once for the new one.
        if (address / sim::kSectorWords != sector) {
            if (sector != SIZE_MAX)
                SetProgress(++done, total);
            sector = address / sim::kSectorWords;
            if (!Pace(m->config().sector_ms))
                break;
        }
        // A word beyond the flash is always counted as a difference, whatever its value.
        uint16_t found = address < words.size() ? words[address] : 0xFFFF;
        if (address >= words.size() || found != value) {
            ++differ;
            if (first < 0)
                first = address;
            Message(3, kVerifyFailed,
                    address >= words.size()
                        ? format("Verify error at 0x%06X: beyond the flash", address)
                        : format("Verify error at 0x%06X: flash 0x%04X, image 0x%04X", address,
                                 found, value));
            // A callback that calls Terminate on a mismatch ends the verify after that message.
            if (Stopped())
                break;
        }
    }
    // Differences take precedence over termination. Two differences, the first at 0x10, give
    // "Verify failed: 2 words differ (first at 0x000010)"; one difference gives "1 word differs".
    if (differ > 0)
        return Finish(kVerifyFailed,
                      format("Verify failed: %d word%s differ%s (first at 0x%06lX)", differ,
                             differ == 1 ? "" : "s", differ == 1 ? "s" : "", first));
    if (Stopped())
        return Finish(kTerminated, "Verify terminated");
    // The last sector is never counted inside the loop, so progress reaches the total only after a
    // full pass.
    SetProgress(total, total);
    return Finish(kNoError, "Flash matches the image");
}

int flash::flash_dump(const char* file_root, flash_dump_t format_id) {
    Target t = open_target();
    if (t.error)
        return FailAtStart(t.error, t.text);
    if (!file_root || !*file_root)
        return FailAtStart(kBadArgument, "No file to dump to");
    // The range check relies on the enum values running from 0 to 3.
    if (format_id < DUMP_XPV_XDV || format_id > DUMP_RAW)
        return FailAtStart(kBadArgument,
                           format("Unknown dump format %d", static_cast<int>(format_id)));
    Job job;
    job.transport = t.transport;
    job.file_root = file_root;
    job.format = format_id;
    return Start("Dumping", &flash::DoDump, std::move(job));
}

int flash::DoDump(Job& job) {
    std::string why;
    auto m = sim::Module::open(job.transport.module_dir(), &why);
    if (!m)
        return Finish(kNoDevice, "No device: " + why);
    auto words = m->load_flash();
    int sectors = m->config().flash_sectors;
    SetProgress(0, sectors);
    // The flash was read before this loop; the loop only takes the module's time. A stop during it
    // ends the dump before any file is written.
    for (int s = 0; s < sectors; ++s) {
        if (!Pace(m->config().sector_ms))
            return Finish(kTerminated, "Dump terminated");
        SetProgress(s + 1, sectors);
    }

    // Each file is written whole or not at all.
    std::vector<std::pair<std::string, std::string>> files;
    const size_t data_from = words.size() - sim::kSectorWords;  // the persistent store
    switch (job.format) {
        case DUMP_XPV_XDV:
            // The .xpv file gets every programmed word below the last sector.
            files.emplace_back(job.file_root + ".xpv", dump_text(words, 0, data_from));
            files.emplace_back(job.file_root + ".xdv", dump_text(words, data_from, words.size()));
            break;
        case DUMP_XUV:
            files.emplace_back(job.file_root + ".xuv", dump_text(words, 0, words.size()));
            break;
        case DUMP_XBV:
        case DUMP_RAW: {
            // DUMP_XBV writes the low byte first and DUMP_RAW the high byte first. The word 0x1234
            // becomes bytes 34 12 in .xbv and 12 34 in .bin.
            bool big = job.format == DUMP_RAW;
            std::string bytes(words.size() * 2, '\0');
            for (size_t i = 0; i < words.size(); ++i) {
                bytes[2 * i + (big ? 1 : 0)] = static_cast<char>(words[i] & 0xFF);
                bytes[2 * i + (big ? 0 : 1)] = static_cast<char>(words[i] >> 8);
            }
            files.emplace_back(job.file_root + (big ? ".bin" : ".xbv"), bytes);
            break;
        }
    }
    // Files are written in order, so if the .xdv write fails, the .xpv file is already written.
    for (const auto& [path, content] : files) {
        if (!sim::write_file_atomically(path, content.data(), content.size(), &why)) {
            why[0] = 'C';  // "Cannot write ..."
            return FinishWithFileError(why);
        }
    }
    return Finish(kNoError, "Dump complete");
}

// No open_target here: each device has its own directory on the multiplexer.
int flash::flash_broadcast_burn(unsigned long dev_bits, bool erase, bool run_after,
                                bool skip_unused) {
    Job job;
    if (!zorv_current_transport(&job.transport))
        return FailAtStart(kNoTransport, "SPI transport not open");
    job.image = ImageWords();
    if (job.image.empty())
        return FailAtStart(kNoImage, "No image to burn");
    for (int d = 0; d < sim::kMultiplexerDevices; ++d) {
        bool present = sim::module_present(job.transport.device_dir(d));
        // A dev_bits of 0 selects every present device. Otherwise a set bit selects the device
        // even if it is absent, and DoBroadcast later reports it as not responding. With devices
        // 0, 1 and 2 present, dev_bits 0b101 gives devices {0, 2} and unused {1}.
        if (dev_bits == 0 ? present : (dev_bits >> d) & 1)
            job.devices.push_back(d);
        else if (present)
            job.unused.push_back(d);
    }
    if (job.devices.empty())
        return FailAtStart(kNoDevice, "No devices present");
    job.erase = erase;
    job.run_after = run_after;
    job.skip_unused = skip_unused;
    return Start("Broadcast burning", &flash::DoBroadcast, std::move(job));
}

int flash::DoBroadcast(Job& job) {
    std::string why;
    int error = kNoError;
    std::string error_text;
    // Every problem is sent as a level-3 error, but only the first one is kept for Finish; the
    // remaining devices are still burnt.
    auto note = [&](int code, const std::string& text) {
        Message(3, code, text);
        if (error == kNoError) {
            error = code;
            error_text = text;
        }
    };
    std::vector<std::unique_ptr<sim::Module>> unused;
    // Unused devices that open and stop are kept open so they can be restarted at the end; the
    // others are left as they were.
    if (!job.skip_unused) {
        for (int d : job.unused) {
            auto m = sim::Module::open(job.transport.device_dir(d), &why);
            if (m && m->set_xap_running(false, &why))
                unused.push_back(std::move(m));
        }
    }
    int sectors = image_sectors(job.image);
    // The total assumes every device burns every image sector. A device that is skipped adds its
    // share at once, so the count stays in step.
    int total = sectors * static_cast<int>(job.devices.size());
    int done = 0;
    SetProgress(0, total);
    for (int d : job.devices) {
        if (Stopped())
            break;
        auto m = sim::Module::open(job.transport.device_dir(d), &why);
        if (!m || m->config().flash_sectors == 0) {
            note(kNoDevice, format("Device %d not responding", d));
            done += sectors;
            SetProgress(done, total);
            continue;
        }
        // The fit is checked per device, against each device's own flash size.
        if (job.image.rbegin()->first >= m->flash_words()) {
            note(kImageTooLarge, format("Image does not fit the flash of device %d", d));
            done += sectors;
            SetProgress(done, total);
            continue;
        }
        if (!m->set_xap_running(false, &why)) {
            note(kFileError, why);
            continue;
        }
        sim::ModuleLock held = LockModule(*m);
        if (!held.ok()) {
            note(kModuleLocked, held.error());
            done += sectors;
            SetProgress(done, total);
            continue;
        }
        auto words = m->load_flash();
        // With erase, the whole flash is cleared first, so sectors outside the image also end up
        // erased.
        if (job.erase)
            std::fill(words.begin(), words.end(), 0xFFFF);
        int burnt = burn_words(
            &words, job.image, [&] { return Pace(m->config().sector_ms); },
            [&](int, int) { SetProgress(++done, total); });
        if (!m->store_flash(words, &why)) {
            note(kFileError, why);
            continue;
        }
        // A short burn means Pace returned false. The partial flash is already stored, and the
        // loop ends without restarting this device.
        if (burnt < sectors)
            break;
        Message(0, kNoError, format("Device %d burnt", d));
        if (job.run_after)
            m->set_xap_running(true, &why);
    }
    // Unused devices are restarted even after an error or termination, as long as run_after is
    // set.
    if (job.run_after) {
        for (auto& m : unused)
            m->set_xap_running(true, &why);
    }
    // The first noted error outranks termination.
    if (error != kNoError)
        return Finish(error, error_text);
    if (Stopped())
        return Finish(kTerminated, "Broadcast burn terminated");
    return Finish(kNoError, format("Burnt %zu device%s", job.devices.size(),
                                   job.devices.size() == 1 ? "" : "s"));
}

bool flash::IsBusy() {
    std::lock_guard g(lock_);
    return busy_;
}

int flash::GetProgress() {
    std::lock_guard g(lock_);
    return progress_;
}

int flash::GetProgressMax() {
    std::lock_guard g(lock_);
    return progress_max_;
}

int flash::GetErrorCode() {
    std::lock_guard g(lock_);
    return error_;
}

const char* flash::GetErrorString() {
    std::lock_guard g(lock_);
    // The text is copied into reported_, so the pointer stays valid while state_text_ changes,
    // until the next call.
    reported_ = state_text_;
    return reported_.c_str();
}

void flash::GetFlashInfo(int* sectors, int* type, int* manufacturer, int* device) {
    std::lock_guard g(lock_);
    if (sectors)
        *sectors = sectors_;
    if (type)
        *type = identified_ ? 1 : 0;
    if (manufacturer)
        *manufacturer = manufacturer_;
    if (device)
        *device = device_;
}

bool flash::GetFirmwareId(bool* loader_ok, char* loader, bool* stack_ok, char* stack, int size) {
    std::lock_guard g(lock_);
    if (!identified_)
        return false;
    // Both buffers share size; the text is cut to size - 1 characters and terminated. With size 4,
    // "ABCDEF" becomes "ABC".
    auto copy = [size](char* out, const std::string& text) {
        if (!out || size <= 0)
            return;
        size_t n = std::min(text.size(), static_cast<size_t>(size) - 1);
        std::memcpy(out, text.data(), n);
        out[n] = 0;
    };
    if (loader_ok)
        *loader_ok = loader_ok_;
    if (stack_ok)
        *stack_ok = stack_ok_;
    copy(loader, loader_ok_ ? loader_ : "");
    copy(stack, stack_ok_ ? stack_ : "");
    return true;
}

void flash::Terminate() {
    std::unique_lock g(lock_);
    // With no operation running, busy_ is already false and the call returns at once, but stop_
    // stays set until the next Start clears it.
    stop_ = true;
    wake_.notify_all();
    // From the engine's own thread (the message callback) the operation ends
    // when the callback returns; any other caller waits for it.
    if (!on_worker)
        wake_.wait(g, [&] { return !busy_; });
}

void flash::SetBroadcastDelays(int delays) {
    std::lock_guard g(lock_);
    broadcast_delays_ = delays;
}

int flash::GetBroadcastDelays() {
    std::lock_guard g(lock_);
    return broadcast_delays_;
}
