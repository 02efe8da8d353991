#include "platform/core/Device.h"

namespace platform {

Device &Device::current() {
    static Device device;
    return device;
}

Idiom Device::idiom() const {
    std::lock_guard lock(mutex_);
    return idiom_;
}
void Device::setIdiom(Idiom idiom) {
    std::lock_guard lock(mutex_);
    idiom_ = idiom;
}
std::string Device::model() const {
    std::lock_guard lock(mutex_);
    return model_;
}
void Device::setModel(const std::string &model) {
    std::lock_guard lock(mutex_);
    model_ = model;
}
std::string Device::name() const {
    std::lock_guard lock(mutex_);
    return name_;
}
void Device::setName(const std::string &name) {
    std::lock_guard lock(mutex_);
    name_ = name;
}
std::string Device::preferredLanguage() const {
    std::lock_guard lock(mutex_);
    return language_;
}
void Device::setPreferredLanguage(const std::string &language) {
    std::lock_guard lock(mutex_);
    language_ = language;
}

} // namespace platform
