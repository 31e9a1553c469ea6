/*
 * Wraps a chosen transport configuration in a handle that holds one reference on it and builds
 * transport facades from it. A handle made from an empty result stays null, and every query on it
 * then returns null or -1.
 */
#include "chat/transport_config_handle.h"

#include "transports/core/transport_facade.h"

TransportFacade* TransportConfigPtr::CreateTransportFacade(PduHandler* handler) {
    return new TransportFacade(config, handler);
}

TransportConfigHandle::TransportConfigHandle(const TransportConfigResult& result) {
    if (!result.config)
        return;
    // Balanced by reset_ref when the TransportConfigPtr is deleted.
    add_ref(result.config);
    ptr_ = new TransportConfigPtr(result.config);
}

TransportConfigHandle::~TransportConfigHandle() {
    delete ptr_;
}

TransportFacade* TransportConfigHandle::CreateTransportFacade(PduHandler* handler) {
    return ptr_ ? ptr_->CreateTransportFacade(handler) : nullptr;
}

int TransportConfigHandle::TypeId() const {
    return ptr_ && ptr_->config ? ptr_->config->type_id() : -1;
}

const wchar_t* TransportConfigHandle::GetDeviceName(const wchar_t** out) {
    if (!ptr_ || !ptr_->config)
        return nullptr;
    return ptr_->config->wide_name(out);
}
