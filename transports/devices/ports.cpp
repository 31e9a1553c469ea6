#include "transports/devices/ports.h"

#include <cstdio>
#include <string>

#include "runtime/wide.h"

namespace {

// A null input stays null, so a name given in one form keeps the other form empty. The copy
// includes the terminator, so "com3" copies 5 characters.
template <class Char>
std::unique_ptr<Char[]> copy_of(const Char* text) {
    if (!text)
        return nullptr;
    size_t n = std::char_traits<Char>::length(text) + 1;
    std::unique_ptr<Char[]> copy(new Char[n]);
    std::char_traits<Char>::copy(copy.get(), text, n);
    return copy;
}

}  // namespace

// Each single-form constructor fills only its own form; only the two-argument one fills both.
DeviceName::DeviceName(const char* name) : narrow_(copy_of(name)) {}
DeviceName::DeviceName(const wchar_t* name) : wide_(copy_of(name)) {}
DeviceName::DeviceName(const char* narrow, const wchar_t* wide)
    : narrow_(copy_of(narrow)), wide_(copy_of(wide)) {}
DeviceName::DeviceName(const DeviceName& other)
    : narrow_(copy_of(other.narrow())), wide_(copy_of(other.wide())) {}

DeviceName& DeviceName::operator=(const DeviceName& other) {
    // Assigning a name to itself skips the reallocation.
    if (this != &other) {
        narrow_ = copy_of(other.narrow());
        wide_ = copy_of(other.wide());
    }
    return *this;
}

DeviceName::~DeviceName() = default;

// The wide copy wins when present; otherwise the narrow copy is widened. A name built from null
// yields an empty string.
std::wstring DeviceName::wide_text() const {
    if (wide_)
        return wide_.get();
    if (narrow_)
        return widen_cstring(narrow_.get());
    return {};
}

SerialPortDescriptor::~SerialPortDescriptor() = default;
PipeDescriptor::~PipeDescriptor() = default;

PortHandle::PortHandle(const char* pipe_name) : PortHandle(new PipeDescriptor(pipe_name)) {}
PortHandle::PortHandle(const wchar_t* pipe_name) : PortHandle(new PipeDescriptor(pipe_name)) {}

// A freshly made descriptor has count 0, so the first handle brings it to 1, as the tests check.
PortHandle::PortHandle(PortDescriptor* descriptor) : descriptor_(descriptor) {
    add_ref(descriptor_);
}

PortHandle::PortHandle(const PortHandle& other) : descriptor_(other.descriptor_) {
    add_ref(descriptor_);
}

PortHandle& PortHandle::operator=(const PortHandle& other) {
    add_ref(other.descriptor_);  // first, so that assigning a handle to itself keeps the port
    release(descriptor_);
    descriptor_ = other.descriptor_;
    return *this;
}

// Each handle gives back exactly the one count it added.
PortHandle::~PortHandle() {
    release(descriptor_);
}

std::string device_path(const std::string& name) {
    return "\\\\.\\" + name;
}

// For example, j = 127 gives "pipe\qnt127"; the buffer holds any int's digits.
std::string pipe_port_name(int j) {
    char text[32];
    std::snprintf(text, sizeof text, "pipe\\qnt%d", j);
    return text;
}
