// Bytes in and out of the state layer: a writer into memory sized ahead, and
// a reader of untrusted bytes that refuses (ValueError) anything past their
// end.  Values are kept in this machine's byte order, which a header states.
#pragma once

#include <cstdint>
#include <cstring>

#include "module/convert.h"
#include "module/errors.h"

namespace kavrel::state {

class Writer {
  public:
    explicit Writer(char* at) noexcept : at_(at) {}
    template <class T>
    void put(T value) noexcept {
        std::memcpy(at_, &value, sizeof value);
        at_ += sizeof value;
    }
    void put_reals(const dReal* values, int n) noexcept {
        std::memcpy(at_, values, sizeof(dReal) * n);
        at_ += sizeof(dReal) * n;
    }
    void put_text(const char* text, std::size_t n) noexcept {
        std::memcpy(at_, text, n);
        at_ += n;
    }
    char* at() const noexcept { return at_; }

  private:
    char* at_;
};

class Reader {
  public:
    Reader(const char* data, std::size_t size, const char* what) noexcept
        : at_(data), end_(data + size), what_(what) {}

    // A view of the next n bytes; ValueError if the data ends before them.
    const char* take(std::size_t n) {
        if (static_cast<std::size_t>(end_ - at_) < n) raise(PyExc_ValueError, "%s is truncated", what_);
        const char* here = at_;
        at_ += n;
        return here;
    }
    template <class T>
    T get() {
        T value;
        std::memcpy(&value, take(sizeof value), sizeof value);
        return value;
    }
    void get_reals(dReal* out, int n) { std::memcpy(out, take(sizeof(dReal) * n), sizeof(dReal) * n); }
    bool at_end() const noexcept { return at_ == end_; }
    std::size_t left() const noexcept { return static_cast<std::size_t>(end_ - at_); }
    const char* what() const noexcept { return what_; }

  private:
    const char* at_;
    const char* end_;
    const char* what_;
};

// The header of every record the layer writes: a magic word of 8 bytes, the
// format version, a byte-order mark, the engine's version and precision.
// A reader refuses another magic, version, byte order or engine, since the
// same bits are promised only to the same engine.
constexpr std::uint16_t byte_order_mark = 0x0102;

std::size_t header_size() noexcept;
void write_header(Writer& out, const char (&magic)[9], std::uint16_t version) noexcept;
void read_header(Reader& in, const char (&magic)[9], std::uint16_t version);

}  // namespace kavrel::state

namespace kavrel::state {

// The bytes of a bytes-like object (any C-contiguous buffer), held for the
// length of a call; TypeError for other objects.
class BytesIn {
  public:
    BytesIn(PyObject* object, const char* name) {
        if (!PyObject_CheckBuffer(object)) {
            raise(PyExc_TypeError, "%s must be a bytes-like object, not %s", name, Py_TYPE(object)->tp_name);
        }
        require_ok(PyObject_GetBuffer(object, &view_, PyBUF_SIMPLE));
    }
    BytesIn(const BytesIn&) = delete;
    BytesIn& operator=(const BytesIn&) = delete;
    ~BytesIn() { PyBuffer_Release(&view_); }
    const char* data() const noexcept { return static_cast<const char*>(view_.buf); }
    std::size_t size() const noexcept { return static_cast<std::size_t>(view_.len); }

  private:
    Py_buffer view_{};
};

}  // namespace kavrel::state
