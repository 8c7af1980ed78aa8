#pragma once

#include <hdf5.h>

#include <stdexcept>
#include <string>
#include <utility>

// Owners of HDF5 identifiers, one type per kind of identifier, and the error that carries the
// library's error stack.
namespace omnibundle::h5 {

class Error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Text of the library's current error stack (innermost message last); clears the stack.
std::string error_stack_text();

// Throws Error with `what` and the error stack when `status` is negative; returns it otherwise.
template <typename T>
T check(T status, const std::string& what) {
    if (status < 0) throw Error(what + ": " + error_stack_text());
    return status;
}

template <herr_t (*Close)(hid_t)>
class Holder {
public:
    Holder() = default;
    Holder(hid_t id, const std::string& what) : id_(check(id, what)) {}
    ~Holder() { reset(); }
    Holder(Holder&& other) noexcept : id_(std::exchange(other.id_, H5I_INVALID_HID)) {}
    Holder& operator=(Holder&& other) noexcept {
        if (this != &other) {
            reset();
            id_ = std::exchange(other.id_, H5I_INVALID_HID);
        }
        return *this;
    }
    Holder(const Holder&) = delete;
    Holder& operator=(const Holder&) = delete;

    hid_t get() const { return id_; }
    operator hid_t() const { return id_; }
    // Closes now and reports a failure (a file's last flush happens here).
    void close(const std::string& what) {
        if (id_ >= 0) check(Close(std::exchange(id_, H5I_INVALID_HID)), what);
    }

private:
    void reset() {
        if (id_ >= 0) Close(std::exchange(id_, H5I_INVALID_HID));
    }
    hid_t id_ = H5I_INVALID_HID;
};

using File = Holder<H5Fclose>;
using Group = Holder<H5Gclose>;
using Dataset = Holder<H5Dclose>;
using Dataspace = Holder<H5Sclose>;
using Datatype = Holder<H5Tclose>;
using Attribute = Holder<H5Aclose>;
using PropertyList = Holder<H5Pclose>;

}  // namespace omnibundle::h5
